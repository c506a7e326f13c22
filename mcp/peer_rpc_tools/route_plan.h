#pragma once
// The route plan that gates every handoff of a sealed envelope to its peer:
// where it would be posted and whether it may be now.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_mesh_peer_rpc_route_plan. Read-only; everything about the peer
// (unknown, revoked, key, fingerprint, endpoint) is a blocked reason, only
// malformed arguments and an unreadable peer file are errors.
Result<json::Value, std::string> mesh_peer_rpc_route_plan_payload(const std::filesystem::path& store_dir,
                                                                 const json::Value& arguments);

}  // namespace qv
