/*
 * Tests the record contracts: how LifecycleMetadata::apply_feedback changes state, confidence,
 * counters and timestamps for each feedback event, and how the enum text parsers accept and reject
 * names. A small builder sets only state and confidence, so each table row differs from default
 * metadata in exactly what it tests. The exact parsers refuse any difference in case or spacing
 * and quote the raw input in their errors. The modality parser instead trims, lowers ASCII letters
 * and maps aliases. A final test covers the privacy ceiling comparison.
 */
#include "core/records/contracts.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using State = MemoryLifecycleState;
using Event = MemoryFeedbackEvent;

// Everything other than state and confidence keeps its default, so apply_feedback's result depends
// only on these two inputs.
LifecycleMetadata with(State state, uint8_t confidence) {
  LifecycleMetadata lifecycle;
  lifecycle.state = state;
  lifecycle.confidence_percent = confidence;
  return lifecycle;
}

struct FeedbackCase {
  const char* name;
  LifecycleMetadata before;
  Event event;
  State state;
  uint8_t confidence;
};

// The rows encode these rules. Helped adds 5 capped at 100 (97 and 200 both become 100), turns
// Stale into Active and leaves Archived as is. Harmful subtracts 20, floored at 0, and sets Stale
// when the result is 50 or lower (70 gives 50 and Stale, 71 gives 51 and keeps Active), even from
// Archived. Corrected subtracts 10 and reactivates. Contradicted caps confidence at 30 (100 gives
// 30, 20 stays 20). Stale subtracts 15. Archived changes only state. Retrieved, Ignored and Used
// change neither.
TEST(Feedback, StateAndConfidenceTable) {
  const FeedbackCase cases[] = {
      {"helped_caps_at_100", with(State::Active, 97), Event::Helped, State::Active, 100},
      {"helped_at_100_stays", with(State::Active, 100), Event::Helped, State::Active, 100},
      {"helped_above_100_becomes_100", with(State::Active, 200), Event::Helped, State::Active, 100},
      {"helped_revives_stale", with(State::Stale, 40), Event::Helped, State::Active, 45},
      {"helped_keeps_archived", with(State::Archived, 40), Event::Helped, State::Archived, 45},
      {"harmful_to_50_goes_stale", with(State::Active, 70), Event::Harmful, State::Stale, 50},
      {"harmful_to_51_keeps_state", with(State::Active, 71), Event::Harmful, State::Active, 51},
      {"harmful_floors_at_0", with(State::Active, 15), Event::Harmful, State::Stale, 0},
      {"harmful_archived_goes_stale", with(State::Archived, 60), Event::Harmful, State::Stale, 40},
      {"corrected_reactivates", with(State::Contradicted, 5), Event::Corrected, State::Active, 0},
      {"corrected_minus_10", with(State::Stale, 50), Event::Corrected, State::Active, 40},
      {"contradicted_fresh_to_30", with(State::Active, 100), Event::Contradicted,
       State::Contradicted, 30},
      {"contradicted_45_to_30", with(State::Active, 45), Event::Contradicted, State::Contradicted,
       30},
      {"contradicted_keeps_20", with(State::Active, 20), Event::Contradicted, State::Contradicted,
       20},
      {"stale_floors_at_0", with(State::Active, 10), Event::Stale, State::Stale, 0},
      {"stale_minus_15", with(State::Active, 80), Event::Stale, State::Stale, 65},
      {"archived_keeps_confidence", with(State::Active, 63), Event::Archived, State::Archived, 63},
      {"retrieved_changes_nothing", with(State::Stale, 63), Event::Retrieved, State::Stale, 63},
      {"ignored_changes_nothing", with(State::Contradicted, 63), Event::Ignored,
       State::Contradicted, 63},
      {"used_changes_nothing", with(State::Archived, 63), Event::Used, State::Archived, 63},
  };
  // Every event, including those that change nothing else, stamps the given time and stores the
  // event's as_str name.
  for (const auto& c : cases) {
    LifecycleMetadata lifecycle = c.before;
    lifecycle.apply_feedback(c.event, 1234);
    EXPECT_EQ(lifecycle.state, c.state) << c.name;
    EXPECT_EQ(lifecycle.confidence_percent, c.confidence) << c.name;
    EXPECT_EQ(lifecycle.last_feedback_unix_ms, std::optional<u128>(1234)) << c.name;
    EXPECT_EQ(lifecycle.last_feedback_event, std::string(as_str(c.event))) << c.name;
  }
}

// Retrieved, Used and Ignored leave all counters at zero. Every other event increments
// feedback_count. Helped, Harmful, Corrected and Contradicted also increment their own counter,
// while Stale and Archived have none. Only Used sets last_used_unix_ms.
TEST(Feedback, CountersMoveOnlyForJudgingEvents) {
  struct Case {
    Event event;
    uint64_t feedback, helped, harmful, corrected, contradicted;
    bool used;
  };
  const Case cases[] = {
      {Event::Retrieved, 0, 0, 0, 0, 0, false}, {Event::Used, 0, 0, 0, 0, 0, true},
      {Event::Ignored, 0, 0, 0, 0, 0, false},   {Event::Helped, 1, 1, 0, 0, 0, false},
      {Event::Harmful, 1, 0, 1, 0, 0, false},   {Event::Corrected, 1, 0, 0, 1, 0, false},
      {Event::Contradicted, 1, 0, 0, 0, 1, false}, {Event::Stale, 1, 0, 0, 0, 0, false},
      {Event::Archived, 1, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    LifecycleMetadata lifecycle;
    lifecycle.apply_feedback(c.event, 77);
    // Case has no name field, so the event's text labels failures instead.
    SCOPED_TRACE(std::string(as_str(c.event)));
    EXPECT_EQ(lifecycle.feedback_count, c.feedback);
    EXPECT_EQ(lifecycle.helped_count, c.helped);
    EXPECT_EQ(lifecycle.harmful_count, c.harmful);
    EXPECT_EQ(lifecycle.corrected_count, c.corrected);
    EXPECT_EQ(lifecycle.contradicted_count, c.contradicted);
    EXPECT_EQ(lifecycle.last_used_unix_ms.has_value(), c.used);
  }
}

// Used stamps both times with the same value. Two Retrieved events leave the record equal to
// default apart from the last time and event name, so repeated retrievals accumulate nothing.
TEST(Feedback, UsedSetsBothTimesAndRetrievedTwiceOnlyMovesTheLastEvent) {
  LifecycleMetadata lifecycle;
  lifecycle.apply_feedback(Event::Used, 500);
  EXPECT_EQ(lifecycle.last_used_unix_ms, std::optional<u128>(500));
  EXPECT_EQ(lifecycle.last_feedback_unix_ms, std::optional<u128>(500));

  LifecycleMetadata fresh;
  fresh.apply_feedback(Event::Retrieved, 1);
  fresh.apply_feedback(Event::Retrieved, 2);
  LifecycleMetadata expected;
  expected.last_feedback_unix_ms = 2;
  expected.last_feedback_event = "retrieved";
  EXPECT_EQ(fresh, expected);
}

// Times are u128, so kU128Max is stored without narrowing to 64 bits.
TEST(Feedback, TimesAbove64BitsAreKept) {
  LifecycleMetadata lifecycle;
  lifecycle.apply_feedback(Event::Used, kU128Max);
  EXPECT_EQ(lifecycle.last_used_unix_ms, std::optional<u128>(kU128Max));
}

// The error is a fixed prefix followed by the input exactly as given, so " public" shows a doubled
// space and empty input leaves nothing after the colon. "helpful" is not accepted as an alias for
// the helped event.
TEST(ExactParsers, AcceptTextValuesAndQuoteTheInputInErrors) {
  EXPECT_EQ(*privacy_class_from_str("pii_potential"), PrivacyClass::PiiPotential);
  EXPECT_EQ(*memory_feedback_event_from_str("contradicted"), Event::Contradicted);

  struct Case {
    std::string input;
    std::string error;
  };
  const Case privacy[] = {
      {"Public", "unknown privacy class: Public"},
      {" public", "unknown privacy class:  public"},
      {"", "unknown privacy class: "},
  };
  for (const auto& c : privacy) {
    auto parsed = privacy_class_from_str(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto helpful = memory_feedback_event_from_str("helpful");
  ASSERT_FALSE(helpful.ok());
  EXPECT_EQ(helpful.error(), "unknown memory feedback event: helpful");
}

// Each enum's values run contiguously from 0 to its Count constant, so casting every index, taking
// as_str and parsing must give back the same value. The *_from_name functions return the value
// directly, while *_from_str return a Result that is dereferenced.
TEST(ExactParsers, EveryTextValueRoundTrips) {
  for (uint32_t i = 0; i < kPrivacyClassCount; ++i) {
    const auto value = static_cast<PrivacyClass>(i);
    EXPECT_EQ(privacy_class_from_name(as_str(value)), value);
  }
  for (uint32_t i = 0; i < kMemoryFeedbackEventCount; ++i) {
    const auto value = static_cast<Event>(i);
    EXPECT_EQ(*memory_feedback_event_from_str(as_str(value)), value);
  }
  for (uint32_t i = 0; i < kMemoryAssetModalityCount; ++i) {
    const auto value = static_cast<MemoryAssetModality>(i);
    EXPECT_EQ(memory_asset_modality_from_name(as_str(value)), value);
  }
  for (uint32_t i = 0; i < kMemoryAssetExtractionStatusCount; ++i) {
    const auto value = static_cast<MemoryAssetExtractionStatus>(i);
    EXPECT_EQ(memory_asset_extraction_status_from_name(as_str(value)), value);
  }
  for (uint32_t i = 0; i < kMemoryLifecycleStateCount; ++i) {
    const auto value = static_cast<State>(i);
    EXPECT_EQ(memory_lifecycle_state_from_name(as_str(value)), value);
  }
}

// Accepted inputs show trimming of surrounding white space, ASCII case folding and aliases that
// map several words onto one modality: pdf and doc become Document, screenshot and photo become
// Image, transcript becomes Audio. Underscored spellings match as well.
TEST(ModalityParser, LenientAliasesAndUntouchedInputInErrors) {
  using M = MemoryAssetModality;
  struct Case {
    std::string input;
    M modality;
  };
  const Case accepted[] = {
      {" PDF \t", M::Document},      {"Omni_Modal", M::Multimodal}, {"Screenshot", M::Image},
      {"doc", M::Document},          {"transcript", M::Audio},     {"photo", M::Image},
      {"TOOL_EVENT", M::Tool},       {"omnimodal", M::Multimodal}, {"\u3000video\u00a0", M::Video},
      {"text", M::Text},             {"binary", M::Binary},        {"Sensor", M::Sensor},
  };
  for (const auto& c : accepted) {
    auto parsed = memory_asset_modality_from_str(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input;
    EXPECT_EQ(*parsed, c.modality) << c.input;
  }
  // Only A-Z are lowered; anything else must match as written.
  for (const std::string input : {"pictures", "", "   ", "p\u0130df", "tool event"}) {
    auto parsed = memory_asset_modality_from_str(input);
    ASSERT_FALSE(parsed.ok()) << input;
    // Errors quote the input untouched, not its trimmed or lowered form.
    EXPECT_EQ(parsed.error(), "unknown memory asset modality: " + input);
  }
}

// With no ceiling, every class is admitted. Otherwise a class is admitted when it ranks at or
// below the ceiling, so Internal admits Public and itself but not PiiPotential.
TEST(PrivacyCeiling, AdmitsClassesNotAboveIt) {
  EXPECT_TRUE(privacy_admits(std::nullopt, PrivacyClass::Regulated));
  EXPECT_TRUE(privacy_admits(PrivacyClass::Internal, PrivacyClass::Public));
  EXPECT_TRUE(privacy_admits(PrivacyClass::Internal, PrivacyClass::Internal));
  EXPECT_FALSE(privacy_admits(PrivacyClass::Internal, PrivacyClass::PiiPotential));
}

}  // namespace
}  // namespace qv
