/*
 * Stateless helpers shared by the mesh tools for reading arguments and documents with one rule
 * each. pinned_peer loads the peer registry on every call and checks a peer in a fixed order,
 * returning the first failure as the error text.
 */
#include "mcp/mesh_tools/mesh_tool_support.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mesh/peer_rpc_queue.h"

namespace qv::mesh_tools {

json::Value ms_value(u128 ms) {
  // Values above 2^64-1 become UINT64_MAX instead of wrapping.
  return json::Value(ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms));
}

bool is_hex_of_length(std::string_view s, std::size_t n) {
  // The length is checked first, so an empty string matches only when n is 0.
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

json::Value optional_text_value(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value member_or(const json::Value& doc, std::string_view key, json::Value fallback) {
  const json::Value* v = doc.find(key);
  return v != nullptr ? *v : std::move(fallback);
}

std::optional<std::string> string_member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->str();
}

std::string string_member_or_empty(const json::Value& doc, std::string_view key) {
  return string_member(doc, key).value_or(std::string());
}

bool is_true(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  // Only a JSON boolean true passes; the text "true" or the number 1 does not.
  return v != nullptr && v->as_bool() == std::optional<bool>(true);
}

bool bool_or(const json::Value& arguments, std::string_view key, bool fallback) {
  const json::Value* v = arguments.find(key);
  // A member that is present but not a boolean also gives `fallback`.
  return v ? v->as_bool().value_or(fallback) : fallback;
}

std::optional<std::string> trimmed_text_argument(const json::Value& arguments, std::string_view key) {
  // Trimmed before the emptiness test, so "  a " gives "a" and "   " gives none.
  const auto raw = optional_string(arguments, key);
  if (!raw) return std::nullopt;
  std::string t = trimmed(*raw);
  if (t.empty()) return std::nullopt;
  return t;
}

json::Value optional_time(const std::optional<u128>& t) { return t ? mesh::unix_ms_value(*t) : json::Value(nullptr); }

Status<std::string> require_user_approved(const json::Value& arguments, std::string_view tool) {
  if (!is_true(arguments, "user_approved")) return err(std::string(tool) + " requires user_approved=true");
  return Unit{};
}

// Ranks the classes by their enumerators' numeric values, so the enum's declaration order defines
// what counts as above.
bool privacy_above(PrivacyClass c, PrivacyClass ceiling) {
  return static_cast<std::uint32_t>(c) > static_cast<std::uint32_t>(ceiling);
}

Result<mesh::MeshPeerRecord, std::string> pinned_peer(const std::filesystem::path& store_dir, const std::string& id,
                                                std::string_view id_name, std::string_view key_owner) {
  // A registry load error is passed through unchanged. The remaining checks run in order
  // (enrolled, not revoked, key present, key is 64 hex digits), and only the first failing one is
  // reported. For example, id_name "peer_device_id" gives "peer_device_id is locally revoked".
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  auto it = std::find_if(peers->peers.begin(), peers->peers.end(), [&](const mesh::MeshPeerRecord& p) { return p.id == id; });
  const std::string name(id_name);
  if (it == peers->peers.end()) return err(name + " is not enrolled locally");
  if (mesh::is_revoked(*it)) return err(name + " is locally revoked");
  if (!it->public_key) return err(name + " is missing a pinned public_key");
  if (!is_hex_of_length(*it->public_key, 64)) {
    return err(std::string(key_owner) + " public_key must be a pinned 32-byte Ed25519 hex key");
  }
  // Returns a copy of the matching record, taken from a registry loaded for this call alone.
  return *it;
}

}  // namespace qv::mesh_tools
