/*
 * Decodes, encodes and validates UTF-8 by hand and takes character properties and lower-case
 * mappings from ICU. decode_one is the single strict decoder. utf8_valid_prefix stops at its first
 * failure, while next_code_point turns a failure into U+FFFD and a one-byte step; character
 * counting, lower-casing and trimming all build on that. Surrogates and values above U+10FFFF are
 * written out as U+FFFD wherever text is produced.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace qv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one well-formed sequence at `pos`; returns its length, or 0 when the
// bytes there are not a well-formed sequence.
inline std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& cp) {
  // Requires pos < s.size(), because p[0] is read without a check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 are excluded because they could only start overlong two-byte forms of ASCII.
  // Example: C2 80 gives (0x02<<6)|0x00 = U+0080.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(p[1])) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // Second-byte ranges exclude overlong forms (E0) and surrogates (ED).
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;
    if (b0 == 0xED && p[1] > 0x9F) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // Excludes overlong forms (F0) and values above U+10FFFF (F4).
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;
    // Example: F0 9F 98 80 gives (0x1F<<12)|(0x18<<6)|0 = 0x1F000+0x600 = U+1F600.
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  // A continuation byte 80–BF, C0, C1 or F5–FF as the first byte lands here.
  return 0;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (pos < n) {
    // Skip ASCII eight bytes at a time: most text is ASCII.
    while (pos + 8 <= n) {
      std::uint64_t word = 0;
      // Packs the bytes low byte first. A set top bit in any byte means a non-ASCII byte is
      // present, so the scan falls back to the per-character path.
      for (int i = 0; i < 8; ++i) word |= std::uint64_t(p[pos + i]) << (8 * i);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= n) break;
    // Reached with fewer than eight bytes left, or inside a word that held a non-ASCII byte. ASCII
    // bytes there are taken one at a time.
    if (p[pos] < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_one(bytes, pos, cp);
    // pos is the offset of the first bad sequence. For "ab" followed by a lone C3, the result is
    // 2.
    if (len == 0) return pos;
    pos += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp;
  const std::size_t len = decode_one(text, pos, cp);
  if (len == 0) {
    // Stepping one byte, rather than the length the lead byte claims, lets a following valid
    // character still decode. E2 41 gives U+FFFD and then 'A'.
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  // The number of bytes follows the value range. Example: U+00E9 becomes 0xC0|(0xE9>>6) = C3, then
  // 0x80|(0xE9&0x3F) = A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  // Each invalid byte counts as one character, because next_code_point steps over it alone.
  for (std::size_t pos = 0; pos < text.size();) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

GeneralCategory general_category(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::Lu;
    case U_LOWERCASE_LETTER: return GeneralCategory::Ll;
    case U_TITLECASE_LETTER: return GeneralCategory::Lt;
    case U_MODIFIER_LETTER: return GeneralCategory::Lm;
    case U_OTHER_LETTER: return GeneralCategory::Lo;
    case U_NON_SPACING_MARK: return GeneralCategory::Mn;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::Mc;
    case U_ENCLOSING_MARK: return GeneralCategory::Me;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::Nd;
    case U_LETTER_NUMBER: return GeneralCategory::Nl;
    case U_OTHER_NUMBER: return GeneralCategory::No;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::Pc;
    case U_DASH_PUNCTUATION: return GeneralCategory::Pd;
    case U_START_PUNCTUATION: return GeneralCategory::Ps;
    case U_END_PUNCTUATION: return GeneralCategory::Pe;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::Pi;
    case U_FINAL_PUNCTUATION: return GeneralCategory::Pf;
    case U_OTHER_PUNCTUATION: return GeneralCategory::Po;
    case U_MATH_SYMBOL: return GeneralCategory::Sm;
    case U_CURRENCY_SYMBOL: return GeneralCategory::Sc;
    case U_MODIFIER_SYMBOL: return GeneralCategory::Sk;
    case U_OTHER_SYMBOL: return GeneralCategory::So;
    case U_SPACE_SEPARATOR: return GeneralCategory::Zs;
    case U_LINE_SEPARATOR: return GeneralCategory::Zl;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::Zp;
    case U_CONTROL_CHAR: return GeneralCategory::Cc;
    case U_FORMAT_CHAR: return GeneralCategory::Cf;
    case U_SURROGATE: return GeneralCategory::Cs;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::Co;
    // Unassigned code points, and any ICU value not listed above, map to Cn.
    default: return GeneralCategory::Cn;
  }
}

bool is_alphanumeric(char32_t cp) {
  // ASCII is answered without ICU. Above it, the Alphabetic property and the Nd, Nl and No masks
  // decide.
  if (cp < 0x80) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_white_space(char32_t cp) {
  // In ASCII, White_Space is the space and U+0009 to U+000D. U+0085 and U+00A0 lie above 0x7F and
  // go to ICU.
  if (cp < 0x80) return cp == U' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_grapheme_extend(char32_t cp) {
  if (cp < 0x300) return false;  // nothing below the combining diacritics
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

void append_lower_full(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(to_lower_ascii(cp)));
    return;
  }
  // Surrogates and values past U+10FFFF are caught before they are encoded as UTF-16 for ICU.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    append_utf8(out, kReplacement);
    return;
  }
  // Most non-ASCII text is already lower-case or caseless: skip the mapping.
  if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_utf8(out, cp);
    return;
  }
  // The character alone, so no context (final sigma) can apply; "" is the
  // root locale, so no language tailoring (Turkish dotless i) can apply.
  UChar src[2];
  int32_t src_len = 0;
  // Writes one UTF-16 unit, or two for a supplementary character, which is why src has room for
  // two.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // dst holds 8 UTF-16 units. A longer mapping sets an overflow status, which counts as a failure,
  // so the character is kept unchanged in that case as in any other failure.
  const int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || dst_len > 8) {
    append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < dst_len;) {
    UChar32 c;
    // Joins surrogate pairs back into one value before encoding it as UTF-8.
    U16_NEXT(dst, i, dst_len, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // Only a starting size: lower-casing can grow the text, and one invalid byte becomes the three
  // bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // ASCII bytes skip decoding. Other bytes go through next_code_point, so bad bytes arrive at
    // append_lower_full as U+FFFD.
    if (b < 0x80) {
      out.push_back(static_cast<char>(to_lower_ascii(char32_t(b))));
      ++pos;
      continue;
    }
    append_lower_full(out, next_code_point(text, pos));
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Adding 32 maps A–Z onto a–z. Bytes of multibyte sequences are all above 0x7F and are never
    // touched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // An invalid byte decodes as U+FFFD, which is not White_Space, so it ends the leading trim.
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Walks back over at most three continuation bytes, never past begin, to find where the last
    // character could start.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    std::size_t probe = start;
    const char32_t cp = next_code_point(text, probe);
    if (probe != end) {
      // Not one well-formed character ending here: it cannot be white space.
      break;
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  // For all-white text, begin reaches the size and the trailing loop never runs, so the result is
  // an empty view.
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace qv
