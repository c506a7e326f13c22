#pragma once
// The first step of the peer-RPC handshake: the initiator's signed preflight
// naming the peer, the intent and the budget of a future query. Writes
// nothing.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_preflight. Requires an enrolled, unrevoked peer
// with a pinned key and the signing key the local identity advertises.
// Malformed arguments fail with one text each, checked in a fixed order.
Result<json::Value, std::string> mesh_peer_rpc_preflight_payload(const std::filesystem::path& store_dir,
                                                                const json::Value& arguments);

}  // namespace qv
