/*
 * `finalize_memory_answer` takes a question, a model answer and evidence excerpts. When the answer
 * is a list, then ". ", then the fixed abstention sentence (the mixed shape), it keeps only the
 * list if every item is grounded in separate verbatim, untruncated turns with distinct valid event
 * times, from the role the question is about, with additive and no change wording. In every other
 * mixed case it fails closed to the bare abstention, and any other shape is returned unchanged.
 * The result also reports counts and question-derived flags. The helpers for text matching, role
 * sections, event times and trimming are tested on their own.
 */
#include "core/graph/answer_finalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Role = MemoryAnswerTurnRole;
using Action = MemoryAnswerAction;
using Evidence = std::vector<MemoryAnswerEvidence>;

// The exact abstention sentence the mixed shape must end with and the fail-closed answer consists
// of.
const std::string kAbstain = "I do not know based on the provided evidence.";

MemoryAnswerEvidence turn(const std::string& header, const std::string& said, const char* time) {
  // Evidence for one turn: a header line, then the text, an event time, and flags marking it
  // verbatim and not truncated.
  return MemoryAnswerEvidence{header + "\n" + said, std::string(time), true, false};
}

// Two verbatim user turns that ground "Tom" and "Rex" as a growing list.
Evidence pets_evidence(const std::string& header = "[user]") {
  // "also" and "too" are the additive cues, and the two event times differ.
  return {turn(header, "I also adopted a cat named Tom.", "2023-01-01"),
          turn(header, "I started keeping a dog named Rex too.", "2023-02-01")};
}

const char* kPetsQuestion = "What pets do I currently have?";

TEST(AnswerFinalizer, KeepsGroundedCumulativeList) {
  // Trace: the prefix "Tom and Rex" splits on "and" into 2 candidates, each grounded by its own
  // turn. There are two envelopes, two distinct times, and a question with "currently" about
  // plural pets, so the prefix is kept without its period.
  const auto result = finalize_memory_answer(kPetsQuestion, "Tom and Rex. " + kAbstain, pets_evidence());
  EXPECT_EQ(result.finalized_answer, "Tom and Rex");
  EXPECT_EQ(result.candidate_count, 2u);
  EXPECT_EQ(result.evidence_envelope_count, 2u);
  EXPECT_EQ(result.distinct_event_time_count, 2u);
  EXPECT_TRUE(result.canonical_mixed_shape_detected);
  EXPECT_TRUE(result.current_cumulative_list_question);
  EXPECT_TRUE(result.grounded_cumulative_prefix);
  EXPECT_FALSE(result.terminal_abstention_enforced);
  EXPECT_EQ(result.action, Action::GroundedCumulativePrefix);
  EXPECT_EQ(as_str(result.action), "grounded_cumulative_prefix");
  EXPECT_EQ(result.required_question_turn_role, Role::User);
}

// On fail closed the answer becomes the abstention, but the candidate count from the prefix is
// still reported.
void expect_fail_closed(const MemoryAnswerFinalization& result, uint64_t candidates, const char* why) {
  EXPECT_EQ(result.finalized_answer, kAbstain) << why;
  EXPECT_EQ(result.candidate_count, candidates) << why;
  EXPECT_TRUE(result.canonical_mixed_shape_detected) << why;
  EXPECT_FALSE(result.grounded_cumulative_prefix) << why;
  EXPECT_TRUE(result.terminal_abstention_enforced) << why;
  EXPECT_EQ(result.action, Action::MixedFailClosed) << why;
}

// Each case breaks exactly one condition of the passing example. The prefix is unchanged, so every
// case still finds 2 candidates.
TEST(AnswerFinalizer, MixedShapeFailsClosedWithoutGrounding) {
  const std::string answer = "Tom and Rex. " + kAbstain;
  struct Case {
    const char* why;
    std::string question;
    Evidence evidence;
  };
  Evidence no_longer = pets_evidence();
  no_longer[1].content = "[user]\nI started keeping a dog named Rex too. I no longer have him.";
  Evidence not_sure = pets_evidence();
  not_sure[0].content += "\nNot sure.";
  Evidence one_item_grounds_both = pets_evidence();
  // Both names now come from one turn and the other turn names neither, so the items are not
  // grounded separately.
  one_item_grounds_both[0].content = "[user]\nI also adopted Tom and Rex.";
  one_item_grounds_both[1].content = "[user]\nI got a hamster.";
  Evidence same_time = pets_evidence();
  // After trimming, this time equals the first one, leaving one distinct time.
  same_time[1].event_time = " 2023-01-01 ";
  Evidence missing_time = pets_evidence();
  missing_time[1].event_time.reset();
  Evidence long_time = pets_evidence();
  // One character over the 128 allowed, as the next test shows.
  long_time[1].event_time = std::string(129, '1');
  Evidence control_time = pets_evidence();
  control_time[1].event_time = "2023-02\x01";
  Evidence truncated = pets_evidence();
  truncated[0].truncated = true;
  Evidence not_verbatim = pets_evidence();
  not_verbatim[1].verbatim = false;
  Evidence no_additive = {turn("[user]", "I have a cat named Tom.", "2023-01-01"),
                          turn("[user]", "I keep a dog named Rex.", "2023-02-01")};
  Evidence only_one = {pets_evidence()[0]};
  const Case cases[] = {
      {"change cue no longer", kPetsQuestion, no_longer},
      {"change cue not", kPetsQuestion, not_sure},
      {"grounding union holds one item", kPetsQuestion, one_item_grounds_both},
      {"turns under assistant headers for a user question", kPetsQuestion, pets_evidence("[assistant]")},
      {"question names I and you", "What pets do I and you currently have?", pets_evidence()},
      {"no current marker", "What pets do I have?", pets_evidence()},
      {"equal event times after trimming", kPetsQuestion, same_time},
      {"missing event time", kPetsQuestion, missing_time},
      {"event time of 129 characters", kPetsQuestion, long_time},
      {"event time with a control character", kPetsQuestion, control_time},
      {"truncated excerpt", kPetsQuestion, truncated},
      {"excerpt not verbatim", kPetsQuestion, not_verbatim},
      {"no additive cue", kPetsQuestion, no_additive},
      {"one evidence item", kPetsQuestion, only_one},
  };
  for (const Case& c : cases) {
    expect_fail_closed(finalize_memory_answer(c.question, answer, c.evidence), 2, c.why);
  }
}

TEST(AnswerFinalizer, AssistantQuestionUsesAssistantTurns) {
  // A "you" question needs assistant turns. Header matching ignores case and the spaces inside the
  // brackets.
  const auto result = finalize_memory_answer("What pets have you currently recommended?", "Tom and Rex. " + kAbstain,
                                             pets_evidence("[ Assistant ]"));
  EXPECT_EQ(result.required_question_turn_role, Role::Assistant);
  EXPECT_EQ(result.action, Action::GroundedCumulativePrefix);
  EXPECT_EQ(result.finalized_answer, "Tom and Rex");
}

TEST(AnswerFinalizer, EventTimeOf128CharactersIsValid) {
  Evidence evidence = pets_evidence();
  evidence[1].event_time = std::string(128, '2');
  EXPECT_EQ(finalize_memory_answer(kPetsQuestion, "Tom and Rex. " + kAbstain, evidence).action,
            Action::GroundedCumulativePrefix);
}

TEST(AnswerFinalizer, OtherShapesAreUnchanged) {
  // Anything but prefix, ". " and the exact sentence stays unchanged: the sentence alone even
  // after punctuation, a missing space, a final ';', altered wording, or empty text.
  const char* answers[] = {
      "Tom and Rex.",
      "I do not know based on the provided evidence.",
      "  ,- I do not know based on the provided evidence. ",
      "Tom and Rex.I do not know based on the provided evidence.",
      "Tom and Rex. I do not know based on the provided evidence;",
      "Tom and Rex. I do not know based on provided evidence.",
      "",
  };
  for (const char* answer : answers) {
    const auto result = finalize_memory_answer(kPetsQuestion, answer, pets_evidence());
    EXPECT_EQ(result.finalized_answer, answer) << answer;
    EXPECT_EQ(result.action, Action::Unchanged) << answer;
    EXPECT_EQ(as_str(result.action), "unchanged");
    EXPECT_FALSE(result.canonical_mixed_shape_detected) << answer;
    EXPECT_EQ(result.candidate_count, 0u) << answer;
    // The question-derived fields are filled all the same.
    EXPECT_TRUE(result.current_cumulative_list_question) << answer;
    EXPECT_EQ(result.required_question_turn_role, Role::User) << answer;
    EXPECT_EQ(result.evidence_envelope_count, 2u) << answer;
    EXPECT_EQ(result.distinct_event_time_count, 2u) << answer;
  }
}

TEST(AnswerFinalizer, AbstentionMatchIgnoresCaseAndTrailingMarks) {
  // The abstention match ignores case, treats newlines and runs of spaces as single spaces, and
  // allows trailing '!' or '?' and white space.
  const auto result = finalize_memory_answer(
      kPetsQuestion, "Tom and Rex. I DO NOT KNOW\n BASED ON THE PROVIDED EVIDENCE!!? \n", pets_evidence());
  EXPECT_TRUE(result.canonical_mixed_shape_detected);
  EXPECT_EQ(result.finalized_answer, "Tom and Rex");
}

// Pieces are split on commas, "and", "plus", "&" and ';' (whole words only), and brackets around a
// piece are dropped. The count is 0 for a single piece, an empty piece, more than 8 pieces, a
// piece of over 8 words, a piece with one alphanumeric character, or pieces that match after
// normalising.
TEST(AnswerFinalizer, CandidateExtractionLimits) {
  const struct {
    const char* why;
    std::string prefix;
    uint64_t candidates;
  } cases[] = {
      {"one piece", "Tom", 0},
      {"empty piece between comma and and", "Tom, Rex, and Max", 0},
      {"comma list", "Tom, Rex", 2},
      {"plus and ampersand split", "Tom plus Rex & Max", 3},
      {"and inside a word does not split", "Sandy and Andes", 2},
      {"eight pieces", "a1, b1, c1, d1, e1, f1, g1, h1", 8},
      {"nine pieces", "a1, b1, c1, d1, e1, f1, g1, h1, i1", 0},
      {"piece of nine words", "Tom, one two three four five six seven eight nine", 0},
      {"piece with one alphanumeric character", "Tom, R", 0},
      {"two pieces with one match form", "Tom, TOM!", 0},
      {"bracketed pieces", "(Tom); [Rex]", 2},
  };
  for (const auto& c : cases) {
    // With no evidence nothing is grounded, so every case fails closed whatever its count.
    const auto result = finalize_memory_answer(kPetsQuestion, c.prefix + ". " + kAbstain, {});
    EXPECT_EQ(result.candidate_count, c.candidates) << c.why;
    EXPECT_EQ(result.action, Action::MixedFailClosed) << c.why;
  }
}

TEST(AnswerFinalizer, PrefixOf512CharactersIsSplit) {
  // 5 bytes of "Tom, " plus 507 make exactly 512. One more byte and the prefix is not split at
  // all.
  const std::string at_limit = "Tom, " + std::string(507, 'x');
  ASSERT_EQ(at_limit.size(), 512u);
  EXPECT_EQ(finalize_memory_answer(kPetsQuestion, at_limit + ". " + kAbstain, {}).candidate_count, 2u);
  EXPECT_EQ(finalize_memory_answer(kPetsQuestion, at_limit + "x. " + kAbstain, {}).candidate_count, 0u);
}

TEST(AnswerFinalizer, CurrentCumulativeListQuestion) {
  const struct {
    const char* question;
    bool expected;
  } cases[] = {
      {"What pets do I currently have?", true},
      {"What is my current pet?", false},
      {"What news do I currently have?", false},
      {"List my pets now", true},
      {"Which children live with me now?", true},
      {"What are my most recent hobbies?", false},
      {"Name all my most recent hobbies", true},
      {"What classes do I take now?", true},
      {"What glass do I have now?", false},
      {"", false},
  };
  // The cases suggest a list question needs a current marker ("currently", "now", "most recent")
  // with a plural noun or a listing verb. A singular noun, or a word that merely ends in "s", does
  // not count.
  for (const auto& c : cases) {
    EXPECT_EQ(finalize_memory_answer(c.question, "x", {}).current_cumulative_list_question, c.expected)
        << c.question;
  }
}

TEST(AnswerFinalizer, RequiredTurnRole) {
  const struct {
    const char* question;
    std::optional<Role> expected;
  } cases[] = {
      {"", std::nullopt},
      {"What do I own?", Role::User},
      {"What did you suggest?", Role::Assistant},
      {"What did you tell the user?", Role::User},
      {"What did I tell you?", std::nullopt},
      {"What did the assistant say?", Role::Assistant},
      {"What did the user say?", Role::User},
      {"What happened?", std::nullopt},
      {"I'm here", Role::User},
  };
  // First person maps to User and "you" to Assistant. Naming both gives no role, and an explicit
  // "the user" or "the assistant" decides even next to "you".
  for (const auto& c : cases) {
    EXPECT_EQ(finalize_memory_answer(c.question, "x", {}).required_question_turn_role, c.expected) << c.question;
  }
}

TEST(MatchText, NormalisesAndMatchesWholeWords) {
  // Normalising lower-cases non-ASCII letters too, turns punctuation runs into single spaces and
  // trims the ends. Phrase matching needs whole words, and a phrase that normalises to nothing
  // never matches.
  EXPECT_EQ(normalize_match_text("Tom & Rex!"), "tom rex");
  EXPECT_EQ(normalize_match_text("  ÉCOLE--Straße  "), "école straße");
  EXPECT_EQ(normalize_match_text("..."), "");
  EXPECT_TRUE(normalized_text_has_phrase("i gave away it", "gave away"));
  EXPECT_FALSE(normalized_text_has_phrase("i gaveaway it", "gave away"));
  EXPECT_FALSE(normalized_text_has_phrase("nothing here", "not"));
  EXPECT_FALSE(normalized_text_has_phrase("anything", "!!"));
}

TEST(RoleContent, CollectsSectionsOfOneRole) {
  const std::string content =
      "preamble\n"
      "[user]\r\n"
      "  first line\n"
      "second\n"
      "[assistant]\n"
      "reply\n"
      "[ USER ]\n"
      "\n"
      "[user]\n"
      "again\n"
      "[[user]]\n"
      "not a header line\n";
  // Text before the first header is ignored and a trailing CR does not stop a line from being a
  // header. Section text is trimmed and sections are joined by newlines, while "[[user]]" is not a
  // header, so it stays as content.
  EXPECT_EQ(evidence_content_for_turn_role(content, Role::User), "first line\nsecond\nagain\n[[user]]\nnot a header line");
  EXPECT_EQ(evidence_content_for_turn_role(content, Role::Assistant), "reply");
  EXPECT_EQ(evidence_content_for_turn_role("no headers", Role::User), "");
}

TEST(EventTimes, CountDistinctTrimmedValidTimes) {
  Evidence evidence = {{"a", "2023-01-01", true, false},
                       {"b", " 2023-01-01\t", true, false},
                       {"c", std::nullopt, true, false},
                       {"d", "   ", true, false},
                       {"e", "2023-03-01", true, false}};
  // Five items give 2: the first two trim to the same time, and the missing and blank times are
  // ignored.
  EXPECT_EQ(distinct_event_time_count(evidence), 2u);
  EXPECT_TRUE(valid_event_time(std::string(128, 'x')));
  EXPECT_FALSE(valid_event_time(std::string(129, 'x')));
  // Up to 128 characters are allowed, and DEL counts as a control character.
  EXPECT_FALSE(valid_event_time(std::string("a\x7f")));
}

TEST(TrimEndWhitespace, StopsAtLastNonWhiteCharacter) {
  EXPECT_EQ(trim_end_whitespace("ab \u3000\n", 7), 2u);
  EXPECT_EQ(trim_end_whitespace("ab \u3000\n", 2), 2u);
  EXPECT_EQ(trim_end_whitespace("   ", 3), 0u);
}

}  // namespace
}  // namespace qv
