#pragma once
// The enqueue of an already-encrypted envelope into the peer-RPC outbox,
// behind a route plan that allows posting it.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_outbox_enqueue. Requires user_approved=true;
// appends one "queued" entry unless the same envelope is already queued and
// live (then the duplicate result, nothing written).
Result<json::Value, std::string> mesh_peer_rpc_outbox_enqueue_payload(const std::filesystem::path& store_dir,
                                                                     const json::Value& arguments);

}  // namespace qv
