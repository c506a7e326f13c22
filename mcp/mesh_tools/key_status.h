#pragma once
// The live key-custody status of this device: where its signing key is held,
// whether the key files exist and are private to their owner, what reading
// the identity just created or migrated, what the host offers for secure key
// storage, and whether the local key still signs and verifies. Fingerprints
// and hashes only; never a key, a raw public key or a signature.

#include <filesystem>

#include "base/json.h"

namespace qv {

// quorvalent_mesh_key_status and quorvalent://mesh/key-custody. Reads the key
// files before and after the identity read (which may create the signing key
// file, rewrite the identity file or move a legacy seed out of it), probes
// the local key by signing and verifying a fixed payload, and looks for a
// secret-service tool on PATH. Writes nothing itself; never fails.
json::Value mesh_key_status_payload(const std::filesystem::path& store_dir);

}  // namespace qv
