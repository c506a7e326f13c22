// The stage contracts of the handshake and the envelope road, and the daemon
// discovery documents: keys as the tables count them, the frame around each
// stage's own keys, and the sibling blocks that several of them carry alike.

#include "mcp/documents/peer_rpc_stage_contracts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/documents/daemon_documents.h"
#include "tests/mcp/documents/document_shape.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::keys_with_prefix;
using qv::testing::member;
using qv::testing::members_with_prefix;
using qv::testing::Shape;
using qv::testing::shape_of;
using qv::testing::texts_of;

TEST(PeerRpcStageContracts, KeysAreCountedAsTheTablesState) {
  struct Case {
    const char* what;
    json::Value document;
    Shape shape;
  };
  // The sweep discovery is built once, and its discovery_surfaces member is checked as a case of
  // its own.
  const json::Value sweep = daemon_worker_retention_sweep_discovery_payload();
  const std::vector<Case> cases = {
      {"retention sweep discovery", sweep, {52, 9, 21, 20, 0, 0, 1, 1}},
      {"retention sweep surfaces", member(sweep, "discovery_surfaces"), {41, 9, 14, 17, 0, 0, 1, 0}},
      {"daemon-loop surfaces", daemon_loop_discovery_surfaces_payload(), {167, 46, 78, 42, 0, 0, 1, 0}},
      {"preflight contract", mesh_peer_rpc_preflight_contract_payload(), {81, 16, 45, 13, 4, 0, 3, 0}},
      {"transport-session contract", mesh_transport_session_contract_payload(), {138, 30, 73, 32, 1, 0, 2, 0}},
      {"envelope contract", mesh_peer_rpc_envelope_contract_payload(), {143, 34, 76, 30, 1, 0, 2, 0}},
      {"request-envelope contract", mesh_peer_rpc_request_envelope_contract_payload(), {77, 15, 40, 19, 1, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape_of(c.document), c.shape);
  }
}

// The frame around each stage's own keys: how many keys, how many describe the
// contract route (all false), no block pointing to the contract itself, and
// the identity that follows from the contract's topic.
TEST(PeerRpcStageContracts, StageContractsAreTheFrameAroundTheirStageKeys) {
  struct Case {
    const char* topic;
    json::Value document;
    size_t keys;
    size_t contract_route_keys;
  };
  // keys and contract_route_keys match the counts that the end-to-end test reads over the wire for
  // the same four contracts.
  const std::vector<Case> cases = {
      {"peer_rpc_preflight", mesh_peer_rpc_preflight_contract_payload(), 81, 21},
      {"transport_session", mesh_transport_session_contract_payload(), 138, 7},
      {"peer_rpc_envelope", mesh_peer_rpc_envelope_contract_payload(), 143, 20},
      {"peer_rpc_request_envelope", mesh_peer_rpc_request_envelope_contract_payload(), 77, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string topic = c.topic;
    EXPECT_EQ(c.document.as_object()->size(), c.keys);
    std::vector<std::string> routes = keys_with_prefix(c.document, "contract_route_");
    EXPECT_EQ(routes.size(), c.contract_route_keys);
    // Each key is looked up with member(), so a route key must hold false, not merely be present.
    for (const std::string& key : routes) EXPECT_EQ(member(c.document, key), json::Value(false)) << key;
    // A contract carries no block named after its own topic, so it never describes itself as a
    // sibling.
    EXPECT_TRUE(keys_with_prefix(c.document, topic + "_contract_").empty());
    std::string hyphenated = topic;
    // For example, peer_rpc_request_envelope becomes peer-rpc-request-envelope, giving a resource
    // ending in mesh/peer-rpc-request-envelope-contract.
    for (char& ch : hyphenated) ch = ch == '_' ? '-' : ch;
    EXPECT_EQ(member(c.document, "mode"), json::Value("local_mesh_" + topic + "_contract"));
    EXPECT_EQ(member(c.document, "resource"), json::Value("quorvalent://mesh/" + hyphenated + "-contract"));
    EXPECT_EQ(member(c.document, "discovery_tool"), json::Value("quorvalent_mesh_" + topic + "_contract"));
    // contract_version must be the integer 1.
    EXPECT_EQ(member(c.document, "contract_version"), json::Value(1));
  }
  // The transport-session contract has 7 contract_route_ keys, and none of them starts with
  // contract_route_returns_.
  EXPECT_TRUE(keys_with_prefix(mesh_transport_session_contract_payload(), "contract_route_returns_").empty());
}

// Where the stage contracts and the daemon-loop surfaces point to the same
// sibling contract, they say the same of it; the daemon-loop surfaces are
// data written apart from the frame, so each checks the other.
TEST(PeerRpcStageContracts, SiblingBlocksAgreeWhereverTheyStand) {
  // The four stage contracts come first, in the same order as the first four topics; the
  // daemon-loop surfaces are last.
  const std::vector<std::pair<const char*, json::Value>> documents = {
      {"preflight", mesh_peer_rpc_preflight_contract_payload()},
      {"transport session", mesh_transport_session_contract_payload()},
      {"envelope", mesh_peer_rpc_envelope_contract_payload()},
      {"request envelope", mesh_peer_rpc_request_envelope_contract_payload()},
      {"daemon-loop surfaces", daemon_loop_discovery_surfaces_payload()},
  };
  // Only the first four topics have a document in this list; the rest are siblings whose blocks
  // these documents carry.
  const std::vector<std::string> topics = {"peer_rpc_preflight",        "transport_session",
                                           "peer_rpc_envelope",         "peer_rpc_request_envelope",
                                           "peer_rpc_request_execute",  "peer_rpc_response_open",
                                           "peer_rpc_local_execution",  "peer_rpc_route_plan",
                                           "peer_rpc_handoff",          "pairing_enrollment"};
  size_t compared = 0;
  // For each topic and each pair a<b, a's block for the topic is compared key by key with b's
  // members; keys b lacks are skipped.
  for (const std::string& topic : topics) {
    for (size_t a = 0; a < documents.size(); ++a) {
      for (size_t b = a + 1; b < documents.size(); ++b) {
        const json::Value block = members_with_prefix(documents[a].second, topic + "_contract_");
        for (const auto& [key, value] : *block.as_object()) {
          const json::Value* other = documents[b].second.find(key);
          if (other == nullptr) continue;
          ++compared;
          EXPECT_EQ(*other, value) << key << " in " << documents[a].first << " and " << documents[b].first;
        }
      }
    }
  }
  // The lower bound stops the test from passing when no key matches, as a wrong prefix would
  // cause.
  EXPECT_GT(compared, 150u);
  // The full blocks are the daemon-loop groups of the same contracts, and
  // name each stage contract's own resource and tool.
  const json::Value& surfaces = documents.back().second;
  // documents[1] is the transport-session contract, which carries the full sibling blocks.
  const json::Value& transport = documents[1].second;
  for (const char* topic : {"peer_rpc_preflight", "peer_rpc_envelope", "peer_rpc_request_envelope",
                            "peer_rpc_request_execute", "peer_rpc_response_open", "peer_rpc_handoff"}) {
    SCOPED_TRACE(topic);
    const std::string prefix = std::string(topic) + "_contract_";
    // The blocks are compared whole, so the transport session and the surfaces must have the same
    // key set under each prefix, not just equal shared keys.
    EXPECT_EQ(members_with_prefix(transport, prefix), members_with_prefix(surfaces, prefix));
  }
  // Only i below 4 has a document here, matching the first four topics.
  for (size_t i = 0; i < 4; ++i) {
    const std::string prefix = topics[i] + "_contract_";
    EXPECT_EQ(member(surfaces, prefix + "resource"), member(documents[i].second, "resource"));
    EXPECT_EQ(member(surfaces, prefix + "tool"), member(documents[i].second, "discovery_tool"));
  }
}

TEST(PeerRpcStageContracts, TheFullRequestExecuteBlockIsTheSameInTheThreeThatCarryIt) {
  // The transport-session block is the reference; the envelope and request-envelope blocks must
  // equal it whole.
  const json::Value block =
      members_with_prefix(mesh_transport_session_contract_payload(), "peer_rpc_request_execute_contract_");
  EXPECT_EQ(block.as_object()->size(), 13u);
  EXPECT_EQ(members_with_prefix(mesh_peer_rpc_envelope_contract_payload(), "peer_rpc_request_execute_contract_"),
            block);
  EXPECT_EQ(
      members_with_prefix(mesh_peer_rpc_request_envelope_contract_payload(), "peer_rpc_request_execute_contract_"),
      block);
}

TEST(PeerRpcStageContracts, ListsAndLimitsKeepTheirOrderAndKind) {
  json::Value preflight = mesh_peer_rpc_preflight_contract_payload();
  // texts_of yields a vector, so the intents are compared in this exact order.
  EXPECT_EQ(texts_of(member(preflight, "preflight_allowed_intents")),
            (std::vector<std::string>{"query_without_copy", "revocation_sync", "operation_replay"}));
  // The challenge bounds and result ceiling are compared as integers, so a quoted value fails.
  EXPECT_EQ(member(preflight, "preflight_challenge_min_chars"), json::Value(16));
  EXPECT_EQ(member(preflight, "preflight_challenge_max_chars"), json::Value(4096));
  EXPECT_EQ(member(preflight, "preflight_result_limit_ceiling"), json::Value(50));
  // The steps of one sweep pass must appear in exactly this order.
  EXPECT_EQ(texts_of(member(daemon_worker_retention_sweep_discovery_payload(), "same_pass_order")),
            (std::vector<std::string>{"dispatch_ready_encrypted_handoffs", "sweep_local_receipt_metadata_when_enabled",
                                      "return_metadata_only_scheduler_after"}));
  // The file name is pinned as a bare name with no folder.
  EXPECT_EQ(member(mesh_transport_session_contract_payload(), "session_state_file_name"),
            json::Value("mesh_transport_sessions.json"));
}

}  // namespace
}  // namespace qv
