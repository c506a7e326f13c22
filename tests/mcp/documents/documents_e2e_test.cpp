// End-to-end tests of the constant documents: the real quorvalent-mcp serves
// each one as a resource (pretty text) and, in the full profile, as a tool
// (compact text), both from one value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// On a parse failure this records a non-fatal failure with the raw text and returns a default
// `json::Value`, so the test continues and reports its later mismatches too.
json::Value parse(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(*parsed) : json::Value();
}

// Each test starts its own server whose QUORVALENT_HOME is a "home" directory inside this
// fixture's temporary directory.
class Documents : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }

  // The whole answer line of a tools/call of `tool` without arguments.
  std::string call(McpSession& session, const std::string& tool) {
    // The tool name is pasted into the JSON text as it is, so it must hold no quote or backslash;
    // every call uses id 1, which the core-profile test matches in the exact error line.
    return session.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"("}})");
  }

  // The text of a tool result, or "" with a failure.
  std::string tool_text(McpSession& session, const std::string& tool) {
    // A reply that has no "result" or no "content" (for example an error reply) fails here instead
    // of crashing on the lookups below.
    json::Value line = parse(call(session, tool));
    const json::Value* result = line.find("result");
    if (result == nullptr || result->find("content") == nullptr) {
      ADD_FAILURE() << tool << " answered " << json::to_compact(line);
      return "";
    }
    // Only the first content item's text is read; any later items are ignored.
    return *(*result->find("content")->as_array())[0].find("text")->as_string();
  }

  // The text of resources/read of `uri`, or "" with a failure.
  std::string resource_text(McpSession& session, const std::string& uri) {
    // Resource reads use id 2, so their replies can be told apart from tool calls in failure
    // output.
    json::Value line = parse(
        session.request(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":")" + uri + R"("}})"));
    const json::Value* result = line.find("result");
    if (result == nullptr) {
      ADD_FAILURE() << uri << " answered " << json::to_compact(line);
      return "";
    }
    const json::Value& item = (*result->find("contents")->as_array())[0];
    // Each resource read must report the JSON media type, checked on every read.
    EXPECT_EQ(*item.find("mimeType"), json::Value("application/json"));
    return *item.find("text")->as_string();
  }

  TempDir temp_;
};

// One served document: `keys` is its count of top-level members.
struct Served {
  const char* tool;
  const char* uri;
  size_t keys;
  size_t pretty_bytes;   // 0: no size is fixed
  size_t compact_bytes;  // 0: no size is fixed
};

// Byte sizes are fixed only for the four enterprise contracts with 25 keys; for identity access,
// pretty 5028 minus compact 4376 leaves 652 bytes of line breaks and indentation.
const std::vector<Served> kServed = {
    {"quorvalent_model_vendor_adapter_contract", "quorvalent://agent-memory/model-vendor-adapter-contract", 37, 0, 0},
    {"quorvalent_benchmark_current_gates", "quorvalent://benchmarks/current-gates", 16, 0, 0},
    {"quorvalent_benchmark_judged_qa_contract", "quorvalent://benchmarks/judged-qa-contract", 35, 0, 0},
    {"quorvalent_production_smoke_contract", "quorvalent://production/smoke-contract", 18, 0, 0},
    {"quorvalent_enterprise_identity_access_contract", "quorvalent://production/enterprise-identity-access-contract",
     25, 5028, 4376},
    {"quorvalent_enterprise_audit_retention_contract", "quorvalent://production/enterprise-audit-retention-contract",
     25, 5183, 4531},
    {"quorvalent_enterprise_observability_slo_contract",
     "quorvalent://production/enterprise-observability-slo-contract", 25, 5121, 4463},
    {"quorvalent_enterprise_incident_change_contract", "quorvalent://production/enterprise-incident-change-contract",
     25, 5233, 4577},
    {"quorvalent_enterprise_operations_contract", "quorvalent://production/enterprise-operations-contract", 39, 0, 0},
    {"quorvalent_enterprise_readiness_contract", "quorvalent://production/enterprise-readiness-contract", 45, 0, 0},
    {"quorvalent_production_readiness", "quorvalent://production/readiness", 54, 0, 0},
    {"quorvalent_omni_modal_discovery", "quorvalent://omni-modal/discovery", 29, 0, 0},
    {"quorvalent_omni_modal_extraction_readiness", "quorvalent://omni-modal/extraction-readiness", 16, 0, 0},
};

// The tool text must already be canonical compact JSON, since reparsing and reserialising it gives
// the same bytes, and the resource must be the pretty form of that same value.
TEST_F(Documents, ToolAndResourceServeOneValueCompactAndPretty) {
  McpSession session(env());
  for (const Served& served : kServed) {
    SCOPED_TRACE(served.tool);
    std::string compact = tool_text(session, served.tool);
    std::string pretty = resource_text(session, served.uri);
    json::Value value = parse(compact);
    EXPECT_EQ(compact, json::to_compact(value));
    EXPECT_EQ(pretty, json::to_pretty(value));
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.as_object()->size(), served.keys);
    if (served.pretty_bytes != 0) {
      EXPECT_EQ(pretty.size(), served.pretty_bytes);
    }
    if (served.compact_bytes != 0) {
      EXPECT_EQ(compact.size(), served.compact_bytes);
    }
    // A second call answers the same bytes.
    EXPECT_EQ(tool_text(session, served.tool), compact);
  }
}

// The pretty form puts each key on its own line with a two-space indent and ends with "}" and no
// line feed after it.
TEST_F(Documents, JudgedQaContractReadsPrettyFromItsFirstKeyWithoutAFinalLineFeed) {
  McpSession session(env());
  std::string pretty = resource_text(session, "quorvalent://benchmarks/judged-qa-contract");
  EXPECT_TRUE(pretty.starts_with("{\n  \"aggregate_reports_under\": \"diligence/generated/\",")) << pretty.substr(0, 80);
  EXPECT_TRUE(pretty.ends_with("\"trace_export_cli_flag\": \"quorvalent eval-longmemeval --trace-out\"\n}"));
}

// The standalone documents are compared as parsed values, so the check holds whatever their
// spacing.
TEST_F(Documents, ProductionReadinessCarriesTheEnterpriseContractsItServesAlone) {
  McpSession session(env());
  json::Value readiness = parse(tool_text(session, "quorvalent_production_readiness"));
  EXPECT_EQ(readiness.as_object()->size(), 54u);
  EXPECT_EQ(*readiness.find("readiness_phase"), json::Value("private_beta_foundation_not_general_availability"));
  EXPECT_EQ(*readiness.find("enterprise_audit_retention_contract"),
            parse(tool_text(session, "quorvalent_enterprise_audit_retention_contract")));
  EXPECT_EQ(*readiness.find("enterprise_readiness_contract"),
            parse(tool_text(session, "quorvalent_enterprise_readiness_contract")));
  EXPECT_EQ(*readiness.find("production_smoke_contract"),
            parse(tool_text(session, "quorvalent_production_smoke_contract")));
}

// The whole error line is compared byte for byte, including code -32601, id 1 from `call`, and the
// key order error, id, jsonrpc.
TEST_F(Documents, CoreProfileRefusesTheToolButStillReadsTheResource) {
  Environment core = env();
  core["QUORVALENT_MCP_TOOL_PROFILE"] = "core";
  McpSession session(core);
  EXPECT_EQ(call(session, "quorvalent_production_readiness"),
            R"({"error":{"code":-32601,"message":"tool is not available in the selected MCP tool profile"},)"
            R"("id":1,"jsonrpc":"2.0"})");
  // The profile limits only tools/call; resources/read still answers and names the tool it would
  // serve.
  json::Value readiness = parse(resource_text(session, "quorvalent://production/readiness"));
  EXPECT_EQ(*readiness.find("tool"), json::Value("quorvalent_production_readiness"));
}

// Integer fields print with no decimal point and decimal fields keep ".0", so both delta blocks
// must match this text exactly.
TEST_F(Documents, CurrentGatesKeepIntegersAndDecimalsApartAndHaveNoResourceKey) {
  McpSession session(env());
  std::string text = tool_text(session, "quorvalent_benchmark_current_gates");
  const std::string delta = R"("comparison_delta":{"hit_at_1":0.0,"hits_at_1":0,"hits_at_5":0,"mrr":0.0,"recall_at_5":0.0})";
  size_t count = 0;
  // Each search restarts one byte past the last match, so every occurrence of the block is counted
  // once.
  for (size_t at = text.find(delta); at != std::string::npos; at = text.find(delta, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  json::Value gates = parse(text);
  // The first per-type row shows hits_at_1 29 of evaluated 30, and hit_at_1 is that ratio written
  // to ten decimals.
  const json::Value& longmemeval = *gates.find("quality_gates")->find("longmemeval500_hybrid");
  EXPECT_EQ(json::to_compact((*longmemeval.find("per_type")->as_array())[0]),
            R"({"evaluated":30,"gate_passed":true,"hit_at_1":0.9666666667,"hits_at_1":29,"question_type":"abstention"})");
  // A whole-valued decimal still prints as "1.0", not "1".
  EXPECT_EQ(json::to_compact(*longmemeval.find("recall_at_5")), "1.0");
  EXPECT_EQ(gates.find("resource"), nullptr);
}

}  // namespace
}  // namespace qv
