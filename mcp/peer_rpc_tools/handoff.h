#pragma once
// What the handoff steps of a sealed envelope share (the route plan that
// gates it, the enqueue and the dispatch pass) with the outbox views: the
// two routes an envelope takes to its peer, what a step reads from a route
// plan, and the outbox summary.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "mesh/peer_rpc_queue.h"

namespace qv::mesh_tools {

// Where an envelope of one direction goes on its peer, and how.
struct Route {
  const char* path;
  const char* argument_key;
  const char* local_tool;
  const char* cli_helper;
  const char* envelope_kind;
};

inline constexpr Route kRequestRoute{"/mesh/peer-rpc/request", "peer_rpc_request_envelope",
                                     "quorvalent_mesh_peer_rpc_request_execute",
                                     "quorvalent mesh-peer-rpc-post-request",
                                     "quorvalent_mesh_peer_rpc_request_envelope"};
inline constexpr Route kResponseRoute{"/mesh/peer-rpc/response", "peer_rpc_response_envelope",
                                      "quorvalent_mesh_peer_rpc_response_open",
                                      "quorvalent mesh-peer-rpc-post-response",
                                      "quorvalent_mesh_peer_rpc_response_envelope"};

// The route of "request" or "response"; null for anything else.
const Route* route_of(std::string_view direction);

// The required `direction`, trimmed; else "direction must be request or
// response".
Result<std::string, std::string> direction_argument(const json::Value& arguments);

// The arguments of the route plan a handoff of this envelope asks for.
json::Value route_plan_arguments(std::string_view peer, std::string_view direction, std::string_view fingerprint,
                                 std::uint64_t limit, std::string_view ceiling);

// A route plan's blocked reasons (null when missing).
json::Value blocked_reasons_of(const json::Value& plan);

// Whether a route plan allows posting now.
bool can_post_now(const json::Value& plan);

// The texts a handoff keeps of a plan's route; fails when one is missing.
struct PlanRoute {
  std::string path, url, local_tool, cli_helper;
};
Result<PlanRoute, std::string> route_texts(const json::Value& plan);

// The privacy ceiling text of an envelope ("internal" unless a string),
// checked against the class names.
Result<std::string, std::string> envelope_privacy_ceiling(const json::Value& envelope);

// The `outbox` member of the status document for the list as just saved,
// taken at a fresh time as a status call after the save would.
json::Value outbox_summary(const mesh::MeshPeerRpcOutboxSnapshot& saved);

}  // namespace qv::mesh_tools
