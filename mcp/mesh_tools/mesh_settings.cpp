/*
 * Reads the mesh settings afresh from environment variables and the peer registry. The daemon
 * endpoint comes from a two-variable fallback chain. Peer counts come from the registry and from
 * QUORVALENT_MESH_PEERS, and the enabled and relay switches from their own variables.
 * configured_peer_count and configured are derived only after the raw counts and the switch are
 * read.
 */
#include "mcp/mesh_tools/mesh_settings.h"

#include <optional>
#include <string_view>

#include "base/unicode.h"
#include "mesh/key_text.h"
#include "mesh/peers.h"

namespace qv {

namespace {

std::optional<std::string> utf8_value(const std::string& name, const Environment& env) {
  std::optional<std::string> value = env.get(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Counts comma-separated entries that are not blank after trimming. For example, "a, ,b," walks
// "a" (1), " " (skipped), "b" (2), then the empty tail, and returns 2.
std::uint64_t count_non_blank_entries(std::string_view list) {
  std::uint64_t count = 0;
  for (;;) {
    const size_t comma = list.find(',');
    if (!trim_white_space(list.substr(0, comma)).empty()) ++count;
    if (comma == std::string_view::npos) return count;
    list.remove_prefix(comma + 1);
  }
}

// An exact match after ASCII lower-casing, so "Yes" and "TRUE" enable while "2" or "y" do not.
bool enables(const std::string& value) {
  const std::string lowered = to_lower_ascii(value);
  for (std::string_view yes : {"1", "on", "yes", "true", "enabled"}) {
    if (lowered == yes) return true;
  }
  return false;
}

}  // namespace

std::string mesh_daemon_endpoint(const Environment& env) {
  if (auto daemon = utf8_value("QUORVALENT_DAEMON_ADDR", env)) return *daemon;
  if (auto http = utf8_value("QUORVALENT_HTTP_ADDR", env)) return *http;
  return "127.0.0.1:38443";
}

MeshSettings read_mesh_settings(const std::filesystem::path& store_dir, const Environment& env) {
  MeshSettings settings;
  settings.daemon_endpoint = mesh_daemon_endpoint(env);
  std::tie(settings.enrolled_peer_count, settings.revoked_peer_count) = mesh::mesh_peer_counts(store_dir);
  if (auto peers = mesh::env_non_empty("QUORVALENT_MESH_PEERS", env)) {
    settings.env_peer_count = count_non_blank_entries(*peers);
  }
  if (auto enabled = mesh::env_non_empty("QUORVALENT_MESH_ENABLED", env)) settings.enabled = enables(*enabled);
  // The two sources are simply added, for example 2 env entries plus 1 enrolled peer gives 3. A
  // device listed in both is counted twice.
  settings.configured_peer_count = settings.env_peer_count + settings.enrolled_peer_count;
  settings.configured = settings.enabled || settings.configured_peer_count > 0;
  settings.relay_configured = mesh::env_non_empty("QUORVALENT_MESH_RELAY_URL", env).has_value();
  return settings;
}

}  // namespace qv
