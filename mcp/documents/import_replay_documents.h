#pragma once
// The import and replay documents: the contracts a future engine for importing
// a peer's results or replaying a peer's encrypted operations must meet, the
// policy an agent reads first, and the discovery of where each part of the
// decision is read. Nothing imports or replays today. Every builder takes no
// input, never fails and returns a fresh constant document (see
// document_builder.h).

#include "base/json.h"

namespace qv {

// Served by quorvalent://mesh/remote-result-import-contract and
// quorvalent_mesh_remote_result_import_contract (34 keys); carried under
// `import_engine_contract` by the decision discovery and the policy.
json::Value remote_result_import_engine_contract_payload();

// Served by quorvalent://mesh/operation-replay-apply-contract and
// quorvalent_mesh_operation_replay_apply_contract (36 keys); carried under
// `apply_engine_contract` by the decision discovery and the policy.
json::Value encrypted_operation_replay_apply_engine_contract_payload();

// Served by quorvalent://mesh/import-replay-decision and
// quorvalent_mesh_import_replay_decision (33 keys); the status documents
// carry it under `import_replay_policy_decision`.
json::Value import_replay_policy_decision_discovery_payload();

// Served by quorvalent://mesh/import-replay-policy and
// quorvalent_mesh_import_replay_policy (15 keys).
json::Value mesh_import_replay_policy_resource();

}  // namespace qv
