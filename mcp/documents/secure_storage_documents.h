#pragma once
// The secure-storage documents: where the device signing key could be kept,
// and how it may one day move out of the bootstrap key file. All but the
// host capabilities are constant; the host capabilities look for a
// secret-service tool on PATH at every build (see core/host/secret_tool.h),
// and every document that carries them runs that lookup once per build.
// Nothing is cached; no builder fails.

#include "base/json.h"

namespace qv {

// The live host capabilities (22 keys): the fixed facts of the build target
// and three entries that follow the secret-tool lookup. Served by no resource
// or tool of its own.
json::Value secure_storage_host_capabilities_payload();

// The same for a given lookup outcome; reads nothing.
json::Value secure_storage_host_capabilities_for(bool secret_tool_found);

// The backend selection contract (16 keys, constant). Served by no resource
// or tool of its own.
json::Value secure_storage_backend_selection_contract_payload();

// Served by quorvalent://mesh/secure-storage-backend-contract and
// quorvalent_mesh_secure_storage_backend_contract (55 keys); runs the lookup
// once for `host_capability_probe`.
json::Value secure_storage_backend_contract_payload();

// Served by quorvalent://mesh/secure-storage-migration-contract and
// quorvalent_mesh_secure_storage_migration_contract (72 keys); runs the
// lookup once for `host_capability_probe`.
json::Value secure_storage_migration_contract_payload();

// Served by quorvalent://mesh/secure-storage-readiness and
// quorvalent_mesh_secure_storage_readiness (53 keys); the status documents
// carry it under `secure_storage_readiness`. Its one lookup runs inside the
// migration contract that it carries; it has no top-level
// `host_capability_probe`.
json::Value secure_storage_readiness_discovery_payload();

}  // namespace qv
