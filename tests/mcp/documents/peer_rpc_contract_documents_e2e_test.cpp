// End-to-end tests of the peer-RPC contracts from request execution to
// observability through the real quorvalent-mcp.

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

// The third value of each entry matches the key counts checked below, such as 71 for response-open
// and 135 for handoff.
const std::vector<Served> kServed = {
    {"quorvalent_mesh_peer_rpc_request_execute_contract", "quorvalent://mesh/peer-rpc-request-execute-contract", 88},
    {"quorvalent_mesh_peer_rpc_response_open_contract", "quorvalent://mesh/peer-rpc-response-open-contract", 71},
    {"quorvalent_mesh_peer_rpc_local_execution_contract", "quorvalent://mesh/peer-rpc-local-execution-contract", 103},
    {"quorvalent_mesh_peer_rpc_route_plan_contract", "quorvalent://mesh/peer-rpc-route-plan-contract", 77},
    {"quorvalent_mesh_peer_rpc_handoff_contract", "quorvalent://mesh/peer-rpc-handoff-contract", 135},
    {"quorvalent_mesh_peer_rpc_worker_contract", "quorvalent://mesh/peer-rpc-worker-contract", 101},
    {"quorvalent_mesh_peer_rpc_receipt_retention_contract", "quorvalent://mesh/peer-rpc-receipt-retention-contract",
     72},
    {"quorvalent_mesh_peer_rpc_observability_contract", "quorvalent://mesh/peer-rpc-observability-contract", 74},
};

// Each test starts a session with its home folder under a fresh temporary directory.
class PeerRpcContractDocuments : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  TempDir temp_;
};

TEST_F(PeerRpcContractDocuments, ToolAndResourceServeOneValueWhateverTheArguments) {
  McpSession session(env());
  // The comparison itself is done by expect_served_alike; this test only supplies the session and
  // the table.
  qv::testing::expect_served_alike(session, kServed);
}

TEST_F(PeerRpcContractDocuments, TheResponseOpenCeilingIsAnInteger) {
  McpSession session(env());
  const std::string pretty = resource_text(session, "quorvalent://mesh/peer-rpc-response-open-contract");
  // The pretty form indents by two spaces; the first member line pins both the layout and the
  // first key.
  EXPECT_TRUE(pretty.starts_with("{\n  \"cli_helper_available\": false,")) << pretty.substr(0, 60);
  // The newline before the member and the comma and newline after it show that 20000 is written
  // bare, not quoted, and that the member is not the last one.
  EXPECT_NE(pretty.find("\n  \"response_open_max_chars_ceiling\": 20000,\n"), std::string::npos);
  json::Value contract = parse(pretty);
  EXPECT_EQ(keys_of(contract), 71u);
  // The parsed member must be an unsigned integer, not a float or a string.
  EXPECT_TRUE(contract.find("response_open_max_chars_ceiling")->is_u64());
  EXPECT_EQ(*contract.find("response_open_max_chars_ceiling"), json::Value(20000));
}

TEST_F(PeerRpcContractDocuments, TheHandoffContractHasItsKeysWhateverTheArguments) {
  McpSession session(env());
  // Arguments are passed that a real handoff might use, yet the answer is still the fixed 135-key
  // document.
  const std::string text =
      tool_text(session, "quorvalent_mesh_peer_rpc_handoff_contract", R"({"peer_device_id":"x","user_approved":true})");
  EXPECT_EQ(keys_of(parse(text)), 135u);
  // Compact text: the first and last members pin both ends of the key order.
  EXPECT_TRUE(text.starts_with(R"({"cli_helper_available":false,)"));
  EXPECT_TRUE(text.ends_with(R"("worker_run_stores_peer_bearer_token":false})"));
}

TEST_F(PeerRpcContractDocuments, CoreProfileRefusesTheToolsButStillReadsTheResources) {
  Environment core = env();
  // The core profile is set by environment for this session only.
  core["QUORVALENT_MCP_TOOL_PROFILE"] = "core";
  McpSession session(core);
  qv::testing::expect_core_profile_reads_only(session, kServed);
}

}  // namespace
}  // namespace qv
