#pragma once
// The pairing documents: the approval boundaries of enrolment, device revoke,
// pairing proofs and tokens, and the carriage of revocations between devices,
// and the discovery of the pairing surfaces. Every builder takes no input,
// never fails and returns a fresh constant document (see
// document_builder.h).

#include "base/json.h"

namespace qv {

// Served by quorvalent://mesh/pairing-enrollment-contract and
// quorvalent_mesh_pairing_enrollment_contract (97 keys).
json::Value mesh_pairing_enrollment_contract_payload();

// Served by quorvalent://mesh/device-revoke-contract and
// quorvalent_mesh_device_revoke_contract (63 keys).
json::Value mesh_device_revoke_contract_payload();

// Served by quorvalent://mesh/pairing-proof-token-contract and
// quorvalent_mesh_pairing_proof_token_contract (91 keys).
json::Value mesh_pairing_proof_token_contract_payload();

// The revocation contracts, each the thirty keys that all three share and its
// own: served by quorvalent://mesh/revocation-{sync,manifest,import}-contract
// and quorvalent_mesh_revocation_{sync,manifest,import}_contract (64, 75 and
// 70 keys).
json::Value mesh_revocation_sync_contract_payload();
json::Value mesh_revocation_manifest_contract_payload();
json::Value mesh_revocation_import_contract_payload();

// The pairing-manifest surfaces block (139 keys); carried under
// `discovery_surfaces` by the pairing-manifest discovery and by the pairing
// manifest.
json::Value mesh_pairing_manifest_discovery_surfaces_payload();

// The pairing-manifest discovery (88 keys), the surfaces block included; the
// status documents carry it under `pairing_manifest`.
json::Value pairing_manifest_discovery_payload();

}  // namespace qv
