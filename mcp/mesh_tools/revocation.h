#pragma once
// Revocations carried between devices of one user: this device's revoked
// peers exported as a hashed and signed manifest, and a manifest of another
// device applied to the peers this device has pinned under the same keys.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_revocation_manifest: one entry per revoked peer (peer
// order), their hash, and an Ed25519 signature over the revocation text when
// the local signing key is the identity's own key (else `signature` null).
// Reads only (the identity read may create the key files); a registry that
// cannot be loaded exports no revocations. Never fails.
json::Value mesh_revocation_manifest_payload(const std::filesystem::path& store_dir);

// quorvalent_mesh_revocation_import: checks approval, the manifest's hash,
// the expectations verified out of band and, when one is given or required,
// the signature under the key pinned for the manifest's source device; then
// revokes every listed peer that is known here under the fingerprint the
// entry names (reason "imported_revocation_manifest") and skips the rest.
// A manifest holds 4096 entries of any size, or more that average 320 bytes
// of canonical JSON. Every refusal writes nothing, and one for the arguments
// alone comes before the identity read and the lock, so it creates nothing
// either; the registry is rewritten, under the store lock, only when a peer
// was newly revoked.
Result<json::Value, std::string> mesh_revocation_import_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments);

}  // namespace qv
