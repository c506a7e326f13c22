/*
 * Plans an HTTP POST that hands an already-encrypted peer-RPC envelope to a known peer, without
 * doing any network I/O. It looks the peer up in the store's peer list, fingerprints the pinned
 * public key, and normalises the stored endpoint to an HTTP origin. It then collects every reason
 * the post cannot happen yet. A bad argument returns an error, while problems with the peer's
 * state only become blocked reasons. The response describes the peer, route, budget and policy
 * decision, and it includes the key's fingerprint but never the raw key.
 */
#include "mcp/peer_rpc_tools/route_plan.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/records/contracts.h"
#include "core/records/telemetry.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handoff.h"
#include "mesh/peer_rpc_http.h"
#include "mesh/peers.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

// A missing limit gives 5, 0 gives 1 and 100 gives 50.
std::uint64_t clamp_limit(std::optional<std::uint64_t> limit) { return std::clamp<std::uint64_t>(limit.value_or(5), 1, 50); }

// Returns the same fixed flags on every call.
Value handoff_contract_of_route_plan() {
  return json::Object{
      {"local_http_peer_rpc_handoff_implemented", true},
      {"direct_daemon_relay_implemented", false},
      {"encrypted_peer_rpc_transport_federation_implemented", false},
      {"requires_already_encrypted_envelope", true},
      {"plaintext_query_allowed", false},
      {"plaintext_result_allowed", false},
      {"copies_remote_memory_into_local_store", false},
      {"single_writer_scope", "per_device_local_store"},
      {"verbatim_evidence_required", true},
      {"raw_query_returned", false},
      {"plaintext_payload_returned", false},
      {"raw_public_key_returned", false},
      {"private_key_material_returned", false},
      {"memory_content_returned", false},
      {"retrieval_uses_llm", false},
      {"cloud_plaintext_storage", false},
  };
}

}  // namespace

Result<Value, std::string> mesh_peer_rpc_route_plan_payload(const std::filesystem::path& store_dir,
                                                            const Value& arguments) {
  auto peer_id = peer_device_id_argument(arguments);
  if (!peer_id) return err(std::move(peer_id).error());
  auto direction = direction_argument(arguments);
  if (!direction) return err(std::move(direction).error());
  // route_of supplies the path, argument key, local tool and CLI helper for the chosen direction.
  const Route& route = *route_of(*direction);
  auto expected = expectation(arguments, "expected_peer_public_key_fingerprint", Expect::Hex);
  if (!expected) return err(std::move(expected).error());
  const std::uint64_t limit = clamp_limit(optional_usize(arguments, "limit"));
  auto ceiling_text = privacy_ceiling_text(arguments);
  if (!ceiling_text) return err(std::move(ceiling_text).error());
  // Without a ceiling argument, the budget's privacy ceiling is "internal".
  auto ceiling = privacy_class_from_str(ceiling_text->value_or(std::string_view("internal")));
  if (!ceiling) return err(std::move(ceiling).error());
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());

  // If peer ids repeat, the first record with the matching id is used.
  const mesh::MeshPeerRecord* peer = nullptr;
  for (const mesh::MeshPeerRecord& p : peers->peers) {
    if (p.id == *peer_id) {
      peer = &p;
      break;
    }
  }
  const bool revoked = peer && mesh::is_revoked(*peer);
  std::optional<std::string> pinned;
  bool key_well_formed = false;
  // A well-formed key is 64 hex characters, meaning 32 bytes. The fingerprint is computed even for
  // a malformed key, so the output can report it without the raw key.
  if (peer && peer->public_key) {
    key_well_formed = is_hex_of_length(*peer->public_key, 64);
    pinned = telemetry_hash(*peer->public_key);
  }
  // With no expectation this is true. With an expectation but no pinned key it is false.
  const bool matches = !*expected || (pinned && *pinned == **expected);
  // An endpoint made only of whitespace counts as missing.
  std::optional<std::string> endpoint;  // trimmed, non-empty
  if (peer && peer->endpoint) {
    std::string t = trimmed(*peer->endpoint);
    if (!t.empty()) endpoint = std::move(t);
  }
  std::optional<std::string> origin;
  std::optional<std::string> endpoint_code;
  if (endpoint) {
    // When normalisation fails, its error text becomes a blocked reason as it stands.
    auto normal = mesh::normalize_peer_rpc_http_origin(*endpoint);
    if (normal) {
      origin = std::move(*normal);
    } else {
      endpoint_code = std::move(normal).error();
    }
  }

  // Reasons accumulate rather than stopping at the first. For example, an unknown peer yields
  // unknown_peer, peer_public_key_missing and peer_endpoint_missing. A revoked peer still has its
  // key and endpoint checked.
  json::Array reasons;
  if (!peer) reasons.push_back("unknown_peer");
  if (revoked) reasons.push_back("peer_revoked");
  if (!peer || !peer->public_key) {
    reasons.push_back("peer_public_key_missing");
  } else if (!key_well_formed) {
    reasons.push_back("peer_public_key_not_32_byte_hex_ed25519");
  }
  if (*expected && !matches) reasons.push_back("expected_peer_public_key_fingerprint_mismatch");
  if (!endpoint) {
    reasons.push_back("peer_endpoint_missing");
  } else if (endpoint_code) {
    reasons.push_back(*endpoint_code);
  }
  const bool postable = reasons.empty();
  // The URL is built whenever the origin normalised, even while other reasons block posting. A
  // revoked peer with a valid endpoint gets a url but can_post_now false.
  const Value url = origin ? Value(*origin + route.path) : Value(nullptr);

  // endpoint_hash covers the trimmed stored endpoint rather than the normalised origin.
  // endpoint_returned is true exactly when a url was built.
  return Value(json::Object{
      {"mode", "local_mesh_peer_rpc_route_plan"},
      {"direction", *direction},
      {"peer",
       json::Object{
           {"device_id", *peer_id},
           {"known_local_peer", peer != nullptr},
           {"revoked", revoked},
           {"trust_state", peer ? Value(peer->trust_state) : Value(nullptr)},
           {"label", peer ? json::optional_text(peer->label) : Value(nullptr)},
           {"pinned_public_key_fingerprint", json::optional_text(pinned)},
           {"expected_public_key_fingerprint", json::optional_text(*expected)},
           {"expected_public_key_fingerprint_matches_pinned", matches},
           {"public_key_fingerprint_algorithm", "sha256"},
           {"raw_public_key_returned", false},
       }},
      {"route",
       json::Object{
           {"method", "POST"},
           {"endpoint_origin", json::optional_text(origin)},
           {"endpoint_hash", endpoint ? Value(telemetry_hash(*endpoint)) : Value(nullptr)},
           {"endpoint_returned", !url.is_null()},
           {"path", route.path},
           {"url", url},
           {"http_scheme", "http"},
           {"http_origin_only", true},
           {"accept", "application/json"},
           {"content_type", "application/json"},
           {"approval_header", "x-quorvalent-user-approved: true"},
           {"authorization", "Bearer QUORVALENT_TOKEN or --token"},
           {"argument_key", route.argument_key},
           {"local_tool", route.local_tool},
           {"cli_helper", route.cli_helper},
           {"body_must_be_encrypted_tool_arguments", true},
           {"user_approved_false_rejected", true},
       }},
      {"request_budget",
       json::Object{{"limit", limit}, {"privacy_ceiling", std::string(as_str(*ceiling))}, {"bounded", true}}},
      {"policy_decision",
       json::Object{
           {"can_post_now", postable},
           {"blocked_reasons", std::move(reasons)},
           {"network_io_performed", false},
           {"remote_query_executed", false},
           {"remote_result_imported", false},
       }},
      {"handoff_contract", handoff_contract_of_route_plan()},
  });
}

}  // namespace qv
