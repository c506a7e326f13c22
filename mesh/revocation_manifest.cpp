#include "mesh/revocation_manifest.h"

#include <cstddef>
#include <optional>
#include <string>

#include "base/digest.h"

namespace qv::mesh {

namespace {

json::Value optional_hash(const std::optional<std::string>& text) {
  return text ? json::Value(sha256_hex(*text)) : json::Value(nullptr);
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\n');
  out.append(name);
  out.push_back('=');
  out.append(value);
}

}  // namespace

json::Value mesh_peer_revocation_manifest_entry(const MeshPeerRecord& peer) {
  return json::Object{
      {"approved_by_hash", optional_hash(peer.approved_by)},
      {"device_id", peer.id},
      {"local_memory_deleted", false},
      {"public_key_fingerprint", optional_hash(peer.public_key)},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"raw_approved_by_returned", false},
      {"raw_public_key_returned", false},
      {"raw_revoke_reason_returned", false},
      {"remote_access_allowed", false},
      {"remote_memory_deleted", false},
      {"revoke_reason_hash", optional_hash(peer.revoke_reason)},
      {"revoked_at_unix_ms",
       peer.revoked_at_unix_ms ? peer_time_value(*peer.revoked_at_unix_ms) : json::Value(nullptr)},
      {"trust_state", peer.trust_state},
      {"updated_at_unix_ms", peer_time_value(peer.updated_at_unix_ms)},
  };
}

std::string mesh_revocation_manifest_hash(const json::Array& values) {
  // The canonical writer renders every value a parser can deliver, so the
  // fallback hash of "[]" has no case to cover here. The array's text is
  // written entry by entry, the same bytes as the whole array's, so that a
  // long manifest is not copied to be hashed.
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text.push_back(',');
    text += json::to_canonical_compact(values[i]);
  }
  text.push_back(']');
  return sha256_hex(text);
}

std::string mesh_revocation_signature_payload(std::string_view source_device_id,
                                              std::string_view source_public_key_fingerprint,
                                              std::string_view manifest_hash) {
  std::string out = kRevocationTag;
  append_line(out, "source_device_id", source_device_id);
  append_line(out, "source_public_key_fingerprint", source_public_key_fingerprint);
  append_line(out, "manifest_hash", manifest_hash);
  return out;
}

}  // namespace qv::mesh
