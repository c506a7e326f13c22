// End-to-end tests of the evidence chain: quorvalent_context_pack, then its
// pack handed by the client to quorvalent_model_vendor_context_adapter and
// quorvalent_memory_answer_finalize, through the real quorvalent-mcp on a
// fresh temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/records/telemetry.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::McpSession;
using qv::testing::TempDir;

// The ending the adapter's user message must have when the pack holds no evidence.
const std::string kNoEvidenceEnding =
    "No evidence envelopes were returned. Use the insufficient-evidence response.";

// The outcome of one tools/call; error_code stays 0 on success and is set to -1 when the reply is
// not JSON.
struct Answer {
  json::Value result;  // null for an error
  int64_t error_code = 0;
  std::string error_message;
};

class ContextTools : public ::testing::Test {
 protected:
  // temp_ is declared before session_, so it is built first and home() is valid here; the one
  // server process lives for the whole test, so drawers and telemetry carry over from call to
  // call.
  ContextTools() : session_(std::make_unique<McpSession>(qv::testing::Environment{{"QUORVALENT_HOME", home().string()}})) {}

  fs::path home() const { return temp_.path() / "home"; }
  // The server keeps its store, and so telemetry.json, under the home given to it.
  fs::path telemetry_file() const { return home() / "store" / "telemetry.json"; }

  // The request is built as text, with ids counting up from 1 for each call; the tool name is
  // inserted unescaped, so it must not contain quotes.
  Answer call(std::string_view tool, const json::Value& arguments) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id_) +
                             R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + json::to_compact(arguments) + "}}";
    auto parsed = json::parse(session_->request(line));
    Answer answer;
    if (!parsed.ok()) {
      ADD_FAILURE() << "answer is not JSON";
      answer.error_code = -1;
      return answer;
    }
    if (const json::Value* error = parsed->find("error")) {
      answer.error_code = *error->find("code")->as_i64();
      answer.error_message = *error->find("message")->as_string();
      return answer;
    }
    // A successful call's structured result; the finder chain assumes the server always returns
    // structuredContent on success.
    answer.result = *parsed->find("result")->find("structuredContent");
    return answer;
  }

  json::Value result(std::string_view tool, const json::Value& arguments) {
    Answer answer = call(tool, arguments);
    EXPECT_EQ(answer.error_code, 0) << tool << ": " << answer.error_message;
    return answer.result;
  }

  std::string error(std::string_view tool, const json::Value& arguments) {
    Answer answer = call(tool, arguments);
    // -32602 is the JSON-RPC invalid-params code, which every rejection in these tests is expected
    // to carry.
    EXPECT_EQ(answer.error_code, -32602) << tool;
    return answer.error_message;
  }

  std::size_t telemetry_event_count() const {
    auto parsed = json::parse(qv::testing::read_text(telemetry_file()));
    // Gives 0 when the log text does not parse or has no events member, as when no call has logged
    // anything yet.
    if (!parsed.ok() || parsed->find("events") == nullptr) return 0;
    return parsed->find("events")->as_array()->size();
  }

  // Three drawers of 3000 characters that share the word "lantern".
  void add_three_long_drawers() {
    // Each drawer starts "lantern " plus its tag, is padded with " kept" and cut to exactly 3000
    // characters.
    for (const char* tag : {"alpha", "bravo", "delta"}) {
      std::string content = "lantern ";
      content += tag;
      while (content.size() < 3000) content += " kept";
      content.resize(3000);
      result("quorvalent_add_drawer", json::Object{{"content", content}, {"wing", "w"}, {"room", "r"}});
    }
  }

  json::Value lantern_pack() {
    // max_chars 4000 against three 3000-character drawers gives one whole hit and one cut to 1000.
    return result("quorvalent_context_pack", json::Object{{"query", "lantern"}, {"max_chars", 4000}});
  }

  static json::Value adapter_arguments(const json::Value& pack) {
    // A budget of 0 is expected to come back as 1, and the padded prompt is expected to be hashed
    // after trimming.
    return json::Object{{"context_pack", pack},
                        {"vendor_profile", "anthropic_messages"},
                        {"latency_budget_ms", 0},
                        {"agent_memory_prompt", "  Be brief.  "}};
  }

  static json::Value finalizer_arguments(const json::Value& pack) {
    return json::Object{{"context_pack", pack},
                        {"question", "Which lantern did I keep?"},
                        {"generated_answer", "The alpha lantern."},
                        {"latency_budget_ms", 500}};
  }

  // Flipping one contract flag is enough for both the adapter and the finalizer to refuse the
  // pack.
  static json::Value tampered(json::Value pack) {
    pack["privacy_contract"]["local_first"] = false;
    return pack;
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
  int next_id_ = 0;
};

TEST_F(ContextTools, PackWithoutQueryFailsAndLogsNothing) {
  EXPECT_EQ(error("quorvalent_context_pack", json::Object{}), "quorvalent_context_pack requires query");
  // A failure before any successful call leaves no log file at all.
  EXPECT_FALSE(fs::exists(telemetry_file()));

  // Nor does a failure after a logged call add an event.
  result("quorvalent_context_pack", json::Object{{"query", "anything"}});
  ASSERT_EQ(telemetry_event_count(), 1u);
  EXPECT_EQ(error("quorvalent_context_pack", json::Object{{"query", 7}}), "quorvalent_context_pack requires query");
  EXPECT_EQ(error("quorvalent_context_pack", json::Object{{"query", "x"}, {"privacy_ceiling", "Secret"}}),
            "unknown privacy class: Secret");
  EXPECT_EQ(telemetry_event_count(), 1u);
}

TEST_F(ContextTools, PackCutsTheSecondHitAtTheBudgetAndStampsTheDevice) {
  add_three_long_drawers();
  const json::Value pack = lantern_pack();

  std::vector<json::Value> chars, truncated, devices;
  for (const json::Value& envelope : *pack.find("evidence")->as_array()) {
    chars.push_back(*envelope.find("content_chars"));
    truncated.push_back(*envelope.find("truncated"));
    devices.push_back(*envelope.find("source_device_id"));
    // The content is ASCII, so its byte size equals its character count.
    EXPECT_EQ(*envelope.find("content_chars"),
              json::Value(envelope.find("content")->as_string()->size()));  // ASCII: one byte a character
  }
  EXPECT_EQ(chars, (std::vector<json::Value>{3000, 1000}));
  EXPECT_EQ(truncated, (std::vector<json::Value>{false, true}));
  EXPECT_EQ(*pack.find("budget")->find("used_chars"), json::Value(4000));
  EXPECT_EQ(*pack.find("evidence_count"), json::Value(2));

  // The real server makes its own device identity, so only the qvdev_ prefix can be checked, and
  // each envelope must carry that same id.
  const json::Value* device_id = pack.find("local_device")->find("id");
  ASSERT_TRUE(device_id != nullptr && device_id->is_string());
  EXPECT_EQ(device_id->as_string()->starts_with("qvdev_"), true);
  EXPECT_EQ(devices, (std::vector<json::Value>{*device_id, *device_id}));
  // A pack call creates the device identity file in the store.
  EXPECT_TRUE(fs::exists(home() / "store" / "device_identity.json"));
  EXPECT_EQ(telemetry_event_count(), 1u);
}

TEST_F(ContextTools, AdapterRendersThePackForAnthropicMessages) {
  add_three_long_drawers();
  const json::Value pack = lantern_pack();
  const json::Value doc = result("quorvalent_model_vendor_context_adapter", adapter_arguments(pack));

  // A latency budget of 0 is raised to 1.
  EXPECT_EQ(*doc.find("latency_budget_ms"), json::Value(1));
  EXPECT_EQ(*doc.find("vendor_profile"), json::Value("anthropic_messages"));
  const json::Value& payload = *doc.find("adapter_payload");
  EXPECT_EQ(*payload.find("type"), json::Value("anthropic_messages"));
  const std::string& system = *payload.find("system")->as_string();
  const std::string ending = "\n\nQuorvalent product agent-memory policy:\nBe brief.";
  ASSERT_GE(system.size(), ending.size());
  EXPECT_EQ(system.substr(system.size() - ending.size()), ending);
  EXPECT_EQ(payload.find("messages")->as_array()->size(), 1u);

  const json::Value& invariant = *doc.find("model_vendor_invariant");
  EXPECT_EQ(*invariant.find("agent_memory_prompt_hash"), json::Value(telemetry_hash("Be brief.")));
  // The pack is hashed in canonical compact form, so member order in the JSON text does not change
  // the hash.
  EXPECT_EQ(*invariant.find("context_pack_hash"), json::Value(telemetry_hash(json::to_canonical_compact(pack))));
  EXPECT_EQ(*invariant.find("evidence_envelope_count"), json::Value(2));
  EXPECT_EQ(*invariant.find("truncation_states"), json::Value(json::Array{false, true}));

  // The adapter reports the bare validation message; the finalizer adds its own prefix to the same
  // message, as the next test shows.
  EXPECT_EQ(error("quorvalent_model_vendor_context_adapter", adapter_arguments(tampered(pack))),
            "context_pack privacy_contract.local_first must be true");
}

TEST_F(ContextTools, FinalizerAcceptsThePackAndRefusesATamperedOne) {
  add_three_long_drawers();
  const json::Value pack = lantern_pack();
  const json::Value doc = result("quorvalent_memory_answer_finalize", finalizer_arguments(pack));
  EXPECT_EQ(*doc.find("schema"), json::Value("quorvalent_memory_answer_finalizer_v1"));
  EXPECT_EQ(*doc.find("privacy_contract")->find("question_returned"), json::Value(false));
  EXPECT_EQ(*doc.find("finalization_contract")->find("evidence_envelope_count"), json::Value(2));
  // The question text must not be echoed anywhere in the result.
  EXPECT_EQ(json::to_compact(doc).find("Which lantern"), std::string::npos);

  EXPECT_EQ(error("quorvalent_memory_answer_finalize", finalizer_arguments(tampered(pack))),
            "answer finalizer rejected context_pack: context_pack privacy_contract.local_first must be true");
  // Neither tool logs anything; only the pack did.
  EXPECT_EQ(telemetry_event_count(), 1u);
}

TEST_F(ContextTools, EmptyHomePackAsksForTheInsufficientEvidenceResponse) {
  // A fresh home has no drawers, so the pack is empty but still valid input for the adapter.
  const json::Value pack = result("quorvalent_context_pack", json::Object{{"query", "lantern"}});
  EXPECT_EQ(*pack.find("evidence_count"), json::Value(0));
  const json::Value doc = result("quorvalent_model_vendor_context_adapter", adapter_arguments(pack));
  const std::string& user =
      *doc.find("adapter_payload")->find("messages")->as_array()->at(0).find("content")->as_string();
  ASSERT_GE(user.size(), kNoEvidenceEnding.size());
  EXPECT_EQ(user.substr(user.size() - kNoEvidenceEnding.size()), kNoEvidenceEnding);
  EXPECT_EQ(*doc.find("adapter_output_contract")->find("empty_evidence_abstention_required"), json::Value(true));
}

}  // namespace
}  // namespace qv
