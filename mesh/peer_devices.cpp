/*
 * Lists peer devices as JSON for callers. Non-revoked peers from the store's peer records come
 * first, then placeholder entries parsed from QUORVALENT_MESH_PEERS. A failed load of the store's
 * peers adds nothing. The list is then deduplicated by id, with the first entry kept.
 */
#include "mesh/peer_devices.h"

#include <set>

#include "base/unicode.h"
#include "mesh/key_text.h"
#include "mesh/peers.h"

namespace qv::mesh {

std::pair<std::string, bool> configured_peer_id_and_endpoint(std::string_view entry, std::size_t index) {
  if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
    const std::string_view id = trim_white_space(entry.substr(0, eq));
    if (!id.empty()) return {std::string(id), !trim_white_space(entry.substr(eq + 1)).empty()};
  }
  if (entry.find("://") != std::string_view::npos) {
    return {"configured-peer-" + std::to_string(index + 1), true};
  }
  return {std::string(entry), false};
}

namespace {

json::Value configured_entry(std::string id, bool endpoint_configured) {
  return json::Object{
      {"available", false},
      {"can_query_without_copy", false},
      {"can_receive_sync_bundle", false},
      {"endpoint_configured", endpoint_configured},
      {"id", std::move(id)},
      {"label", nullptr},
      {"local", false},
      {"public_key_configured", false},
      {"source", "environment"},
      {"status", "configured_not_connected"},
      {"trust_state", "configured"},
  };
}

}  // namespace

std::vector<json::Value> mesh_peer_devices(const std::filesystem::path& store_dir, const Environment& env) {
  std::vector<json::Value> candidates;
  if (auto loaded = load_mesh_peers(store_dir)) {
    for (const MeshPeerRecord& peer : loaded->peers) {
      if (!is_revoked(peer)) candidates.push_back(mesh_peer_public_payload(peer));
    }
  }
  if (auto configured = env_non_empty("QUORVALENT_MESH_PEERS", env)) {
    std::string_view rest = *configured;
    std::size_t index = 0;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = trim_white_space(rest.substr(0, comma));
      if (!entry.empty()) {
        auto [id, endpoint] = configured_peer_id_and_endpoint(entry, index++);
        candidates.push_back(configured_entry(std::move(id), endpoint));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::vector<json::Value> kept;
  std::set<std::string> seen;
  for (json::Value& entry : candidates) {
    const json::Value* id = entry.find("id");
    if (id != nullptr && id->is_string() && !id->as_string()->empty()) {
      // A later duplicate id is dropped, so a store peer wins over a configured entry with the
      // same id. Entries without a non-empty string id are always kept.
      if (!seen.insert(*id->as_string()).second) continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace qv::mesh
