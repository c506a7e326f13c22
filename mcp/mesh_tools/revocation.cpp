/*
 * Exports this device's revoked peers as a manifest and applies another device's manifest to the
 * local peer registry. The export lists every revoked peer, hashes the list, and signs a text
 * built from the identity and that hash. The import refuses bad arguments first, then reads the
 * identity, takes the store lock and loads the registry, and verifies an optional signature
 * against the source peer's pinned key. It then revokes each listed peer whose pinned key
 * fingerprint matches the entry. Entries that do not match are reported as skipped with a reason,
 * and both functions rely on the trimming and lower-casing helpers below.
 */
#include "mcp/mesh_tools/revocation.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/store/store_lock.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peers.h"
#include "mesh/revocation_manifest.h"
#include "mesh/signing_key.h"

namespace qv {

namespace {

using json::Value;
using namespace mesh_tools;

// Returned unchanged as copy_policy in every successful import answer.
constexpr const char* kCopyPolicy = "query_without_copy_then_explicit_import";
// Stored as the revoke_reason of each peer this import newly revokes, in place of any reason the
// manifest carried.
constexpr const char* kImportedReason = "imported_revocation_manifest";
// The most entries of any size an imported manifest may hold. A device
// revokes a handful of its user's other devices, so a real manifest is far
// shorter. Without a bound every malformed entry of a carried-in manifest
// costs a skipped entry in the answer: empty entries cost some 150 times
// their size in memory and 30 times in the answer, whatever their number.
constexpr std::size_t kMaxManifestEntries = 4096;
// Beyond that bound, the least the entries must average in canonical JSON
// bytes. What an entry costs in the answer and in memory is then in
// proportion to its text, and every entry an export writes is longer (close
// to 400 bytes at the least), so a manifest of any number of exported
// entries is taken.
constexpr std::size_t kMinMeanEntryBytes = 320;

// Whether a manifest of more entries than kMaxManifestEntries averages
// kMinMeanEntryBytes an entry. Each entry's text is made and dropped in
// turn, so a refused flood costs no copy of itself.
bool entries_long_enough(const json::Array& revocations) {
  // Sums canonical sizes rather than building one text of the whole array, so memory stays at one
  // entry's text at a time.
  std::size_t bytes = 0;
  for (const Value& entry : revocations) bytes += json::to_canonical_compact(entry).size();
  // Floor division makes this hold exactly when bytes >= 320 × count. For example, 5000 entries of
  // 400 bytes give 2,000,000 / 320 = 6250 >= 5000 and are taken, while 5000 entries of "{}" give
  // 10,000 / 320 = 31 and are refused.
  return bytes / kMinMeanEntryBytes >= revocations.size();
}

// A member that is a string whose trimmed text is not empty, trimmed;
// anything else is absent.
std::optional<std::string> text_member(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Leading and trailing white space is dropped before the emptiness test, so a value of only
  // spaces counts as absent.
  const std::string_view trimmed = trim_white_space(*v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Same as text_member but ASCII lower-cased, so " ABCD " becomes "abcd" and upper-case hex from a
// peer compares equal to locally computed lower-case hex.
std::optional<std::string> lower_text_member(const Value& doc, std::string_view key) {
  std::optional<std::string> text = text_member(doc, key);
  if (text) *text = to_lower_ascii(*text);
  return text;
}

// Exactly `length` characters, each a digit or a to f (callers lower-case
// first).
bool is_lower_hex(std::string_view text, std::size_t length) {
  // A length mismatch fails first, so an empty or truncated value never passes.
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 64 hex characters is the length of a SHA-256 digest in hex, the form sha256_hex produces for
// pinned keys.
bool is_fingerprint(std::string_view text) { return is_lower_hex(text, 64); }

// The first record of `id` in peer order, or nullptr.
mesh::MeshPeerRecord* find_peer(mesh::MeshPeersSnapshot& snapshot, std::string_view id) {
  // Linear scan by exact id; if the registry held an id twice, only the first record would be
  // checked or revoked.
  for (mesh::MeshPeerRecord& peer : snapshot.peers) {
    if (peer.id == id) return &peer;
  }
  return nullptr;
}

// The manifest position is kept so that even an entry with no usable device id can be traced back;
// device_id is added only when one was read.
Value skipped_entry(std::size_t index, const std::optional<std::string>& device_id, const char* reason) {
  Value entry = json::Object{{"index", index}, {"reason", reason}};
  if (device_id) entry["device_id"] = *device_id;
  return entry;
}

// Reports the pinned key's fingerprint, never the raw key, together with fixed flags saying no
// memory was deleted and no raw approver or reason was taken from the manifest.
Value applied_entry(const std::string& device_id, const std::string& fingerprint, bool already_revoked) {
  return json::Object{
      {"already_revoked", already_revoked},
      {"device_id", device_id},
      {"local_memory_deleted", false},
      {"public_key_fingerprint", fingerprint},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"raw_approved_by_imported", false},
      {"raw_revoke_reason_imported", false},
      {"remote_access_allowed", false},
      {"remote_memory_deleted", false},
  };
}

}  // namespace

Value mesh_revocation_manifest_payload(const std::filesystem::path& store_dir) {
  const Value identity = mesh::device_identity_payload(store_dir);
  const std::optional<std::string> device_id = string_member(identity, "id");
  const std::optional<std::string> device_fingerprint = string_member(identity, "public_key_fingerprint");

  json::Array revocations;
  // A registry that fails to load leaves the list empty, so the export still succeeds with a count
  // of zero and the hash of an empty list.
  if (auto loaded = mesh::load_mesh_peers(store_dir)) {
    for (const mesh::MeshPeerRecord& peer : loaded->peers) {
      if (mesh::is_revoked(peer)) revocations.push_back(mesh::mesh_peer_revocation_manifest_entry(peer));
    }
  }
  const std::size_t count = revocations.size();
  // Import recomputes this same hash over the received array, so any change to an entry changes
  // the hash a receiver sees.
  const std::string manifest_hash = mesh::mesh_revocation_manifest_hash(revocations);
  // Missing identity fields become empty strings here; no signature is made in that case, because
  // the check below needs both fields.
  const std::string text = mesh::mesh_revocation_signature_payload(
      device_id.value_or(""), device_fingerprint.value_or(""), manifest_hash);

  // Signed only by the identity's own key: a receiver checks the signature
  // under the key it pinned for this device id.
  std::optional<std::string> signature;
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  // Signs only when a key is present, the identity has both an id and a fingerprint, and the key's
  // own public fingerprint equals the identity's. Otherwise signature stays null and
  // manifest_export_signed is false.
  if (key && key->has_value() && device_id && device_fingerprint &&
      mesh::public_key_fingerprint((*key)->public_key()) == *device_fingerprint) {
    // Hex-encoded; import requires exactly 128 hex characters after lower-casing.
    signature = mesh::encode_hex((*key)->sign(text));
  }
  const bool is_signed = signature.has_value();

  // The import reads local_device_id, local_device_public_key_fingerprint, manifest_hash and
  // revocations back from this object, so renaming them would break the round trip.
  return Value(json::Object{
      {"local_device_id", member_or(identity, "id", nullptr)},
      {"local_device_public_key_fingerprint", member_or(identity, "public_key_fingerprint", nullptr)},
      {"manifest_hash", manifest_hash},
      {"mode", "local_mesh_revocation_manifest"},
      {"privacy_contract", json::Object{
                               {"copies_remote_memory_into_local_store", false},
                               {"plaintext_memory_content_returned", false},
                               {"raw_approved_by_returned", false},
                               {"raw_public_key_returned", false},
                               {"raw_revoke_reason_returned", false},
                           }},
      {"propagation_contract", json::Object{
                                   {"encrypted_operation_replay_required_for_sync", true},
                                   {"encrypted_peer_rpc_required_for_delivery", true},
                                   {"local_manifest_ready", true},
                                   {"receiver_must_treat_device_id_as_revoked", true},
                                   {"remote_revocation_propagation_implemented", false},
                                   {"signed_manifest_required_for_unattended_apply", true},
                               }},
      {"public_key_fingerprint_algorithm", "sha256"},
      {"revocation_count", count},
      {"revocations", std::move(revocations)},
      {"signature", json::optional_text(signature)},
      {"signature_algorithm", "ed25519"},
      {"signature_contract",
       json::Object{
           {"algorithm", "ed25519"},
           {"import_signature_verification_supported", true},
           {"manifest_export_signed", is_signed},
           {"private_key_material_returned", false},
           {"signature_returned", is_signed},
           {"signing_key_configured", member_or(identity, "signing_key_configured", false)},
           {"signing_key_source", member_or(identity, "signing_key_source", "absent")},
           {"signing_key_valid", member_or(identity, "signing_key_valid", false)},
           {"signing_payload_format",
            "quorvalent-mesh-revocation-v1\\nsource_device_id=<source_device_id>\\n"
            "source_public_key_fingerprint=<source_public_key_fingerprint>\\nmanifest_hash=<manifest_hash>"},
           {"signing_payload_hash", sha256_hex(text)},
       }},
  });
}

Result<Value, std::string> mesh_revocation_import_payload(const std::filesystem::path& store_dir,
                                                         const Value& arguments) {
  // Approval is checked before anything else in the arguments is read.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_revocation_import"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* manifest = arguments.find("manifest");
  if (manifest == nullptr) return err(std::string("manifest is required"));
  const Value* revocations_value = manifest->find("revocations");
  if (revocations_value == nullptr || !revocations_value->is_array()) {
    return err(std::string("manifest.revocations must be an array"));
  }
  const json::Array& revocations = *revocations_value->as_array();
  // The size bound is applied before hashing, so a refused flood is never hashed and never walked
  // entry by entry.
  if (revocations.size() > kMaxManifestEntries && !entries_long_enough(revocations)) {
    return err("manifest.revocations must hold at most " + std::to_string(kMaxManifestEntries) +
               " entries, or entries averaging at least " + std::to_string(kMinMeanEntryBytes) + " bytes of JSON");
  }
  // The hash is always taken over the received array itself; a supplied hash is only compared
  // against it, never trusted in its place.
  const std::string computed_hash = mesh::mesh_revocation_manifest_hash(revocations);

  const std::optional<std::string> supplied_hash = lower_text_member(*manifest, "manifest_hash");
  // An absent manifest_hash is allowed; manifest_hash_verified is then true only if
  // expected_manifest_hash was given and matched.
  if (supplied_hash) {
    if (!is_fingerprint(*supplied_hash)) {
      return err(std::string("manifest.manifest_hash must be a 64-character SHA-256 hex string"));
    }
    if (*supplied_hash != computed_hash) {
      return err(std::string("manifest.manifest_hash does not match manifest.revocations"));
    }
  }
  // A hash the user obtained separately; it binds the import to one exact list even when the
  // manifest carries no hash of its own.
  const std::optional<std::string> expected_hash = lower_text_member(arguments, "expected_manifest_hash");
  if (expected_hash) {
    if (!is_fingerprint(*expected_hash)) {
      return err(std::string("expected_manifest_hash must be a 64-character SHA-256 hex string"));
    }
    if (*expected_hash != computed_hash) {
      return err(std::string("expected_manifest_hash does not match manifest.revocations"));
    }
  }

  const std::optional<std::string> expected_source_id = text_member(arguments, "expected_source_device_id");
  const std::optional<std::string> expected_source_fingerprint =
      lower_text_member(arguments, "expected_source_public_key_fingerprint");
  const std::optional<std::string> signature = lower_text_member(arguments, "signature");
  const std::optional<std::string> signature_algorithm = lower_text_member(arguments, "signature_algorithm");
  const bool require_signature = is_true(arguments, "require_signature");
  const std::optional<std::string> approved_by = text_member(arguments, "approved_by");
  // Ids are trimmed but not lower-cased, so they must match the registry's ids exactly.
  const std::optional<std::string> source_id = text_member(*manifest, "local_device_id");
  const std::optional<std::string> source_fingerprint =
      lower_text_member(*manifest, "local_device_public_key_fingerprint");

  // The checks of the remaining arguments and manifest keys, in order.
  const auto argument_refusal = [&]() -> std::optional<std::string> {
    if (source_fingerprint && !is_fingerprint(*source_fingerprint)) {
      return "manifest.local_device_public_key_fingerprint must be a 64-character SHA-256 hex string";
    }
    if (expected_source_id && source_id != expected_source_id) {
      return "manifest.local_device_id does not match expected_source_device_id";
    }
    if (expected_source_fingerprint) {
      if (!is_fingerprint(*expected_source_fingerprint)) {
        return "expected_source_public_key_fingerprint must be a 64-character SHA-256 hex string";
      }
      // A manifest without its own fingerprint passes this check; when a signature is given, the
      // pinned fingerprint is reported in its place.
      if (source_fingerprint && *source_fingerprint != *expected_source_fingerprint) {
        return "manifest.local_device_public_key_fingerprint does not match expected_source_public_key_fingerprint";
      }
    }
    if (signature_algorithm && *signature_algorithm != "ed25519") return "signature_algorithm must be ed25519";
    if (require_signature && !signature) return "require_signature=true requires signature";
    if (signature) {
      // 128 hex characters is the 64-byte Ed25519 signature length.
      if (!is_lower_hex(*signature, 128)) return "signature must be a 128-character Ed25519 hex signature";
      // The id is needed to find the peer whose pinned key verifies the signature, which also
      // makes the lookup below safe to dereference.
      if (!source_id) return "manifest.local_device_id is required for signature verification";
    }
    return std::nullopt;
  };
  if (std::optional<std::string> refusal = argument_refusal()) {
    // A registry that cannot be loaded is reported before these. The load
    // only reads: a refused call reads no identity (which may write the
    // identity and key files) and takes no lock (which creates the store
    // directory).
    if (auto loaded = mesh::load_mesh_peers(store_dir); !loaded) return err(std::move(loaded).error());
    return err(std::move(*refusal));
  }

  // Read only after the argument checks pass; its id keeps an import from revoking this device
  // itself.
  const Value identity = mesh::device_identity_payload(store_dir);
  const std::optional<std::string> local_id = string_member(identity, "id");

  // Held from the load of the registry to its save, so that a second server
  // on this home neither loses nor undoes these revocations.
  auto lock = lock_store(store_dir);
  // Lock failure returns before the registry is read, so nothing is changed.
  if (!lock) return err(lock.error().text);
  auto loaded = mesh::load_mesh_peers(store_dir);
  if (!loaded) return err(std::move(loaded).error());
  mesh::MeshPeersSnapshot snapshot = std::move(*loaded);

  // Must equal the exporter's text byte for byte. For example, a manifest that drops
  // local_device_public_key_fingerprint yields an empty fingerprint line here, and the signature
  // then fails to verify.
  const std::string text = mesh::mesh_revocation_signature_payload(source_id.value_or(""),
                                                                   source_fingerprint.value_or(""), computed_hash);
  bool signature_verified = false;
  // Without a signature, the unverified claimed fingerprint is reported; after verification, it is
  // replaced by the pinned one.
  std::optional<std::string> reported_fingerprint = source_fingerprint;
  // Without a signature, entries are still applied; the per-entry fingerprint match below is then
  // the only binding to local keys.
  if (signature) {
    // The source is looked up whatever its trust state: a revoked device's
    // earlier revocations still count.
    const mesh::MeshPeerRecord* source = find_peer(snapshot, *source_id);
    if (source == nullptr) return err(std::string("manifest source device is not a known local mesh peer"));
    if (!source->public_key) {
      return err(std::string("manifest source peer has no pinned public key for signature verification"));
    }
    // Fingerprint of the pinned key, compared against both the claimed and the expected source
    // fingerprints before the costlier verification.
    const std::string pinned = sha256_hex(*source->public_key);
    if (source_fingerprint && *source_fingerprint != pinned) {
      return err(std::string("manifest source public-key fingerprint does not match the pinned source peer"));
    }
    if (expected_source_fingerprint && *expected_source_fingerprint != pinned) {
      return err(std::string("expected_source_public_key_fingerprint does not match the pinned source peer"));
    }
    // A failed verification returns before any peer is touched, so the registry stays as loaded.
    if (auto verified = mesh::verify_ed25519_hex_signature(*source->public_key, *signature, text); !verified) {
      return err(std::move(verified).error());
    }
    signature_verified = true;
    reported_fingerprint = pinned;
  }

  // A single timestamp is shared by every peer this call revokes.
  const u128 now = unix_ms_now();
  json::Array applied;
  json::Array skipped;
  bool changed = false;
  for (std::size_t index = 0; index < revocations.size(); ++index) {
    const Value& entry = revocations[index];
    const std::optional<std::string> device_id = text_member(entry, "device_id");
    if (!device_id) {
      skipped.push_back(skipped_entry(index, std::nullopt, "missing_device_id"));
      continue;
    }
    if (local_id && *device_id == *local_id) {
      skipped.push_back(skipped_entry(index, device_id, "local_device_revocation_not_imported"));
      continue;
    }
    // A fingerprint is effectively required. A missing one falls through to the mismatch skip
    // below, while a malformed one is reported under its own reason.
    const std::optional<std::string> fingerprint = lower_text_member(entry, "public_key_fingerprint");
    if (fingerprint && !is_fingerprint(*fingerprint)) {
      skipped.push_back(skipped_entry(index, device_id, "invalid_public_key_fingerprint"));
      continue;
    }
    mesh::MeshPeerRecord* peer = find_peer(snapshot, *device_id);
    if (peer == nullptr) {
      skipped.push_back(skipped_entry(index, device_id, "unknown_local_peer"));
      continue;
    }
    // A peer with no pinned key has nothing to compare the entry's fingerprint against, so it
    // cannot be revoked by import.
    if (!peer->public_key) {
      skipped.push_back(skipped_entry(index, device_id, "local_peer_missing_public_key_fingerprint"));
      continue;
    }
    const std::string pinned = sha256_hex(*peer->public_key);
    if (!fingerprint || *fingerprint != pinned) {
      skipped.push_back(skipped_entry(index, device_id, "public_key_fingerprint_mismatch"));
      continue;
    }
    // An already revoked peer is reported as applied but left untouched, so its earlier reason and
    // times are kept and no save is needed for it.
    if (mesh::is_revoked(*peer)) {
      applied.push_back(applied_entry(*device_id, pinned, true));
      continue;
    }
    peer->trust_state = mesh::kTrustRevoked;
    peer->revoked_at_unix_ms = now;
    peer->updated_at_unix_ms = now;
    peer->revoke_reason = kImportedReason;
    // Taken from the importing call's arguments, not from the manifest; an absent approved_by
    // clears any earlier value.
    peer->approved_by = approved_by;
    changed = true;
    applied.push_back(applied_entry(*device_id, pinned, false));
  }
  // Only a newly revoked peer causes a write; a manifest of skips and already revoked peers leaves
  // the registry file as it was.
  if (changed) {
    if (auto saved = mesh::save_mesh_peers(store_dir, std::move(snapshot)); !saved) {
      return err(std::move(saved).error());
    }
  }

  // The sizes are taken before the arrays are moved into the answer below.
  const std::size_t applied_count = applied.size();
  const std::size_t skipped_count = skipped.size();
  return Value(json::Object{
      {"applied", std::move(applied)},
      {"applied_count", applied_count},
      {"copy_policy", kCopyPolicy},
      {"expected_manifest_hash", json::optional_text(expected_hash)},
      {"imported", true},
      {"local_memory_deleted", false},
      {"local_only", true},
      {"manifest_hash", computed_hash},
      {"manifest_hash_verified", supplied_hash.has_value() || expected_hash.has_value()},
      {"privacy_contract", json::Object{
                               {"manifest_raw_approvers_returned", false},
                               {"manifest_raw_reasons_returned", false},
                               {"memory_content_returned", false},
                               {"raw_public_key_returned", false},
                           }},
      {"remote_memory_deleted", false},
      {"remote_revocation_propagation_performed", false},
      {"remote_writes_enabled", false},
      {"safety_contract", json::Object{
                              {"requires_known_local_peer", true},
                              {"requires_public_key_fingerprint_match", true},
                              {"requires_user_approval", true},
                              {"skips_unknown_or_unpinned_peers", true},
                          }},
      {"signature_verification",
       json::Object{
           {"algorithm", "ed25519"},
           {"raw_public_key_returned", false},
           {"raw_signature_returned", false},
           {"signature_required", require_signature},
           {"signature_supplied", signature.has_value()},
           {"signature_verified", signature_verified},
           {"signing_payload_hash", sha256_hex(text)},
           {"source_device_id", json::optional_text(source_id)},
           {"source_public_key_fingerprint", json::optional_text(reported_fingerprint)},
           {"verification_required_before_unattended_apply", true},
       }},
      {"skipped", std::move(skipped)},
      {"skipped_count", skipped_count},
      {"supplied_manifest_hash", json::optional_text(supplied_hash)},
  });
}

}  // namespace qv
