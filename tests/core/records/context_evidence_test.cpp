/*
 * Tests the helpers that bound text for context packs: verbatim excerpts, event-time strings,
 * metadata labels and identifiers. Each test is a table of named cases run in a loop, and the case
 * name is streamed into every failure so the broken row can be found. All bounds count characters,
 * not bytes. The tables fix which helpers trim, which cut and which refuse outright.
 */
#include "core/records/context_evidence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// verbatim_context_excerpt keeps the first max_chars characters exactly as written, with no
// trimming and no ellipsis or other marker. truncated is true exactly when characters were
// dropped: "a" with 0 gives an empty, flagged excerpt, but empty text with 0 is not flagged.
TEST(VerbatimContextExcerpt, CutsOnCharacterBoundariesWithoutMarkers) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string excerpt;
    bool truncated;
  };
  const Case cases[] = {
      {"short text kept whole", "abc", 5, "abc", false},
      {"exact length kept whole", "abc", 3, "abc", false},
      {"cut after max_chars", "abcdef", 4, "abcd", true},
      {"blanks kept, nothing trimmed", "  ab  ", 3, "  a", true},
      {"multi-byte characters count once", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"zero gives empty, flagged", "a", 0, "", true},
      {"empty text is never truncated", "", 0, "", false},
  };
  // Failures carry c.name, because one bad row would otherwise be indistinguishable from the
  // others.
  for (const Case& c : cases) {
    const ContextExcerpt got = verbatim_context_excerpt(c.text, c.max_chars);
    EXPECT_EQ(got.text, c.excerpt) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
  }
}

// bounded_context_pack_event_time trims white space at both ends, not only ASCII blanks. It
// returns the trimmed text only if that text is non-empty, has no control character left inside
// and has at most 128 characters; otherwise it returns nullopt. The bound applies after trimming,
// so 128 characters wrapped in blanks still pass.
TEST(BoundedContextPackEventTime, TrimsAndRejectsUnboundedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain date", "2024-05-01", "2024-05-01"},
      {"ASCII blanks trimmed", "  2024-05-01 \n", "2024-05-01"},
      {"Unicode white space trimmed", "\xE3\x80\x80" "2024\xC2\xA0" "05\xE2\x80\xA8", "2024\xC2\xA0" "05"},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"inner tab is a control character", "2024\t05", std::nullopt},
      {"inner line feed", "a\nb", std::nullopt},
      {"128 characters pass", std::string(128, 'x'), std::string(128, 'x')},
      {"128 multi-byte characters pass", [] {
         // Builds 128 copies of a two-byte sequence, 256 bytes in all, to show that the 128 bound
         // counts characters rather than bytes.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }(), [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"129 characters fail", std::string(129, 'x'), std::nullopt},
      {"blanks do not count toward the bound", " " + std::string(128, 'x') + " ", std::string(128, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_context_pack_event_time(c.text), c.expected) << c.name;
}

// bounded_context_pack_metadata_label never trims: any white space at either end refuses the text.
// It also refuses control characters, including DEL, and text over max_chars characters. Empty
// text passes only with allow_empty, and a lone blank is refused even then. Format characters that
// are not control characters are accepted.
TEST(BoundedContextPackMetadataLabel, AcceptsOnlyUntrimmedBoundedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    bool allow_empty;
    bool expected;
  };
  const Case cases[] = {
      {"plain id", "mem_1", 128, false, true},
      {"leading blank", " mem_1", 128, false, false},
      {"trailing no-break space", "mem_1\xC2\xA0", 128, false, false},
      {"empty refused", "", 128, false, false},
      {"empty allowed", "", 512, true, true},
      {"blank refused even when empty is allowed", " ", 512, true, false},
      {"at the bound", std::string(128, 'a'), 128, false, true},
      {"over the bound", std::string(129, 'a'), 128, false, false},
      {"bound counts characters", "\xE2\x82\xAC\xE2\x82\xAC", 2, false, true},
      {"control character", "a\x01" "b", 128, false, false},
      {"DEL is a control character", "a\x7f" "b", 128, false, false},
      {"format character is not a control character", "a\xE2\x80\x8B" "b", 128, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_context_pack_metadata_label(c.text, c.max_chars, c.allow_empty), c.expected) << c.name;
  }
  // The identifier check accepts a plain lowercase id with digits and an underscore, and refuses
  // empty text.
  EXPECT_TRUE(bounded_context_pack_identifier("qvdev_0123456789abcdef"));
  EXPECT_FALSE(bounded_context_pack_identifier(""));
}

}  // namespace
}  // namespace qv
