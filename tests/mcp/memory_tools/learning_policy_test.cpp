// The learning policy file, its two tools and the re-ranking of search hits.

#include "mcp/memory_tools/learning_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::TempDir;

// Largest feedback count, used so that adding any further count would wrap if the sum were not
// saturating.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Quiet NaN used as a search score, to check that it passes through the adjustment and sorts after
// every number.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The payload both tools return when there is no policy file, as compact JSON with keys in
// alphabetical order. It holds the three stored policy fields next to the accepted events, the
// supported modes and the explicit-write flag.
const std::string kDefaultDocument =
    R"({"accepted_feedback_events":["retrieved","used","ignored","helped","harmful","corrected","contradicted","stale","archived"],)"
    R"("automatic_proposals":false,"enabled":true,"mode":"local_deterministic",)"
    R"("supported_modes":["local_deterministic","manual_review","paused","shadow","rank"],)"
    R"("writes_require_explicit_tool_call":true})";

// State and confidence default to a fresh active drawer. The single reason "lane:bm25" lets tests
// see the policy reason appended after an existing one.
SearchHit hit(std::string id, float score, MemoryLifecycleState state = MemoryLifecycleState::Active,
              uint8_t confidence = 100) {
  SearchHit h;
  h.record.id = std::move(id);
  h.record.content = "content of " + h.record.id;
  h.record.lifecycle.state = state;
  h.record.lifecycle.confidence_percent = confidence;
  h.score = score;
  h.reasons = {"lane:bm25"};
  return h;
}

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& h : hits) ids.push_back(h.record.id);
  return ids;
}

// Field order is enabled, mode, automatic_proposals, as the control steps below confirm: pause
// stores {false, "paused", ...}.
LearningPolicy policy_in(std::string mode, bool enabled = true) {
  return LearningPolicy{enabled, std::move(mode), false};
}

// ---------------------------------------------------------------------------
// Adjusted score.

struct AdjustCase {
  const char* what;
  LifecycleMetadata lifecycle;
  float adjustment;  // adjusted score minus a score of 0
};

// Arguments follow the fields: state, confidence, then the two counts that raise the score
// (helped, corrected) and the two that lower it (harmful, contradicted).
LifecycleMetadata life(MemoryLifecycleState state, uint8_t confidence, uint64_t helped, uint64_t harmful,
                       uint64_t corrected, uint64_t contradicted) {
  LifecycleMetadata m;
  m.state = state;
  m.confidence_percent = confidence;
  m.helped_count = helped;
  m.harmful_count = harmful;
  m.corrected_count = corrected;
  m.contradicted_count = contradicted;
  return m;
}

// Expected values are written as a confidence term plus a state term where there is no feedback.
// Confidence 100, 50 and 0 add +0.2, 0 and -0.2. Active, Stale, Contradicted and Archived add
// +0.08, -0.12, -0.30 and -0.45. Feedback adds to this, and the total is held within [-0.6, +0.6],
// so 1000 helped counts stop at +0.6. In the saturation cases kMax plus 2 stays at kMax rather
// than wrapping to 1, which is why even an archived drawer at confidence 0 reaches +0.6.
TEST(LearningAdjustedScore, FollowsConfidenceFeedbackAndStateWithinTheClamp) {
  using S = MemoryLifecycleState;
  const AdjustCase cases[] = {
      {"fresh active drawer gains 0.28", life(S::Active, 100, 0, 0, 0, 0), 0.2f + 0.08f},
      {"fresh archived drawer loses 0.25", life(S::Archived, 100, 0, 0, 0, 0), 0.2f + -0.45f},
      {"stale at confidence 50", life(S::Stale, 50, 0, 0, 0, 0), 0.0f + -0.12f},
      {"confidence 0 contradicted", life(S::Contradicted, 0, 0, 0, 0, 0), -0.2f + -0.30f},
      {"one helped, one corrected", life(S::Active, 50, 1, 0, 1, 0), (0.04f * 2.0f - 0.0f) + 0.08f},
      {"many helped clamps at +0.6", life(S::Active, 100, 1000, 0, 0, 0), 0.6f},
      {"many harmful clamps at -0.6", life(S::Active, 100, 0, 1000, 0, 0), -0.6f},
      {"positive counts saturate instead of wrapping", life(S::Archived, 0, kMax, 0, 2, 0), 0.6f},
      // Wrapping would leave a negative count of 1 (adjustment 0.22).
      {"negative counts saturate instead of wrapping", life(S::Active, 100, 0, kMax, 0, 2), -0.6f},
      {"both counts at the maximum still clamp", life(S::Active, 100, kMax, kMax, kMax, kMax), -0.6f},
  };
  // Each hit starts at score 0, so the adjusted score is the adjustment alone. Exact float
  // equality relies on the implementation summing the same 32-bit terms as the expressions above.
  for (const AdjustCase& c : cases) {
    SearchHit h = hit("mem_a", 0.0f);
    h.record.lifecycle = c.lifecycle;
    EXPECT_EQ(learning_adjusted_score(h), c.adjustment) << c.what;
  }
}

// The parentheses make the adjustment get summed first and then added to the score, all in float.
// NaN stays NaN, and infinity absorbs the finite adjustment.
TEST(LearningAdjustedScore, AddsTheAdjustmentToTheScoreIn32Bits) {
  SearchHit h = hit("mem_a", 0.1f);
  EXPECT_EQ(learning_adjusted_score(h), 0.1f + (0.2f + 0.08f));
  h.score = kNaN;
  EXPECT_TRUE(std::isnan(learning_adjusted_score(h)));
  h.score = std::numeric_limits<float>::infinity();
  EXPECT_EQ(learning_adjusted_score(h), std::numeric_limits<float>::infinity());
}

// ---------------------------------------------------------------------------
// Re-ranking.

struct OrderCase {
  const char* what;
  std::vector<SearchHit> hits;
  std::vector<std::string> ranked_ids;
};

TEST(ApplyLearningPolicy, RankOrdersByAdjustedScoreThenIdWithNaNLast) {
  using S = MemoryLifecycleState;
  // Compared unsigned, byte 0xC3 exceeds 'z' (0x7A), so the accented id sorts last; a signed char
  // comparison would put it first.
  const OrderCase cases[] = {
      {"active beats archived at equal search scores",
       {hit("mem_a", 0.5f, S::Archived), hit("mem_b", 0.5f, S::Active)},
       {"mem_b", "mem_a"}},
      {"the learned adjustment can overturn the search order",
       {hit("mem_a", 0.6f, S::Archived), hit("mem_b", 0.4f, S::Active)},
       {"mem_b", "mem_a"}},
      {"equal adjusted scores fall to the smaller id",
       {hit("mem_b", 0.5f), hit("mem_a", 0.5f), hit("mem_c", 0.5f)},
       {"mem_a", "mem_b", "mem_c"}},
      {"a prefix id comes first", {hit("mem_ab", 0.5f), hit("mem_a", 0.5f)}, {"mem_a", "mem_ab"}},
      {"ids compare as unsigned bytes", {hit("mem_\xc3\xa9", 0.5f), hit("mem_z", 0.5f)}, {"mem_z", "mem_\xc3\xa9"}},
      {"NaN scores go last, among themselves by id",
       {hit("mem_n2", kNaN), hit("mem_b", 0.1f), hit("mem_n1", kNaN), hit("mem_a", 0.9f)},
       {"mem_a", "mem_b", "mem_n1", "mem_n2"}},
      {"infinities keep their places around NaN",
       {hit("mem_nan", kNaN), hit("mem_low", -std::numeric_limits<float>::infinity()),
        hit("mem_high", std::numeric_limits<float>::infinity())},
       {"mem_high", "mem_low", "mem_nan"}},
  };
  for (const OrderCase& c : cases) {
    // The cases are const, so each mode works on its own copy.
    std::vector<SearchHit> hits = c.hits;
    LearningPolicySearchMeta meta = apply_learning_policy_to_hits(policy_in("rank"), hits);
    EXPECT_EQ(ids_of(hits), c.ranked_ids) << c.what;
    EXPECT_TRUE(meta.applied) << c.what;
    EXPECT_TRUE(meta.reranked) << c.what;
    EXPECT_TRUE(meta.shadow_preview_ids.empty()) << c.what;

    // Shadow must compute exactly the order rank applies, but report it only as ids.
    std::vector<SearchHit> shadow = c.hits;
    meta = apply_learning_policy_to_hits(policy_in("shadow"), shadow);
    EXPECT_EQ(meta.shadow_preview_ids, c.ranked_ids) << c.what;
  }
}

// Identical ids and scores leave no key to split them. Each content is set to its starting
// position, which shows that the sort keeps input order.
TEST(ApplyLearningPolicy, RankIsStableForFullTies) {
  std::vector<SearchHit> hits = {hit("mem_a", 0.5f), hit("mem_a", 0.5f), hit("mem_a", 0.5f)};
  for (size_t i = 0; i < hits.size(); ++i) hits[i].record.content = std::to_string(i);
  apply_learning_policy_to_hits(policy_in("rank"), hits);
  EXPECT_EQ(hits[0].record.content, "0");
  EXPECT_EQ(hits[1].record.content, "1");
  EXPECT_EQ(hits[2].record.content, "2");
}

// mem_a adjusts to 0.125+0.28=0.405 and mem_b to 0.25-0.25=0.0, yet each hit keeps its original
// score. Only the order and the appended reason change.
TEST(ApplyLearningPolicy, RankAppendsItsReasonAndKeepsScores) {
  std::vector<SearchHit> hits = {hit("mem_b", 0.25f, MemoryLifecycleState::Archived), hit("mem_a", 0.125f)};
  apply_learning_policy_to_hits(policy_in("rank"), hits);
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"mem_a", "mem_b"}));
  EXPECT_EQ(hits[0].score, 0.125f);
  EXPECT_EQ(hits[1].score, 0.25f);
  for (const SearchHit& h : hits) {
    EXPECT_EQ(h.reasons, (std::vector<std::string>{"lane:bm25", "policy:learning_lifecycle_rank"}));
  }
}

// A single hit has nothing to reorder, but rank still appends its reason and sets both flags.
TEST(ApplyLearningPolicy, OneHitUnderRankStillGetsTheReason) {
  std::vector<SearchHit> hits = {hit("mem_a", 0.5f)};
  LearningPolicySearchMeta meta = apply_learning_policy_to_hits(policy_in("rank"), hits);
  EXPECT_TRUE(meta.applied);
  EXPECT_TRUE(meta.reranked);
  EXPECT_EQ(hits[0].reasons.back(), "policy:learning_lifecycle_rank");
}

// Rank would drop mem_c (0.9-0.25=0.65) below mem_a and mem_b (0.78 each, tie broken by id).
// Shadow only reports that order and appends no reason.
TEST(ApplyLearningPolicy, ShadowLeavesTheHitsAsTheyCame) {
  const std::vector<SearchHit> given = {hit("mem_c", 0.9f, MemoryLifecycleState::Archived), hit("mem_b", 0.5f),
                                        hit("mem_a", 0.5f)};
  std::vector<SearchHit> hits = given;
  LearningPolicySearchMeta meta = apply_learning_policy_to_hits(policy_in("shadow"), hits);
  EXPECT_EQ(hits, given);
  EXPECT_TRUE(meta.applied);
  EXPECT_FALSE(meta.reranked);
  EXPECT_EQ(meta.shadow_preview_ids, (std::vector<std::string>{"mem_a", "mem_b", "mem_c"}));
}

// In every case here the hits stay as given with no reason added, and the meta equals a
// default-constructed one. Modes match exactly, so "Rank" and unknown names behave like passive
// modes.
TEST(ApplyLearningPolicy, DoesNothingWhenDisabledEmptyOrInAPassiveMode) {
  struct Case {
    const char* what;
    LearningPolicy policy;
    bool with_hits;
  };
  const Case cases[] = {
      {"rank while disabled", policy_in("rank", false), true},
      {"shadow while disabled", policy_in("shadow", false), true},
      {"rank over no hits", policy_in("rank"), false},
      {"local_deterministic", policy_in("local_deterministic"), true},
      {"manual_review", policy_in("manual_review"), true},
      {"paused", policy_in("paused"), true},
      {"a mode in another letter case", policy_in("Rank"), true},
      {"an unknown mode from a hand-edited file", policy_in("boost"), true},
  };
  for (const Case& c : cases) {
    std::vector<SearchHit> given;
    // Under rank, mem_a (0.9-0.25=0.65) would overtake mem_b (0.1+0.28=0.38), so any reordering
    // would show.
    if (c.with_hits) given = {hit("mem_b", 0.1f), hit("mem_a", 0.9f, MemoryLifecycleState::Archived)};
    std::vector<SearchHit> hits = given;
    LearningPolicySearchMeta meta = apply_learning_policy_to_hits(c.policy, hits);
    EXPECT_EQ(hits, given) << c.what;
    EXPECT_EQ(meta, LearningPolicySearchMeta{}) << c.what;
  }
}

// ---------------------------------------------------------------------------
// File and tools.

class LearningPolicyFile : public ::testing::Test {
 protected:
  // The store sits two levels below the temporary directory. A status call that wrote anything
  // would therefore create "home", which the first file test checks.
  std::filesystem::path store() const { return temp_.path() / "home" / "store"; }
  std::filesystem::path file() const { return store() / "learning_policy.json"; }

  // Creates the store directories first, since a fresh temporary directory holds neither.
  void write(const std::string& text) const {
    std::filesystem::create_directories(store());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Folds success and failure into one string, so a single comparison checks either outcome.
  static std::string compact(const Result<json::Value, std::string>& result) {
    return result.ok() ? json::to_compact(*result) : "error: " + result.error();
  }
  // Parses without checking; every argument text in these tests is a valid JSON literal.
  static json::Value args(std::string_view text) { return *json::parse(text); }

  TempDir temp_;
};

// Status only reads. With no file it reports the default and creates neither home nor store.
TEST_F(LearningPolicyFile, StatusOnAFreshHomeIsTheDefaultAndCreatesNothing) {
  EXPECT_EQ(compact(learning_policy_status_payload(store())), kDefaultDocument);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "home"));
}

TEST_F(LearningPolicyFile, ControlWithNoArgumentsStoresTheDefault) {
  EXPECT_EQ(compact(learning_policy_control_payload(store(), args("{}"))), kDefaultDocument);
  // The stored file holds only the three policy fields, in field order, indented by two spaces
  // with no trailing newline. It is readable and writable by its owner only.
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"mode\": \"local_deterministic\",\n  \"automatic_proposals\": false\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(compact(learning_policy_status_payload(store())), kDefaultDocument);
}

// Each step acts on the file the previous step left. Pause stores enabled false with mode paused,
// and resume stores enabled true with local_deterministic; both keep automatic_proposals. Explicit
// mode or enabled arguments override what the action sets, and status changes nothing. Fields of
// the wrong type are ignored, and arguments that are not an object count as none.
TEST_F(LearningPolicyFile, ControlStepsApplyInOrder) {
  struct Step {
    const char* arguments;
    LearningPolicy stored;
  };
  const Step steps[] = {
      {R"({"action":"pause"})", {false, "paused", false}},
      {R"({"action":"resume"})", {true, "local_deterministic", false}},
      {R"({"mode":"shadow","automatic_proposals":true})", {true, "shadow", true}},
      {R"({"action":"resume"})", {true, "local_deterministic", true}},
      {R"({"action":"pause","mode":"shadow"})", {false, "shadow", true}},
      {R"({"action":"pause","enabled":true})", {true, "paused", true}},
      {R"({"action":"status"})", {true, "paused", true}},
      {R"({"action":7,"enabled":"false","mode":null,"automatic_proposals":0})", {true, "paused", true}},
      {R"({"mode":"rank","enabled":false})", {false, "rank", true}},
      {R"("not an object")", {false, "rank", true}},
  };
  for (const Step& step : steps) {
    auto answer = learning_policy_control_payload(store(), args(step.arguments));
    // The answer, the file text and a fresh load must all describe the same policy.
    ASSERT_TRUE(answer.ok()) << step.arguments << ": " << answer.error();
    EXPECT_EQ(*answer, learning_policy_payload(step.stored)) << step.arguments;
    EXPECT_EQ(read(), learning_policy_text(step.stored)) << step.arguments;
    EXPECT_EQ(*load_learning_policy(store()), step.stored) << step.arguments;
  }
}

// Action and mode names must match exactly, with no case folding or trimming. The action is
// checked first, and a refusal writes nothing even when the action alone was valid.
TEST_F(LearningPolicyFile, RefusedControlsLeaveTheFileAsItWas) {
  write(learning_policy_text({true, "shadow", false}));
  const std::string before = read();
  struct Case {
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {R"({"action":"Pause"})", "unknown learning policy action: Pause"},
      {R"({"action":""})", "unknown learning policy action: "},
      {R"({"mode":"Rank"})", "unsupported learning policy mode: Rank"},
      {R"({"mode":" rank"})", "unsupported learning policy mode:  rank"},
      // The action is checked before the mode.
      {R"({"action":"stop","mode":"nope"})", "unknown learning policy action: stop"},
      // A valid action with a bad mode changes nothing either.
      {R"({"action":"pause","mode":"nope"})", "unsupported learning policy mode: nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(learning_policy_control_payload(store(), args(c.arguments))), std::string("error: ") + c.error)
        << c.arguments;
    EXPECT_EQ(read(), before) << c.arguments;
  }
}

// A file that does not parse as a policy fails status and control alike, with the parser's message
// and position. Control does not fall back to the default and overwrite the file.
TEST_F(LearningPolicyFile, BadFilesFailBothToolsAndAreNotRewritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"missing key", "{\n  \"enabled\": true,\n  \"mode\": \"rank\"\n}", "missing field `automatic_proposals` at line 4 column 1"},
      {"repeated key", R"({"enabled":true,"enabled":false,"mode":"rank","automatic_proposals":false})",
       "duplicate field `enabled` at line 1 column 25"},
      {"wrong kind of document", "5", "invalid type: integer `5`, expected struct LearningPolicy at line 1 column 1"},
      {"wrong type of flag", R"({"enabled":"yes","mode":"rank","automatic_proposals":false})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"trailing text", R"({"enabled":true,"mode":"rank","automatic_proposals":false} x)",
       "trailing characters at line 1 column 60"},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(compact(learning_policy_status_payload(store())), "error: " + c.error) << c.what;
    EXPECT_EQ(compact(learning_policy_control_payload(store(), args(R"({"action":"resume"})"))), "error: " + c.error)
        << c.what;
    EXPECT_EQ(read(), c.text) << c.what;
  }
}

// Unknown keys are skipped, and an unknown mode is loaded as written; such a mode then leaves
// search hits untouched.
TEST_F(LearningPolicyFile, ToleratesUnknownKeysAndUnknownModes) {
  write(R"({"mode":"boost","extra":[1,{"a":null}],"automatic_proposals":true,"enabled":false})");
  auto loaded = load_learning_policy(store());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, (LearningPolicy{false, "boost", true}));
  EXPECT_EQ(*learning_policy_status_payload(store()), learning_policy_payload({false, "boost", true}));
}

// Status names the path in its error instead of reading the directory.
TEST_F(LearningPolicyFile, ADirectoryInPlaceOfTheFileIsAnErrorNamingIt) {
  std::filesystem::create_directories(file());  // a directory where the file should be
  EXPECT_EQ(compact(learning_policy_status_payload(store())), "error: " + file().string() + " is not a regular file");
}

}  // namespace
}  // namespace qv
