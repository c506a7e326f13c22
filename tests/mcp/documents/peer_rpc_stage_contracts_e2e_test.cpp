// End-to-end tests of the handshake and envelope stage contracts and the
// worker retention-sweep discovery through the real quorvalent-mcp.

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

// The null tool marks an entry served only as a resource; the third value of each entry matches
// the key counts checked below.
const std::vector<Served> kServed = {
    {nullptr, "quorvalent://mesh/worker-retention-sweep", 52},
    {"quorvalent_mesh_peer_rpc_preflight_contract", "quorvalent://mesh/peer-rpc-preflight-contract", 81},
    {"quorvalent_mesh_transport_session_contract", "quorvalent://mesh/transport-session-contract", 138},
    {"quorvalent_mesh_peer_rpc_envelope_contract", "quorvalent://mesh/peer-rpc-envelope-contract", 143},
    {"quorvalent_mesh_peer_rpc_request_envelope_contract", "quorvalent://mesh/peer-rpc-request-envelope-contract", 77},
};

// The members whose keys begin with `prefix`.
json::Object with_prefix(const json::Value& document, std::string_view prefix) {
  json::Object out;
  for (const auto& [key, value] : *document.as_object()) {
    // Wrapping the key in a string_view lets starts_with test the prefix in place, and only
    // matching members are copied.
    if (std::string_view(key).starts_with(prefix)) out.emplace(key, value);
  }
  return out;
}

class PeerRpcStageContracts : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  TempDir temp_;
};

TEST_F(PeerRpcStageContracts, ToolAndResourceServeOneValueWhateverTheArguments) {
  McpSession session(env());
  qv::testing::expect_served_alike(session, kServed);
}

TEST_F(PeerRpcStageContracts, TheRetentionSweepDiscoveryIsAResourceOnly) {
  McpSession session(env());
  const std::string pretty = resource_text(session, "quorvalent://mesh/worker-retention-sweep");
  // The pretty form's first and last member lines pin both ends of the key order and the two-space
  // layout.
  EXPECT_TRUE(pretty.starts_with("{\n  \"backend_paths_returned\": false,")) << pretty.substr(0, 60);
  EXPECT_TRUE(pretty.ends_with("\n  \"worker_tool\": \"quorvalent_mesh_peer_rpc_worker_run_once\"\n}"));
  // 52 matches the count in kServed for this resource.
  EXPECT_EQ(keys_of(parse(pretty)), 52u);
}

TEST_F(PeerRpcStageContracts, StageContractsHaveTheirKeysAndRouteFlagsAndOneRequestExecuteBlock) {
  McpSession session(env());
  struct Case {
    const char* tool;
    size_t keys;
    size_t contract_route_keys;
  };
  const std::vector<Case> cases = {
      {"quorvalent_mesh_peer_rpc_preflight_contract", 81, 21},
      {"quorvalent_mesh_transport_session_contract", 138, 7},
      {"quorvalent_mesh_peer_rpc_envelope_contract", 143, 20},
      {"quorvalent_mesh_peer_rpc_request_envelope_contract", 77, 19},
  };
  // Only non-empty blocks are kept, so the vector's size counts the contracts that carry one.
  std::vector<json::Object> request_execute_blocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    json::Value contract = parse(tool_text(session, c.tool));
    EXPECT_EQ(keys_of(contract), c.keys);
    json::Object routes = with_prefix(contract, "contract_route_");
    EXPECT_EQ(routes.size(), c.contract_route_keys);
    // Every contract_route_ member must be false, whatever its count.
    for (const auto& [key, value] : routes) EXPECT_EQ(value, json::Value(false)) << key;
    json::Object block = with_prefix(contract, "peer_rpc_request_execute_contract_");
    if (!block.empty()) request_execute_blocks.push_back(std::move(block));
  }
  // Three of the four contracts carry the block; ASSERT ends the test otherwise, so [1] and [2]
  // are read only when three exist.
  ASSERT_EQ(request_execute_blocks.size(), 3u);
  EXPECT_EQ(request_execute_blocks[0].size(), 13u);
  // The block is compared whole against the first, so every carrier holds the same 13 keys and
  // values.
  EXPECT_EQ(request_execute_blocks[1], request_execute_blocks[0]);
  EXPECT_EQ(request_execute_blocks[2], request_execute_blocks[0]);
}

TEST_F(PeerRpcStageContracts, CoreProfileRefusesTheToolsButStillReadsTheResources) {
  Environment core = env();
  // The core profile is set by environment for this session only.
  core["QUORVALENT_MCP_TOOL_PROFILE"] = "core";
  McpSession session(core);
  qv::testing::expect_core_profile_reads_only(session, kServed);
}

}  // namespace
}  // namespace qv
