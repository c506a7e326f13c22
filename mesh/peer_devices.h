#pragma once
// The peer devices this device knows of: the active peers of the registry
// and the peers named in QUORVALENT_MESH_PEERS, merged without duplicate ids.
// Reads only; never fails.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/host/environment.h"

namespace qv::mesh {

// The id and the endpoint-configured flag of one configured entry (trimmed,
// not empty), `index` counting from 0 among the non-empty entries:
//   "id=endpoint"  -> id (trimmed, not empty), endpoint not blank
//   "...://..."    -> "configured-peer-<index+1>", true
//   anything else  -> the entry itself, false
std::pair<std::string, bool> configured_peer_id_and_endpoint(std::string_view entry, std::size_t index);

// The enrolled peers (public views of the active ones, registry order), then
// the configured ones; an entry whose non-empty id was already seen is
// dropped.
std::vector<json::Value> mesh_peer_devices(const std::filesystem::path& store_dir,
                                           const Environment& env = Environment::process());

}  // namespace qv::mesh
