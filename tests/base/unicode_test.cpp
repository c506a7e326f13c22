/*
 * Tests the Unicode helpers: UTF-8 validation, decoding and encoding, character properties
 * (alphanumeric, white space, general category, grapheme extend), trimming and lower-casing. One
 * test compares `append_lower_full` with ICU's `u_strToLower` in the root locale for every code
 * point outside the surrogate range. The local helper `reference_lower` supplies that expected
 * text.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace qv {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello world, long enough for the fast path", true},
      {"two-byte", "caf\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"max scalar", "\xf4\x8f\xbf\xbf", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at end", "abc\xe2\x82", false},
      {"invalid after fast path", "aaaaaaaaaaaaaaaa\xff", false},
      {"f5 lead", "\xf5\x80\x80\x80", false},
  };
  // Overlong forms, surrogates, values above the maximum, truncated and lone continuation bytes
  // are invalid, while an embedded NUL is valid.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
  // Returns the length of the longest valid prefix: 3 for "abc" followed by a truncated sequence.
  EXPECT_EQ(utf8_valid_prefix("abc\xe2\x82"), 3u);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // The code points sit at each boundary between encoding lengths. Each must decode back to itself
  // and consume every byte written.
  for (char32_t cp : {U'\0', U'a', char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
                      char32_t(0xFFFF), char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
  std::string s;
  // A surrogate is not encoded as itself: a fixed three-byte sequence is written instead.
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
  std::size_t pos = 0;
  // An invalid byte decodes as U+FFFD and advances one byte, so decoding resumes at "a".
  EXPECT_EQ(next_code_point("\xff" "a", pos), char32_t(0xFFFD));
  EXPECT_EQ(pos, 1u);
  // Counts code points, not bytes: 6 bytes, 5 characters.
  EXPECT_EQ(utf8_char_count("na\xc3\xafve"), 5u);
}

// Letters of any script and every numeric category (Nd, Nl, No) count as alphanumeric, as does a
// spacing mark listed as Alphabetic. Underscore, punctuation, a combining mark, symbols, emoji and
// control characters do not.
TEST(Unicode, AlphanumericTable) {
  struct Case {
    const char* name;
    char32_t cp;
    bool alnum;
  } cases[] = {
      {"ASCII letter", U'Q', true},
      {"ASCII digit", U'7', true},
      {"underscore", U'_', false},
      {"apostrophe", U'\'', false},
      {"space", U' ', false},
      {"e acute", 0xE9, true},
      {"Cyrillic", 0x0416, true},
      {"CJK ideograph", 0x4E2D, true},
      {"Arabic-Indic digit (Nd)", 0x0663, true},
      {"Roman numeral twelve (Nl)", 0x216B, true},
      {"vulgar half (No)", 0xBD, true},
      {"superscript two (No)", 0xB2, true},
      {"combining acute (Alphabetic? no)", 0x0301, false},
      {"Devanagari vowel sign (Alphabetic Mc)", 0x093E, true},
      {"emoji", 0x1F600, false},
      {"no-break space", 0xA0, false},
      {"euro sign", 0x20AC, false},
      {"DEL", 0x7F, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphanumeric(c.cp), c.alnum) << c.name;
  }
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  // White space is the Unicode property, so it includes NEL, no-break space and the line and
  // paragraph separators, not only ASCII.
  for (char32_t cp : {U' ', U'\t', U'\n', char32_t(0x0B), char32_t(0x0C), U'\r', char32_t(0x85),
                      char32_t(0xA0), char32_t(0x1680), char32_t(0x2000), char32_t(0x2028),
                      char32_t(0x2029), char32_t(0x202F), char32_t(0x3000)}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Zero-width space and the BOM are format characters, not white space.
  for (char32_t cp : {char32_t(0x200B), char32_t(0xFEFF), U'a', char32_t(0x1C), char32_t(0)}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

// Trimming removes Unicode white space from both ends only. `is_blank` is true for empty text or
// text made only of white space.
TEST(Unicode, TrimAndBlank) {
  EXPECT_EQ(trim_white_space(" \t\u3000abc def\u00a0\n"), "abc def");
  EXPECT_EQ(trim_white_space("\u200babc"), "\u200babc");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_TRUE(is_blank(" \r\n\u2029\u0085"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
  // A trailing broken sequence is not white space and stays.
  EXPECT_EQ(trim_white_space(" a\xe3\x80"), "a\xe3\x80");
}

TEST(Unicode, FullLowerCasePerCharacter) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"ASCII", "Don't E-MAIL", "don't e-mail"},
      {"Latin", "Na\u00cfve \u00dcBER Caf\u00c9", "na\u00efve \u00fcber caf\u00e9"},
      {"dotted capital I becomes i + combining dot", "\u0130stanbul", "i\u0307stanbul"},
      {"plain I stays dotted (no Turkish tailoring)", "I", "i"},
      {"capital sigma is never final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
      {"Roman numeral lowers", "\u216b", "\u217b"},
      {"Cherokee", "\u13a0", "\uab70"},
      {"Deseret (outside the BMP)", "\U00010400", "\U00010428"},
      {"sharp s unchanged", "\u00df", "\u00df"},
      {"invalid byte", "A\xff", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.in), c.out) << c.name;
  }
}

// The per-character mapping of ICU in the root locale, character by character.
std::string reference_lower(char32_t cp) {
  UChar src[2];
  int32_t src_len = 0;
  // The unchecked append is fine because `src` always has room for the two units of a
  // supplementary code point.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  std::string out;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(dst, i, len, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Checks every scalar value and stops after five mismatches so that a broken table does not flood
// the output.
TEST(Unicode, LowerCaseShortcutsAgreeWithTheFullMappingEverywhere) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 5; ++cp) {
    // Surrogates are skipped because they are not scalar values and cannot be encoded as
    // themselves.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string got;
    append_lower_full(got, cp);
    if (got != reference_lower(cp)) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

TEST(Unicode, AsciiLowerCaseTouchesOnlyAToZ) {
  // Only A to Z change, and non-ASCII capitals are left as they are.
  EXPECT_EQ(to_lower_ascii("ABC xyz \u00c9\u0130 [@]"), "abc xyz \u00c9\u0130 [@]");
  EXPECT_EQ(to_lower_ascii(U'Z'), U'z');
  EXPECT_EQ(to_lower_ascii(char32_t(0xC9)), char32_t(0xC9));
}

TEST(Unicode, GeneralCategoriesAndGraphemeExtend) {
  EXPECT_EQ(general_category(U'a'), GeneralCategory::Ll);
  EXPECT_EQ(general_category(U'A'), GeneralCategory::Lu);
  EXPECT_EQ(general_category(U'5'), GeneralCategory::Nd);
  EXPECT_EQ(general_category(U' '), GeneralCategory::Zs);
  EXPECT_EQ(general_category(U'\t'), GeneralCategory::Cc);
  EXPECT_EQ(general_category(0x200B), GeneralCategory::Cf);
  EXPECT_EQ(general_category(0xE000), GeneralCategory::Co);
  EXPECT_EQ(general_category(0xD800), GeneralCategory::Cs);
  EXPECT_EQ(general_category(0x0378), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x2028), GeneralCategory::Zl);
  EXPECT_EQ(general_category(0x0301), GeneralCategory::Mn);
  // A character new in Unicode 15.0 is assigned.
  EXPECT_EQ(general_category(0x1F6DC), GeneralCategory::So);
  // The spacing vowel sign counted as alphanumeric above is not grapheme extend, while the
  // combining acute is.
  EXPECT_TRUE(is_grapheme_extend(0x0301));
  EXPECT_TRUE(is_grapheme_extend(0x200C));
  EXPECT_FALSE(is_grapheme_extend(0x093E));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
}

}  // namespace
}  // namespace qv
