#pragma once
// The peer-RPC stage contracts from request execution to observability: what
// each later stage of a peer request does and does not do, which working
// tools carry it out, and that reading the contract does none of it. Every
// builder takes no input, never fails and returns a fresh constant document
// (see document_builder.h); each is served by
// quorvalent://mesh/peer-rpc-<stage>-contract and
// quorvalent_mesh_peer_rpc_<stage>_contract.

#include "base/json.h"

namespace qv {

json::Value mesh_peer_rpc_request_execute_contract_payload();    // 88 keys
json::Value mesh_peer_rpc_response_open_contract_payload();      // 71 keys
json::Value mesh_peer_rpc_local_execution_contract_payload();    // 103 keys
json::Value mesh_peer_rpc_route_plan_contract_payload();         // 77 keys
json::Value mesh_peer_rpc_handoff_contract_payload();            // 135 keys
json::Value mesh_peer_rpc_worker_contract_payload();             // 101 keys
json::Value mesh_peer_rpc_receipt_retention_contract_payload();  // 72 keys
json::Value mesh_peer_rpc_observability_contract_payload();      // 74 keys

}  // namespace qv
