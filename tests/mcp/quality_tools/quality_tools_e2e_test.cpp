// End-to-end tests of the quality tools: the retrieval evaluation, the
// production suite, the quality telemetry report and the quality gate
// configuration, through the real quorvalent-mcp on a temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::read_text;
using qv::testing::TempDir;

// What one tools/call answered: the structured result and its text, or the
// error.
struct Answer {
  // For a success, holds the structuredContent member of the tools/call result.
  json::Value result;  // null for an error
  // Holds the text of the first content item only.
  std::string text;    // the result's text content
  int64_t error_code = 0;
  std::string error_message;

  // A reply that cannot be parsed sets the code to -1, so ok() is false for it as well as for a
  // JSON-RPC error.
  bool ok() const { return error_code == 0; }
};

class QualityTools : public ::testing::Test {
 protected:
  // temp_ is declared before session_, so the directory exists before the server starts and
  // outlives it on destruction. home itself is not created here, which lets tests check that a
  // tool created nothing.
  QualityTools() : session_(std::make_unique<McpSession>(Environment{{"QUORVALENT_HOME", home().string()}})) {}

  fs::path home() const { return temp_.path() / "home"; }
  fs::path store() const { return home() / "store"; }

  Answer call(std::string_view tool, std::string_view arguments) {
    // The request id rises with every call, starting at 1. The tool name and arguments are spliced
    // in as raw text, so arguments must already be JSON, and the tool name must need no escaping.
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id_) +
                             R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + std::string(arguments) + "}}";
    const std::string answer_line = session_->request(line);
    auto parsed = json::parse(answer_line);
    EXPECT_TRUE(parsed.ok()) << answer_line;
    Answer answer;
    if (!parsed.ok()) {
      answer.error_code = -1;
      return answer;
    }
    // An error reply carries no result, so the code and message are copied and result stays null.
    if (const json::Value* error = parsed->find("error")) {
      answer.error_code = *error->find("code")->as_i64();
      answer.error_message = *error->find("message")->as_string();
      return answer;
    }
    const json::Value& result = *parsed->find("result");
    answer.result = *result.find("structuredContent");
    // Takes the text of the first content item; the dispatch tests show it is the compact form of
    // structuredContent.
    answer.text = *(*result.find("content")->as_array())[0].find("text")->as_string();
    return answer;
  }

  // The compact text of a call that must succeed.
  std::string text(std::string_view tool, std::string_view arguments) {
    Answer answer = call(tool, arguments);
    EXPECT_TRUE(answer.ok()) << tool << " " << arguments << ": " << answer.error_message;
    return answer.text;
  }

  json::Value result(std::string_view tool, std::string_view arguments) {
    Answer answer = call(tool, arguments);
    EXPECT_TRUE(answer.ok()) << tool << " " << arguments << ": " << answer.error_message;
    return answer.result;
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
  int next_id_ = 0;
};

// Both cleanroom cases hit at rank one with k = 3, so every rate is 1.0 and the suite passes.
constexpr const char* kPassingReport =
    R"({"hit_at_1":1.0,"hit_at_k":1.0,"hits_at_1":2,"hits_at_k":2,"k":3,"mean_reciprocal_rank":1.0,)"
    R"("passed":true,"suite":"cleanroom_smoke","total":2})";
// With k = 0 no case can hit, so every rate is zero, k is reported as 0 and the suite fails.
constexpr const char* kNoHitReport =
    R"({"hit_at_1":0.0,"hit_at_k":0.0,"hits_at_1":0,"hits_at_k":0,"k":0,"mean_reciprocal_rank":0.0,)"
    R"("passed":false,"suite":"cleanroom_smoke","total":2})";

TEST_F(QualityTools, RetrievalQualityReportsTheCutOffItUsed) {
  struct Case {
    const char* name;
    const char* arguments;
    std::string expected;
  };
  const std::string passing_at = std::string(kPassingReport);
  // Replaces only the "k":3 member; 5 is the length of that text, so the rest of the passing
  // report stays as it is.
  auto with_k = [&](std::string_view k) {
    std::string text = passing_at;
    text.replace(text.find("\"k\":3"), 5, "\"k\":" + std::string(k));
    return text;
  };
  // Only a non-negative integer is used as the cut-off. A string, a negative number, a fraction,
  // 3.0 and a non-object argument all fall back to 3. A cut-off larger than the suite reports its
  // own value with the same scores.
  const Case cases[] = {
      {"zero finds nothing and fails", R"({"k":0})", kNoHitReport},
      {"no arguments use three", R"({})", kPassingReport},
      {"a string means three", R"({"k":"5"})", kPassingReport},
      {"a negative number means three", R"({"k":-1})", kPassingReport},
      {"a fraction means three", R"({"k":2.5})", kPassingReport},
      {"a float spelling an integer means three", R"({"k":3.0})", kPassingReport},
      {"arguments that are not an object mean three", R"([1])", kPassingReport},
      {"one is a first place or nothing", R"({"k":1})", with_k("1")},
      {"a huge cut-off is safe", R"({"k":1000000000000})", with_k("1000000000000")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text("quorvalent_eval_retrieval_quality", c.arguments), c.expected) << c.name;
  }
  // None of the calls creates the home directory.
  EXPECT_FALSE(fs::exists(home())) << "the evaluation touches no file";
}

TEST_F(QualityTools, ProductionSuiteWrapsTheReportInItsFixedContract) {
  const std::string contract =
      R"({"cleanroom_smoke_only":true,"external_corpora_required":false,"general_availability_coverage":false,)"
      R"("long_benchmark_gate_substitute":false,"metadata_only":false,"private_scorecard_coverage":false,)"
      R"("raw_answers_returned":false,"raw_benchmark_prompts_returned":false,"raw_transcripts_returned":false,)"
      R"("retrieval_ranking_changed":false,"returns_memory_content":false,)"
      R"("returns_retrieved_evidence_text":false,"writes_local_state":false})";
  // The check and the suite copy passed from the report: k = 0 gives false, and arguments without
  // k give true.
  auto suite = [&](std::string_view passed, std::string_view report) {
    return R"({"checks":[{"name":"retrieval_cleanroom_smoke","passed":)" + std::string(passed) +
           R"(,"report":)" + std::string(report) + R"(}],"contract":)" + contract +
           R"(,"external_corpora_required":false,"passed":)" + std::string(passed) +
           R"(,"scope":"cleanroom_smoke_only","suite":"production_smoke"})";
  };
  EXPECT_EQ(text("quorvalent_eval_production_suite", R"({"k":0})"), suite("false", kNoHitReport));
  EXPECT_EQ(text("quorvalent_eval_production_suite", R"({"unrelated":true})"), suite("true", kPassingReport));
  json::Value answer = result("quorvalent_eval_production_suite", R"({"k":0})");
  // The contract object has thirteen members, the same ones spelled out above.
  EXPECT_EQ(answer.find("contract")->as_object()->size(), 13u);
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(QualityTools, TelemetryOfAFreshHomeIsEmptyButComplete) {
  json::Value answer = result("quorvalent_quality_telemetry", R"({})");
  const std::string expected =
      R"({"feedback_events":0,"latency":{"p50_ms":null,"p95_ms":null},)"
      R"("privacy_preserving":{"hash_algorithm":"sha256","raw_content_stored":false,"raw_query_stored":false},)"
      R"("recent_events":[],"records":0,"retrieval":)" +
      std::string(kPassingReport) +
      R"(,"search_events":0,"telemetry_events":0,"tombstones":0,"wal_events":0,"wal_valid":true})";
  // Without events, both latencies are null rather than zero, and retrieval holds the passing
  // report, because the empty arguments use k = 3.
  EXPECT_EQ(json::to_compact(answer), expected);
  // The report creates no telemetry file on a fresh home.
  EXPECT_FALSE(fs::exists(store() / "telemetry.json")) << "the report appends nothing";
}

TEST_F(QualityTools, TelemetryAfterTwoSearchesShowsTheNewerEventWhole) {
  // Adding one drawer gives one record and one WAL event. Each search appends one telemetry event,
  // and no feedback is written.
  result("quorvalent_add_drawer", R"({"content":"quarterly budget review","wing":"w","room":"r"})");
  result("quorvalent_search", R"({"query":"budget"})");
  result("quorvalent_search", R"({"query":"review"})");

  json::Value answer = result("quorvalent_quality_telemetry", R"({"recent_limit":1})");
  EXPECT_EQ(*answer.find("telemetry_events"), json::Value(2));
  EXPECT_EQ(*answer.find("search_events"), json::Value(2));
  EXPECT_EQ(*answer.find("feedback_events"), json::Value(0));
  EXPECT_EQ(*answer.find("records"), json::Value(1));
  EXPECT_EQ(*answer.find("wal_events"), json::Value(1));
  EXPECT_EQ(*answer.find("wal_valid"), json::Value(true));
  EXPECT_EQ(json::to_compact(*answer.find("privacy_preserving")),
            R"({"hash_algorithm":"sha256","raw_content_stored":false,"raw_query_stored":false})");
  const json::Array& recent = *answer.find("recent_events")->as_array();
  ASSERT_EQ(recent.size(), 1u);
  // A rendered event has twenty members, which matches the field list shown in the quality
  // telemetry unit test.
  EXPECT_EQ(recent[0].as_object()->size(), 20u);
  // The newer event is the last one of the log, which is kept sorted by time
  // and then by id.
  auto file = json::parse(read_text(store() / "telemetry.json"));
  ASSERT_TRUE(file.ok());
  const json::Array& logged = *file->find("events")->as_array();
  ASSERT_EQ(logged.size(), 2u);
  // The newest event is matched against the second entry of the file, which relies on the file
  // being sorted by time and then by id.
  EXPECT_EQ(*recent[0].find("id"), *logged[1].find("id"));
  EXPECT_EQ(*recent[0].find("query_hash"), *logged[1].find("query_hash"));
  EXPECT_EQ(*recent[0].find("kind"), json::Value("search"));
  for (const char* key : {"p50_ms", "p95_ms"}) {
    EXPECT_TRUE(answer.find("latency")->find(key)->is_u64()) << key;
  }

  // A limit given as text is no limit: the default shows both events.
  const std::string as_default = json::to_compact(result("quorvalent_quality_telemetry", R"({})"));
  EXPECT_EQ(json::to_compact(result("quorvalent_quality_telemetry", R"({"recent_limit":"5"})")), as_default);
  EXPECT_EQ(result("quorvalent_quality_telemetry", R"({})").find("recent_events")->as_array()->size(), 2u);
  // The whole argument object reaches the embedded evaluation.
  EXPECT_EQ(json::to_compact(*result("quorvalent_quality_telemetry", R"({"k":0})").find("retrieval")), kNoHitReport);
}

TEST_F(QualityTools, TelemetryFailsOnAnUnreadableLog) {
  fs::create_directories(store());
  { std::ofstream(store() / "telemetry.json"); }
  Answer answer = call("quorvalent_quality_telemetry", R"({})");
  // A parse failure of the log is answered with -32602 and the reader's message prefixed by the
  // file name.
  EXPECT_EQ(answer.error_code, -32602);
  EXPECT_EQ(answer.error_message, "telemetry.json: EOF while parsing a value at line 1 column 0");
}

// A log of eleven searches cut to 30% of its length, or followed by other
// text, is no cut append of the server's: the report and every search fail
// with the file's name and the reader's text, and the file keeps every byte.
TEST_F(QualityTools, TelemetryOfADamagedLogIsAnErrorAndNoSearchRewritesIt) {
  result("quorvalent_add_drawer", R"({"content":"quarterly budget review","wing":"w","room":"r"})");
  for (int i = 0; i < 11; ++i) result("quorvalent_search", R"({"query":"budget )" + std::to_string(i) + R"("})");
  const fs::path log = store() / "telemetry.json";
  const std::string full = read_text(log);
  // Before any damage, the intact log must parse to all eleven events.
  ASSERT_EQ(telemetry_snapshot_from_text(full).value().events.size(), 11u);
  const struct {
    const char* what;
    std::string text;
    const char* error_start;
  } cases[] = {
      {"cut to 30%", full.substr(0, full.size() * 3 / 10), "EOF while parsing"},
      {"text after the log", full + "\nGARBAGE", "trailing characters at line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Truncates the file and writes the damaged text in binary, so the bytes on disk are exactly
    // c.text.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.text;
    // The server's message must equal this reader error, with the file name prefixed.
    const std::string reader_error = telemetry_snapshot_from_text(c.text).error();
    EXPECT_EQ(reader_error.rfind(c.error_start, 0), 0u) << reader_error;
    // A search comes between two reports. The second report fails the same way only if the search
    // left the damaged file as it was.
    for (const char* tool : {"quorvalent_quality_telemetry", "quorvalent_search", "quorvalent_quality_telemetry"}) {
      Answer answer = call(tool, tool == std::string_view("quorvalent_search") ? R"({"query":"budget"})" : "{}");
      EXPECT_EQ(answer.error_code, -32602) << tool;
      EXPECT_EQ(answer.error_message, "telemetry.json: " + reader_error) << tool;
    }
    EXPECT_EQ(read_text(log), c.text);
  }
  // Restoring the original bytes makes the report count eleven again, so the failures came from
  // the damage alone.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << full;
  EXPECT_EQ(*result("quorvalent_quality_telemetry", "{}").find("telemetry_events"), json::Value(11));
}

constexpr const char* kDefaultChecks =
    R"(["scripts/test","retrieval cleanroom smoke","wal verification","telemetry redaction"])";

TEST_F(QualityTools, GateConfigOfAFreshHomeIsTheDefaultsAndCreatesNothing) {
  // No tenant is stored, so the answer is the defaults: saved is false, updated_at_unix_ms is 0
  // and the thresholds are all 1.0.
  EXPECT_EQ(text("quorvalent_quality_gate_config", R"({})"),
            R"({"config":{"hit_at_1_min":1.0,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":1.0,)"
            R"("require_telemetry_redaction":true,"require_wal_valid":true,"tenant_id":null,"updated_at_unix_ms":0},)"
            R"("required_checks":)" +
                std::string(kDefaultChecks) +
                R"(,"saved":false,"scope":{"tenant_id":null},"suite":"cleanroom_smoke",)"
                R"("thresholds":{"hit_at_1_min":1.0,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":1.0}})");
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(QualityTools, GateConfigStoresATenantInFieldOrder) {
  json::Value answer = result("quorvalent_quality_gate_config", R"({"tenant_id":"b","hit_at_1_min":0.85})");
  EXPECT_EQ(*answer.find("saved"), json::Value(true));
  EXPECT_EQ(json::to_compact(*answer.find("scope")), R"({"tenant_id":"b"})");
  EXPECT_EQ(json::to_compact(*answer.find("thresholds")),
            R"({"hit_at_1_min":0.85,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":1.0})");
  const json::Value& stamp = *answer.find("config")->find("updated_at_unix_ms");
  ASSERT_TRUE(stamp.is_u64());
  // The time stamp comes from the clock, so it is checked only against a fixed lower bound and
  // then reused in the expected file text.
  EXPECT_GT(*stamp.as_u64(), 1'600'000'000'000u);
  // The stored file is pretty-printed with two-space indents, and the members appear in their
  // declared order, unlike the byte-ordered compact answers.
  EXPECT_EQ(read_text(store() / "quality_gate_config.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"configs\": [\n"
            "    {\n"
            "      \"tenant_id\": \"b\",\n"
            "      \"hit_at_1_min\": 0.85,\n"
            "      \"hit_at_k_min\": 1.0,\n"
            "      \"mean_reciprocal_rank_min\": 1.0,\n"
            "      \"require_wal_valid\": true,\n"
            "      \"require_telemetry_redaction\": true,\n"
            "      \"updated_at_unix_ms\": " +
                std::to_string(*stamp.as_u64()) +
                "\n"
                "    }\n"
                "  ]\n"
                "}");
  // A later plain read of the tenant sees what was stored.
  EXPECT_EQ(*result("quorvalent_quality_gate_config", R"({"tenant_id":"b"})").find("config"),
            *answer.find("config"));
}

TEST_F(QualityTools, GateConfigRefusesAThresholdOutOfRangeAndStoresNothing) {
  // 1.5 lies outside 0.0 to 1.0; the call fails before the store directory is created.
  Answer answer = call("quorvalent_quality_gate_config", R"({"hit_at_1_min":1.5})");
  EXPECT_EQ(answer.error_code, -32602);
  EXPECT_EQ(answer.error_message, "hit_at_1_min must be between 0.0 and 1.0");
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(QualityTools, GateConfigResetWithAThresholdAnswersWhatTheFileHolds) {
  // Stores tenant t with a lowered hit_at_k_min and with require_wal_valid off, so the reset below
  // has earlier values to drop.
  result("quorvalent_quality_gate_config", R"({"tenant_id":"t","hit_at_k_min":0.25,"require_wal_valid":false})");
  json::Value answer =
      result("quorvalent_quality_gate_config", R"({"tenant_id":"t","reset":true,"hit_at_1_min":0.5})");
  EXPECT_EQ(*answer.find("saved"), json::Value(true));
  // The reset dropped the earlier values; the threshold of this call stays.
  EXPECT_EQ(json::to_compact(*answer.find("thresholds")),
            R"({"hit_at_1_min":0.5,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":1.0})");
  EXPECT_EQ(json::to_compact(*answer.find("required_checks")), kDefaultChecks);
  EXPECT_EQ(*result("quorvalent_quality_gate_config", R"({"tenant_id":"t"})").find("config"),
            *answer.find("config"));

  // Reset alone leaves no entry, and the answer is the defaults a read sees.
  json::Value cleared = result("quorvalent_quality_gate_config", R"({"tenant_id":"t","reset":true})");
  EXPECT_EQ(*cleared.find("saved"), json::Value(true));
  // After a reset alone, the answer has the default stamp 0, and the next read reports saved as
  // false.
  EXPECT_EQ(*cleared.find("config")->find("updated_at_unix_ms"), json::Value(0));
  json::Value reread = result("quorvalent_quality_gate_config", R"({"tenant_id":"t"})");
  EXPECT_EQ(*reread.find("config"), *cleared.find("config"));
  EXPECT_EQ(*reread.find("saved"), json::Value(false));
  // The file keeps its version and an empty configs list rather than being removed.
  EXPECT_EQ(read_text(store() / "quality_gate_config.json"), "{\n  \"version\": 1,\n  \"configs\": []\n}");
}

}  // namespace
}  // namespace qv
