/*
 * Each of the eight peer-RPC contract builders returns a fresh copy of the cached constant
 * document named by its data-file stem. None takes input or reads the store, and the caller may
 * change the copy it gets. A contract that carries another gets it from its data file, not from a
 * call here.
 */
#include "mcp/documents/peer_rpc_contract_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value mesh_peer_rpc_request_execute_contract_payload() {
  return constant_document("mesh_peer_rpc_request_execute_contract");
}

json::Value mesh_peer_rpc_response_open_contract_payload() {
  return constant_document("mesh_peer_rpc_response_open_contract");
}

json::Value mesh_peer_rpc_local_execution_contract_payload() {
  return constant_document("mesh_peer_rpc_local_execution_contract");
}

json::Value mesh_peer_rpc_route_plan_contract_payload() { return constant_document("mesh_peer_rpc_route_plan_contract"); }

json::Value mesh_peer_rpc_handoff_contract_payload() { return constant_document("mesh_peer_rpc_handoff_contract"); }

json::Value mesh_peer_rpc_worker_contract_payload() { return constant_document("mesh_peer_rpc_worker_contract"); }

json::Value mesh_peer_rpc_receipt_retention_contract_payload() {
  return constant_document("mesh_peer_rpc_receipt_retention_contract");
}

json::Value mesh_peer_rpc_observability_contract_payload() {
  return constant_document("mesh_peer_rpc_observability_contract");
}

}  // namespace qv
