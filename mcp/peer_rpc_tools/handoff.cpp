/*
 * Holds what the envelope handoff steps share: choosing one of two fixed routes by direction,
 * building the arguments of the route plan that gates a handoff, and reading that plan's policy
 * decision and route texts. The plan readers tolerate missing members. Blocked reasons fall back
 * to null, and posting is refused unless the plan explicitly says true.
 */
#include "mcp/peer_rpc_tools/handoff.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "core/records/contracts.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"

namespace qv::mesh_tools {

namespace {

using json::Value;

}  // namespace

const Route* route_of(std::string_view direction) {
  if (direction == "request") return &kRequestRoute;
  if (direction == "response") return &kResponseRoute;
  return nullptr;
}

Result<std::string, std::string> direction_argument(const Value& arguments) {
  auto raw = required_string(arguments, "direction");
  if (!raw) return err(std::move(raw).error());
  std::string direction = trimmed(*raw);
  // Only the trimmed texts request and response pass, so route_of on the returned direction never
  // gives null.
  if (!route_of(direction)) return err(std::string("direction must be request or response"));
  return direction;
}

Value route_plan_arguments(std::string_view peer, std::string_view direction, std::string_view fingerprint,
                           std::uint64_t limit, std::string_view ceiling) {
  return json::Object{{"peer_device_id", peer},
                      {"direction", direction},
                      {"expected_peer_public_key_fingerprint", fingerprint},
                      {"limit", limit},
                      {"privacy_ceiling", ceiling}};
}

Value blocked_reasons_of(const Value& plan) {
  const Value* decision = plan.find("policy_decision");
  const Value* reasons = decision ? decision->find("blocked_reasons") : nullptr;
  return reasons ? *reasons : Value(nullptr);
}

bool can_post_now(const Value& plan) {
  const Value* decision = plan.find("policy_decision");
  const Value* can = decision ? decision->find("can_post_now") : nullptr;
  // A missing decision, a missing flag and a non-boolean value all count as false; only a literal
  // true allows posting.
  return can && can->as_bool() == std::optional<bool>(true);
}

Result<PlanRoute, std::string> route_texts(const Value& plan) {
  // A plan without route is read against this empty value instead of dereferencing null, so each
  // key then goes through required_string as if absent.
  static const Value kNone;
  const Value* route = plan.find("route");
  const Value& r = route ? *route : kNone;
  PlanRoute out;
  for (auto [key, into] : {std::pair{"path", &out.path}, std::pair{"url", &out.url},
                           std::pair{"local_tool", &out.local_tool}, std::pair{"cli_helper", &out.cli_helper}}) {
    auto text = required_string(r, key);
    if (!text) return err(std::move(text).error());
    *into = std::string(*text);
  }
  return out;
}

Result<std::string, std::string> envelope_privacy_ceiling(const Value& envelope) {
  const auto text = optional_string(envelope, "privacy_ceiling");
  // The parse only validates; the text returned is the envelope's own, or internal when absent.
  std::string ceiling = text ? std::string(*text) : std::string("internal");
  if (auto parsed = privacy_class_from_str(ceiling); !parsed) return err(std::move(parsed).error());
  return ceiling;
}

Value outbox_summary(const mesh::MeshPeerRpcOutboxSnapshot& saved) {
  return mesh::mesh_peer_rpc_outbox_summary(saved.entries, unix_ms_now());
}

}  // namespace qv::mesh_tools
