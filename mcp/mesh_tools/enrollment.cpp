/*
 * Edits the mesh peer registry for the enroll and revoke tools. Both check their arguments first,
 * then take the store lock, load the registry snapshot, change one peer found by find_peer, and
 * save the whole snapshot. Each answers with the saved peer's public form and fixed policy flags.
 * Enrolment also checks user approval, the local device's own id and an optional key fingerprint
 * before locking; revocation refuses early when no registry file exists.
 */
#include "mcp/mesh_tools/enrollment.h"

#include <optional>

#include "base/clock.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "core/store/store_lock.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peers.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

// The trimmed device_id; absent, not a string or blank fail.
Result<std::string, std::string> device_id_argument(const Value& arguments) {
  auto raw = required_string(arguments, "device_id");
  if (!raw) return err(std::move(raw).error());
  // Surrounding white space is removed before the emptiness check, so "  " is rejected and " dev1
  // " is used as "dev1".
  std::string id(trim_white_space(*raw));
  if (id.empty()) return err(std::string("device_id must not be empty"));
  return id;
}

// A string whose trimmed text is not empty; anything else is absent.
std::optional<std::string> optional_text(const Value& arguments, std::string_view key) {
  auto raw = optional_string(arguments, key);
  if (!raw) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first record of `id` in peer order, or nullptr.
mesh::MeshPeerRecord* find_peer(mesh::MeshPeersSnapshot& snapshot, const std::string& id) {
  // Linear scan; if the registry holds one id twice, only the first record is changed.
  for (mesh::MeshPeerRecord& peer : snapshot.peers) {
    if (peer.id == id) return &peer;
  }
  return nullptr;
}

}  // namespace

Result<Value, std::string> mesh_device_enroll_payload(const std::filesystem::path& store_dir,
                                                     const Value& arguments) {
  auto id = device_id_argument(arguments);
  if (!id) return err(std::move(id).error());
  // Approval is checked after the id, so a missing id is reported first, and before the identity
  // is read or the registry locked.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_device_enroll"); !approved) {
    return err(std::move(approved).error());
  }
  const Value identity = mesh::device_identity_payload(store_dir);
  // An identity without a string id cannot match, so enrolment goes ahead.
  if (const Value* local = identity.find("id"); local != nullptr && local->is_string() && *local->as_string() == *id) {
    return err(std::string("cannot enroll the local device as its own peer"));
  }
  // One timestamp is used for both times set below, so a new peer has enrolled_at equal to
  // updated_at.
  const u128 now = unix_ms_now();
  const std::optional<std::string> label = optional_text(arguments, "label");
  const std::optional<std::string> endpoint = optional_text(arguments, "endpoint");
  std::optional<std::string> public_key = optional_text(arguments, "public_key");
  if (public_key) {
    // A pinned key must be one key with one text: every later check hashes
    // the stored text.
    auto canonical = mesh::canonical_public_key_hex(*public_key, "public_key");
    if (!canonical) return err(std::move(canonical).error());
    public_key = std::move(*canonical);
  }
  std::optional<std::string> expected;
  if (auto given = optional_text(arguments, "expected_public_key_fingerprint")) {
    // Lower-cased first; the 32-byte hex check, the comparison and the echoed value all use the
    // lowered text.
    expected = to_lower_ascii(*given);
    if (!hex_decode(*expected, 32)) {
      return err(std::string("expected_public_key_fingerprint must be a 64-character SHA-256 hex string"));
    }
    // The format is checked before the key's presence, so a malformed fingerprint is reported even
    // without public_key.
    if (!public_key) return err(std::string("expected_public_key_fingerprint requires public_key"));
    if (sha256_hex(*public_key) != *expected) {
      return err(std::string("public_key fingerprint does not match expected_public_key_fingerprint"));
    }
  }
  // Hashed from the canonical text now held in public_key, the same text the check above hashed.
  const std::optional<std::string> supplied = public_key ? std::optional(sha256_hex(*public_key)) : std::nullopt;
  const std::optional<std::string> approved_by = optional_text(arguments, "approved_by");

  // The registry is loaded only after the lock is taken, and the lock stays in scope until return,
  // so the load, change and save all happen while it is held.
  auto lock = lock_store(store_dir);
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peers(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  mesh::MeshPeersSnapshot snapshot = std::move(*loaded);
  mesh::MeshPeerRecord* existing = find_peer(snapshot, *id);
  const bool updated_existing = existing != nullptr;
  // A new peer is appended with its enrolment time; an existing one keeps its original
  // enrolled_at_unix_ms.
  if (existing == nullptr) {
    snapshot.peers.emplace_back();
    existing = &snapshot.peers.back();
    existing->id = *id;
    existing->enrolled_at_unix_ms = now;
  }
  // Each field is overwritten from this call: an omitted label, endpoint, key or approver clears
  // the old value, and a revoked peer goes back to enrolled with its revocation time and reason
  // cleared.
  existing->label = label;
  existing->endpoint = endpoint;
  existing->public_key = public_key;
  existing->trust_state = mesh::kTrustEnrolled;
  existing->updated_at_unix_ms = now;
  existing->revoked_at_unix_ms.reset();
  existing->approved_by = approved_by;
  existing->revoke_reason.reset();
  // Copied before the snapshot is moved into the save, because existing points into
  // snapshot.peers.
  const mesh::MeshPeerRecord saved = *existing;
  if (auto st = mesh::save_mesh_peers(store_dir, std::move(snapshot)); !st) return err(std::move(st).error());

  // verified is true only when an expected fingerprint was given, since a mismatch already
  // returned an error above.
  return Value(json::Object{
      {"copy_policy", "query_without_copy_then_explicit_import"},
      {"encrypted_peer_rpc_required_before_query", true},
      {"enrolled", true},
      {"federated_query_without_copy_implemented", false},
      {"pairing_verification", json::Object{
                                   {"expected_public_key_fingerprint", json::optional_text(expected)},
                                   {"fingerprint_algorithm", "sha256"},
                                   {"raw_public_key_returned", false},
                                   {"supplied_public_key_fingerprint", json::optional_text(supplied)},
                                   {"verification_required_before_encrypted_peer_rpc", true},
                                   {"verified", expected.has_value()},
                               }},
      {"peer", mesh::mesh_peer_public_payload(saved)},
      {"remote_memory_copied", false},
      {"remote_writes_enabled", false},
      {"updated_existing", updated_existing},
      {"user_approval_recorded", true},
  });
}

Result<Value, std::string> mesh_device_revoke_payload(const std::filesystem::path& store_dir,
                                                     const Value& arguments) {
  auto id = device_id_argument(arguments);
  if (!id) return err(std::move(id).error());
  const u128 now = unix_ms_now();
  // A blank or non-string reason falls back to "unspecified" through optional_text.
  const std::string reason = optional_text(arguments, "reason").value_or("unspecified");
  const std::optional<std::string> approved_by = optional_text(arguments, "approved_by");

  // Nothing is created for an unknown peer, so the lock (which makes the
  // store directory) is taken only when there is a registry to change.
  if (is_absent(store_dir / mesh::kPeersFileName)) {
    return err("unknown mesh peer: " + *id);
  }
  auto lock = lock_store(store_dir);
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peers(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  mesh::MeshPeersSnapshot snapshot = std::move(*loaded);
  mesh::MeshPeerRecord* peer = find_peer(snapshot, *id);
  // A registry that exists but lacks the id gives the same error text as a missing registry file.
  if (peer == nullptr) return err("unknown mesh peer: " + *id);
  peer->trust_state = mesh::kTrustRevoked;
  peer->updated_at_unix_ms = now;
  peer->revoked_at_unix_ms = now;
  // The approver is replaced even when absent, which clears the one recorded at enrolment; label,
  // endpoint and key stay as they were.
  peer->approved_by = approved_by;
  peer->revoke_reason = reason;
  const mesh::MeshPeerRecord saved = *peer;
  if (auto st = mesh::save_mesh_peers(store_dir, std::move(snapshot)); !st) return err(std::move(st).error());

  return Value(json::Object{
      {"copy_policy", "query_without_copy_then_explicit_import"},
      {"local_memory_deleted", false},
      {"peer", mesh::mesh_peer_public_payload(saved)},
      {"remote_access_allowed", false},
      {"remote_memory_copied", false},
      {"remote_memory_deleted", false},
      {"revoked", true},
  });
}

}  // namespace qv
