// End-to-end tests of the import and replay documents through the real
// quorvalent-mcp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/documents/document_calls.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::keys_of;
using qv::testing::McpSession;
using qv::testing::parse;
using qv::testing::resource_text;
using qv::testing::Served;
using qv::testing::TempDir;
using qv::testing::tool_text;

// Key counts match the top-level counts in the shape table: 33 for the decision discovery, 34 and
// 36 for the engine contracts, and 15 for the policy.
const std::vector<Served> kServed = {
    {"quorvalent_mesh_import_replay_decision", "quorvalent://mesh/import-replay-decision", 33},
    {"quorvalent_mesh_remote_result_import_contract", "quorvalent://mesh/remote-result-import-contract", 34},
    {"quorvalent_mesh_operation_replay_apply_contract", "quorvalent://mesh/operation-replay-apply-contract", 36},
    {"quorvalent_mesh_import_replay_policy", "quorvalent://mesh/import-replay-policy", 15},
};

class ImportReplayDocuments : public ::testing::Test {
 protected:
  // Each test's server runs with QUORVALENT_HOME set to a "home" directory inside the fixture's
  // temporary directory.
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  TempDir temp_;
};

TEST_F(ImportReplayDocuments, ToolAndResourceServeOneValueWhateverTheArguments) {
  McpSession session(env());
  qv::testing::expect_served_alike(session, kServed);
}

// The standalone contract tools and the embedded members must be equal as parsed values, not only
// of the same shape.
TEST_F(ImportReplayDocuments, TheDecisionCarriesBothEngineContractsWhole) {
  McpSession session(env());
  json::Value decision = parse(tool_text(session, "quorvalent_mesh_import_replay_decision"));
  EXPECT_EQ(keys_of(decision), 33u);
  EXPECT_EQ(*decision.find("import_engine_contract"),
            parse(tool_text(session, "quorvalent_mesh_remote_result_import_contract")));
  EXPECT_EQ(*decision.find("apply_engine_contract"),
            parse(tool_text(session, "quorvalent_mesh_operation_replay_apply_contract")));
  // The pretty text begins with apply_engine_contract and ends with the "tool" member, with no
  // line feed after the closing brace.
  const std::string pretty = resource_text(session, "quorvalent://mesh/import-replay-decision");
  EXPECT_TRUE(pretty.starts_with("{\n  \"apply_engine_contract\": {")) << pretty.substr(0, 60);
  EXPECT_TRUE(pretty.ends_with("\n  \"tool\": \"quorvalent_mesh_import_replay_decision\"\n}"));
}

// Unknown keys and a string user_approved in the arguments still yield the full 15-key policy,
// with remote import still at its hard stop.
TEST_F(ImportReplayDocuments, ThePolicyIgnoresJunkArgumentsAndCarriesTheImportContract) {
  McpSession session(env());
  json::Value policy = parse(
      tool_text(session, "quorvalent_mesh_import_replay_policy", R"({"junk":true,"user_approved":"yes","n":[1,2]})"));
  EXPECT_EQ(keys_of(policy), 15u);
  EXPECT_EQ(*policy.find("remote_result_import")->find("hard_stop"),
            json::Value("remote_result_import_not_implemented"));
  EXPECT_EQ(*policy.find("remote_result_import")->find("import_engine_contract"),
            parse(tool_text(session, "quorvalent_mesh_remote_result_import_contract")));
  EXPECT_EQ(*policy.find("encrypted_operation_replay")->find("apply_engine_contract"),
            parse(tool_text(session, "quorvalent_mesh_operation_replay_apply_contract")));
}

// The same environment with only the tool profile changed to "core".
TEST_F(ImportReplayDocuments, CoreProfileRefusesTheToolsButStillReadsTheResources) {
  Environment core = env();
  core["QUORVALENT_MCP_TOOL_PROFILE"] = "core";
  McpSession session(core);
  qv::testing::expect_core_profile_reads_only(session, kServed);
}

}  // namespace
}  // namespace qv
