/*
 * Each builder returns a fresh copy of the constant document named by its data-file stem. The
 * contracts that the policy and the decision discovery carry come from their data files, not from
 * calls between these builders.
 */
#include "mcp/documents/import_replay_documents.h"

#include "mcp/documents/document_builder.h"

namespace qv {

json::Value remote_result_import_engine_contract_payload() {
  return constant_document("remote_result_import_engine_contract");
}

json::Value encrypted_operation_replay_apply_engine_contract_payload() {
  return constant_document("encrypted_operation_replay_apply_engine_contract");
}

json::Value import_replay_policy_decision_discovery_payload() {
  return constant_document("import_replay_policy_decision_discovery");
}

json::Value mesh_import_replay_policy_resource() { return constant_document("mesh_import_replay_policy"); }

}  // namespace qv
