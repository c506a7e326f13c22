/*
 * Returns the pairing, revoke and discovery documents as fresh constant copies. Each revocation
 * contract is built by merging two documents: the shared keys, then the contract's own keys.
 * revocation_contract moves every own key into a copy of the shared document and raises a data
 * fault on a key already present.
 */
#include "mcp/documents/pairing_documents.h"

#include <string>

#include "mcp/documents/document_builder.h"
#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

// A revocation contract: the keys all three share, then its own. The data
// keeps each set once; a key in both is a build fault.
json::Value revocation_contract(std::string_view own_keys) {
  json::Value contract = constant_document("mesh_revocation_contract_shared_keys");
  json::Object& into = *contract.as_object();
  json::Value own = constant_document(own_keys);
  // Both documents are fresh copies, so moving values out of own and adding keys to contract
  // change nothing cached.
  for (auto& [key, value] : *own.as_object()) {
    if (!into.emplace(key, std::move(value)).second) {
      data_fault("documents/" + std::string(own_keys) + ".json", "repeats the shared key " + key);
    }
  }
  return contract;
}

}  // namespace

json::Value mesh_pairing_enrollment_contract_payload() { return constant_document("mesh_pairing_enrollment_contract"); }

json::Value mesh_device_revoke_contract_payload() { return constant_document("mesh_device_revoke_contract"); }

json::Value mesh_pairing_proof_token_contract_payload() {
  return constant_document("mesh_pairing_proof_token_contract");
}

json::Value mesh_revocation_sync_contract_payload() {
  // For example, the sync contract is the thirty shared keys plus its own, 64 in all per its
  // header, so its own-keys file holds 34.
  return revocation_contract("mesh_revocation_sync_contract_own_keys");
}

json::Value mesh_revocation_manifest_contract_payload() {
  return revocation_contract("mesh_revocation_manifest_contract_own_keys");
}

json::Value mesh_revocation_import_contract_payload() {
  return revocation_contract("mesh_revocation_import_contract_own_keys");
}

json::Value mesh_pairing_manifest_discovery_surfaces_payload() {
  return constant_document("mesh_pairing_manifest_discovery_surfaces");
}

json::Value pairing_manifest_discovery_payload() { return constant_document("pairing_manifest_discovery"); }

}  // namespace qv
