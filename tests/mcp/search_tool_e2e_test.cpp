// End-to-end tests of quorvalent_search and the learning policy tools: the
// real quorvalent-mcp on a temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// What one tools/call answered: the structured result, or the error.
struct Answer {
  // For a success, holds the structuredContent member of the tools/call result.
  json::Value result;  // null for an error
  int64_t error_code = 0;
  std::string error_message;

  bool ok() const { return error_code == 0; }
};

class SearchTool : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", home().string()}}; }
  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path store() const { return home() / "store"; }

  // The session is passed in rather than owned by the fixture, so one test can stop a server and
  // start another on the same home. next_id_ keeps rising across both sessions.
  Answer call(McpSession& session, std::string_view tool, std::string_view arguments) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id_) +
                             R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + std::string(arguments) + "}}";
    const std::string answer_line = session.request(line);
    auto parsed = json::parse(answer_line);
    EXPECT_TRUE(parsed.ok()) << answer_line;
    Answer answer;
    if (!parsed.ok()) {
      answer.error_code = -1;
      return answer;
    }
    if (const json::Value* error = parsed->find("error")) {
      answer.error_code = *error->find("code")->as_i64();
      answer.error_message = *error->find("message")->as_string();
      return answer;
    }
    answer.result = *parsed->find("result")->find("structuredContent");
    return answer;
  }

  TempDir temp_;
  int next_id_ = 0;
};

// The policy a fresh home reports, with keys in byte order.
const std::string kDefaultPolicyDocument =
    R"({"accepted_feedback_events":["retrieved","used","ignored","helped","harmful","corrected","contradicted","stale","archived"],)"
    R"("automatic_proposals":false,"enabled":true,"mode":"local_deterministic",)"
    R"("supported_modes":["local_deterministic","manual_review","paused","shadow","rank"],)"
    R"("writes_require_explicit_tool_call":true})";

TEST_F(SearchTool, LearningPolicyStatusOnAFreshHomeIsTheDefaultAndWritesNothing) {
  McpSession session(env());
  Answer status = call(session, "quorvalent_learning_policy_status", "{}");
  ASSERT_TRUE(status.ok()) << status.error_message;
  EXPECT_EQ(json::to_compact(status.result), kDefaultPolicyDocument);
  // Reading the status does not create the policy file.
  EXPECT_FALSE(std::filesystem::exists(store() / "learning_policy.json"));
}

TEST_F(SearchTool, LearningPolicyControlPersistsAcrossARestart) {
  {
    McpSession session(env());
    Answer control = call(session, "quorvalent_learning_policy_control", R"({"action":"pause","mode":"shadow"})");
    ASSERT_TRUE(control.ok()) << control.error_message;
    EXPECT_EQ(*control.result.find("enabled"), json::Value(false));
    EXPECT_EQ(*control.result.find("mode"), json::Value("shadow"));
    // Mode names are matched exactly: "RANK" is refused although "rank" is supported. The refusal
    // leaves the stored mode unchanged, as the status after the restart shows.
    Answer refused = call(session, "quorvalent_learning_policy_control", R"({"mode":"RANK"})");
    EXPECT_EQ(refused.error_code, -32602);
    EXPECT_EQ(refused.error_message, "unsupported learning policy mode: RANK");
  }
  McpSession session(env());
  Answer status = call(session, "quorvalent_learning_policy_status", "{}");
  ASSERT_TRUE(status.ok()) << status.error_message;
  // Pause and shadow survive the restart, so the control call wrote them to the store.
  EXPECT_EQ(*status.result.find("enabled"), json::Value(false));
  EXPECT_EQ(*status.result.find("mode"), json::Value("shadow"));
}

}  // namespace
}  // namespace qv
