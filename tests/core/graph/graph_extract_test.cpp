/*
 * Checks the text helpers that turn free text into fact labels. fact_fragment cuts text at its
 * first boundary, and clean_fact_label trims a fragment and refuses vague or overlong labels.
 * raw_after_case_insensitive finds the text that follows a phrase. Smaller helpers map activity
 * words, canonicalise labels and spot titlecase names.
 */
#include "core/graph/graph_extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

struct LabelCase {
  const char* name;
  const char* input;
  std::optional<std::string> expected;
};

TEST(CleanFactLabel, CleansOrRefusesByTheTable) {
  // Each case traces one rule. The fragment ends at its first boundary, edge punctuation and
  // quotes are stripped, and inner blanks collapse. Leading my, a and the are removed only while a
  // space follows them. Vague words, a leading you or we, or more than eight words give no label.
  const LabelCase cases[] = {
      {"fragment end, edges, inner blanks, leading the", "  (The  Beatles)!", "Beatles"},
      {"leading words dropped one after another", "my a the hat", "hat"},
      {"leading word needs its space", "the", "the"},
      {"vague label refused", "things", std::nullopt},
      {"vague label refused whatever its case", "SomeThing", std::nullopt},
      {"refused beginning you", "you know", std::nullopt},
      {"refused beginning we", "we did it", std::nullopt},
      {"I alone is a label", "I", "I"},
      {"nine words refused", "one two three four five six seven eight nine", std::nullopt},
      {"eight words pass", "one two three four five six seven eight", "one two three four five six seven eight"},
      {"connector ends the fragment", "tea because it is warm", "tea"},
      {"punctuation only has no word", "(--)", std::nullopt},
      {"empty text", "", std::nullopt},
      {"backticks and quotes are edges", "`\"coffee\"`", "coffee"},
      {"case is kept", "Green TEA", "Green TEA"},
      {"non-ASCII letters count as words", "  Café  crème ", "Café crème"},
  };
  for (const LabelCase& c : cases) {
    EXPECT_EQ(clean_fact_label(c.input), c.expected) << c.name;
  }
}

TEST(FactFragment, EndsAtFirstBoundary) {
  // Boundaries are sentence punctuation, semicolons, newlines and whole connector words in any
  // case. The at inside attack is no boundary. Leading blanks are kept, as in the case that
  // returns " x".
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"coffee. Tea too", "coffee"},
      {"tea because it is warm", "tea"},
      {"tea at home", "tea"},
      {"attack plans", "attack plans"},
      {"tea BUT not coffee", "tea"},
      {"rain\nsnow", "rain"},
      {"cake; pie", "cake"},
      {" x for y", " x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fact_fragment(c.input), c.expected) << c.input;
  }
}

TEST(RawAfterCaseInsensitive, TakesFirstOccurrenceThatStartsAWord) {
  // hi like contains i like, but not at the start of a word, so the search moves on to I LIKE and
  // returns Tea.
  EXPECT_EQ(raw_after_case_insensitive("Oh hi like this, I LIKE Tea", "i like "), "Tea");
  EXPECT_EQ(raw_after_case_insensitive("I like tea", "i like "), "tea");
  EXPECT_EQ(raw_after_case_insensitive("hi like tea", "i like "), std::nullopt);
  // A phrase starting with a space counts wherever it stands.
  EXPECT_EQ(raw_after_case_insensitive("color IS blue", " is "), "blue");
  // In thisis is x the phrase begins with a space, so it matches at the first standalone is even
  // though thisis ends in is.
  EXPECT_EQ(raw_after_case_insensitive("thisis is x", " is "), "x");
  // A non-ASCII byte before the phrase does not join the word.
  EXPECT_EQ(raw_after_case_insensitive("é i like x", "i like "), "x");
  EXPECT_EQ(raw_after_case_insensitive("éi like x", "i like "), "x");
}

TEST(RawAfterCaseInsensitive, LoweredFormAgreesWithPlain) {
  const std::string text = "We said: I Dislike MONDAYS";
  const std::string lower = "we said: i dislike mondays";
  // LoweredText pairs a text with its lowercase copy. The result carries both forms of the
  // remainder, cut at the same offset.
  auto found = raw_after_case_insensitive(LoweredText{text, lower}, "i dislike ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->text, "MONDAYS");
  EXPECT_EQ(found->lower, "mondays");
}

TEST(KnownActivityLabel, MapsExactWordsOnly) {
  // Only listed lowercase words map to an activity label. Capitals and unlisted forms such as
  // hikes give nothing.
  EXPECT_EQ(known_activity_label("hike"), "hiking");
  EXPECT_EQ(known_activity_label("hiking"), "hiking");
  EXPECT_EQ(known_activity_label("bought"), "shopping");
  EXPECT_EQ(known_activity_label("wrote"), "writing");
  EXPECT_EQ(known_activity_label("attend"), "attending");
  EXPECT_EQ(known_activity_label("yoga"), "yoga");
  EXPECT_EQ(known_activity_label("Hiking"), std::nullopt);
  EXPECT_EQ(known_activity_label("hikes"), std::nullopt);
  EXPECT_EQ(known_activity_label(""), std::nullopt);
}

TEST(CanonicalLabel, CollapsesWhitespaceAndLowersAsciiOnly) {
  EXPECT_EQ(canonical_label("  New \t York "), "new york");
  // Only ASCII letters are lowered, so É stays capital while MILE and Zola are lowered.
  EXPECT_EQ(canonical_label("ÉMILE Zola"), "Émile zola");
  EXPECT_EQ(canonical_label(" \n "), "");
  EXPECT_EQ(canonical_label(""), "");
  EXPECT_EQ(canonical_label("a\u00a0b"), "a b");  // no-break space is white space
  EXPECT_EQ(compact_whitespace("  Mixed   Case\n"), "Mixed Case");
}

TEST(TitlecaseSubjectTerm, NeedsUpperThenLaterLower) {
  // A term passes only if its first character is uppercase and some later character is lowercase.
  // All-caps words, a single letter, a lowercase start and A1 all fail.
  EXPECT_TRUE(is_titlecase_subject_term("Alice"));
  EXPECT_TRUE(is_titlecase_subject_term("McDonald"));
  EXPECT_TRUE(is_titlecase_subject_term("Émile"));
  EXPECT_FALSE(is_titlecase_subject_term("NASA"));
  EXPECT_FALSE(is_titlecase_subject_term("X"));
  EXPECT_FALSE(is_titlecase_subject_term("alice"));
  EXPECT_FALSE(is_titlecase_subject_term(""));
  EXPECT_FALSE(is_titlecase_subject_term("A1"));
}

}  // namespace
}  // namespace qv
