// The peer-RPC contracts from request execution to observability: keys as the
// tables count them, and the sibling blocks that they and the earlier stage
// contracts and the daemon-loop surfaces carry alike.

#include "mcp/documents/peer_rpc_contract_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/documents/daemon_documents.h"
#include "mcp/documents/peer_rpc_stage_contracts.h"
#include "tests/mcp/documents/document_shape.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::member;
using qv::testing::members_with_prefix;
using qv::testing::Shape;
using qv::testing::shape_of;
using qv::testing::texts_of;

TEST(PeerRpcContractDocuments, KeysAreCountedAsTheTablesState) {
  struct Case {
    const char* what;
    json::Value document;
    Shape shape;
  };
  // Each case pairs a payload with the Shape that shape_of must compute for it.
  const std::vector<Case> cases = {
      {"request-execute contract", mesh_peer_rpc_request_execute_contract_payload(), {88, 19, 45, 21, 1, 0, 2, 0}},
      {"response-open contract", mesh_peer_rpc_response_open_contract_payload(), {71, 15, 32, 19, 3, 0, 2, 0}},
      {"local-execution contract", mesh_peer_rpc_local_execution_contract_payload(), {103, 22, 57, 19, 3, 0, 2, 0}},
      {"route-plan contract", mesh_peer_rpc_route_plan_contract_payload(), {77, 14, 44, 14, 2, 0, 3, 0}},
      {"handoff contract", mesh_peer_rpc_handoff_contract_payload(), {135, 30, 61, 41, 1, 0, 2, 0}},
      {"worker contract", mesh_peer_rpc_worker_contract_payload(), {101, 16, 54, 28, 1, 0, 2, 0}},
      {"receipt-retention contract", mesh_peer_rpc_receipt_retention_contract_payload(), {72, 10, 43, 16, 1, 0, 2, 0}},
      {"observability contract", mesh_peer_rpc_observability_contract_payload(), {74, 6, 48, 17, 1, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape_of(c.document), c.shape);
    // The contract-document shape: its own resource and tool, and nothing
    // that reading it does.
    const std::string mode = *member(c.document, "mode").as_string();
    EXPECT_TRUE(mode.starts_with("local_mesh_peer_rpc_") && mode.ends_with("_contract")) << mode;
    // substr(6) drops "local_", so mode local_mesh_peer_rpc_worker_contract must be named by a
    // discovery_tool made of the fixed tool prefix and mesh_peer_rpc_worker_contract.
    EXPECT_EQ(member(c.document, "discovery_tool"), json::Value("quorvalent_" + mode.substr(6)));
    // Every member whose key starts with contract_route_ must be false; with no such members the
    // loop checks nothing.
    const json::Value routes = members_with_prefix(c.document, "contract_route_");
    for (const auto& [key, value] : *routes.as_object()) {
      EXPECT_EQ(value, json::Value(false)) << key;
    }
  }
}

// Every document that points to a sibling contract says the same of it under
// the same key, whichever of them was written where.
TEST(PeerRpcContractDocuments, SiblingBlocksAgreeWhereverTheyStand) {
  // The first twelve documents are in the same order as topics, and the daemon-loop surfaces are
  // last; the checks after the loops index by that order.
  const std::vector<std::pair<const char*, json::Value>> documents = {
      {"preflight", mesh_peer_rpc_preflight_contract_payload()},
      {"transport session", mesh_transport_session_contract_payload()},
      {"envelope", mesh_peer_rpc_envelope_contract_payload()},
      {"request envelope", mesh_peer_rpc_request_envelope_contract_payload()},
      {"request execute", mesh_peer_rpc_request_execute_contract_payload()},
      {"response open", mesh_peer_rpc_response_open_contract_payload()},
      {"local execution", mesh_peer_rpc_local_execution_contract_payload()},
      {"route plan", mesh_peer_rpc_route_plan_contract_payload()},
      {"handoff", mesh_peer_rpc_handoff_contract_payload()},
      {"worker", mesh_peer_rpc_worker_contract_payload()},
      {"receipt retention", mesh_peer_rpc_receipt_retention_contract_payload()},
      {"observability", mesh_peer_rpc_observability_contract_payload()},
      {"daemon-loop surfaces", daemon_loop_discovery_surfaces_payload()},
  };
  const std::vector<std::string> topics = {
      "peer_rpc_preflight",      "transport_session",       "peer_rpc_envelope",   "peer_rpc_request_envelope",
      "peer_rpc_request_execute", "peer_rpc_response_open", "peer_rpc_local_execution", "peer_rpc_route_plan",
      "peer_rpc_handoff",        "peer_rpc_worker",         "peer_rpc_receipt_retention", "peer_rpc_observability",
  };
  size_t compared = 0;
  // For each topic and each pair a<b, a's block for the topic is compared with whatever b holds
  // under the same keys; keys b lacks are skipped.
  for (const std::string& topic : topics) {
    for (size_t a = 0; a < documents.size(); ++a) {
      for (size_t b = a + 1; b < documents.size(); ++b) {
        // A key both documents hold is always found from the earlier one, so looking only from a
        // covers each shared key once per pair.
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
  // The lower bound stops the test from passing when no key matches at all, as a wrong prefix
  // would cause.
  EXPECT_GT(compared, 400u);
  // Each contract's own resource and tool are what the daemon-loop surfaces
  // point to.
  const json::Value& surfaces = documents.back().second;
  // topics[i] and documents[i] name the same contract for each of the twelve indices.
  for (size_t i = 0; i < topics.size(); ++i) {
    SCOPED_TRACE(topics[i]);
    EXPECT_EQ(member(surfaces, topics[i] + "_contract_resource"), member(documents[i].second, "resource"));
    EXPECT_EQ(member(surfaces, topics[i] + "_contract_tool"), member(documents[i].second, "discovery_tool"));
  }
}

TEST(PeerRpcContractDocuments, LimitsAreIntegersAndListsKeepTheirOrder) {
  json::Value route_plan = mesh_peer_rpc_route_plan_contract_payload();
  EXPECT_EQ(texts_of(member(route_plan, "route_plan_direction_values")),
            (std::vector<std::string>{"request", "response"}));
  // The clamp and the two limits below are compared as integers, so a quoted or decimal value
  // fails.
  EXPECT_EQ(member(route_plan, "route_plan_result_limit_clamped_to"), json::Value(50));
  EXPECT_EQ(member(route_plan, "route_plan_default_privacy_ceiling"), json::Value("internal"));
  // Both contracts must state the same response-open default and ceiling.
  for (const json::Value& contract :
       {mesh_peer_rpc_response_open_contract_payload(), mesh_peer_rpc_local_execution_contract_payload()}) {
    EXPECT_EQ(member(contract, "response_open_default_max_chars"), json::Value(4000));
    EXPECT_EQ(member(contract, "response_open_max_chars_ceiling"), json::Value(20000));
  }
  std::vector<std::string> verify = texts_of(member(mesh_peer_rpc_handoff_contract_payload(), "future_engine_must_verify"));
  // ASSERT ends the test on a wrong size, so front() and back() are read only from the expected
  // list.
  ASSERT_EQ(verify.size(), 11u);
  EXPECT_EQ(verify.front(), "known_non_revoked_peer");
  EXPECT_EQ(verify.back(), "remote_result_import_remains_disabled");
  // The worker and receipt-retention contracts name each other.
  json::Value worker = mesh_peer_rpc_worker_contract_payload();
  json::Value retention = mesh_peer_rpc_receipt_retention_contract_payload();
  // Each side's pointer must equal the other contract's own member, checked in both directions.
  EXPECT_EQ(member(retention, "worker_contract_tool"), member(worker, "discovery_tool"));
  EXPECT_EQ(member(worker, "retention_sweep_tool"), member(retention, "receipt_retention_sweep_tool"));
}

}  // namespace
}  // namespace qv
