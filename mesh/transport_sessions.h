#pragma once
// Transport-session handshake state of this device: pending offers (with the
// X25519 secret made for each) in mesh_transport_offers.json, and
// established sessions of both roles in mesh_transport_sessions.json. Both
// files hold key material and are written only through the house write
// (0600). Also the ephemeral X25519 keys, the per-direction session key
// derivation and the choice of the active session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv::mesh {

inline constexpr const char* kTransportOffersFileName = "mesh_transport_offers.json";
inline constexpr const char* kTransportSessionsFileName = "mesh_transport_sessions.json";
inline constexpr const char* kRequestKeyInfo = "quorvalent-peer-rpc-request-v1";
inline constexpr const char* kResponseKeyInfo = "quorvalent-peer-rpc-response-v1";

struct MeshTransportOfferRecord {
  std::string offer_id;
  std::string peer_device_id;
  std::string peer_public_key_fingerprint;
  std::string local_ephemeral_public_key;
  std::string local_ephemeral_private_key;
  std::string local_ephemeral_public_key_fingerprint;
  std::string transport_session_plan_hash;
  std::string preflight_envelope_hash;
  std::string session_nonce_hash;
  std::string intent;
  std::uint64_t result_limit = 0;
  std::string privacy_ceiling;
  u128 issued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  std::optional<u128> consumed_at_unix_ms;
  bool operator==(const MeshTransportOfferRecord&) const = default;
};

struct MeshTransportSessionRecord {
  std::string session_id;
  std::string role;
  std::string peer_device_id;
  std::string peer_public_key_fingerprint;
  std::string transport_session_offer_hash;
  std::string transport_session_plan_hash;
  std::string preflight_envelope_hash;
  std::string session_nonce_hash;
  std::string local_ephemeral_public_key;
  std::string local_ephemeral_private_key;
  std::string local_ephemeral_public_key_fingerprint;
  std::string peer_ephemeral_public_key;
  std::string peer_ephemeral_public_key_fingerprint;
  std::string shared_secret_fingerprint;
  std::string intent;
  std::uint64_t result_limit = 0;
  std::string privacy_ceiling;
  u128 issued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  std::optional<u128> consumed_at_unix_ms;
  bool operator==(const MeshTransportSessionRecord&) const = default;
};

struct MeshTransportOffersSnapshot {
  std::uint32_t version = 1;
  std::vector<MeshTransportOfferRecord> offers;
};

struct MeshTransportSessionsSnapshot {
  std::uint32_t version = 1;
  std::vector<MeshTransportSessionRecord> sessions;
};

// Kept at a save made at `now`: not consumed and `now` < expiry.
bool transport_record_kept_at(const std::optional<u128>& consumed_at, u128 expires_at, u128 now);

// Loads sort (peer, issued, id; bytes; stable) and never prune. A missing
// file gives version 1 and no records; a read failure the system's text; a
// file that does not decode the reader's text with line and column.
Result<MeshTransportOffersSnapshot, std::string> load_mesh_transport_offers(const std::filesystem::path& store_dir);
Result<MeshTransportSessionsSnapshot, std::string> load_mesh_transport_sessions(
    const std::filesystem::path& store_dir);

// Saves drop the records not kept at `now` (the caller's one clock reading
// of its call), sort, and write version 1 through the house write.
// REQUIRES: the caller holds the store lock from its load to this save.
Status<std::string> save_mesh_transport_offers(const std::filesystem::path& store_dir,
                                               MeshTransportOffersSnapshot snapshot, u128 now);
Status<std::string> save_mesh_transport_sessions(const std::filesystem::path& store_dir,
                                                 MeshTransportSessionsSnapshot snapshot, u128 now);

// The file texts the saves write (pretty, keys in byte order).
std::string mesh_transport_offers_file_text(const MeshTransportOffersSnapshot& snapshot);
std::string mesh_transport_sessions_file_text(const MeshTransportSessionsSnapshot& snapshot);

// 32 random bytes, or "failed to generate local X25519 key agreement offer:
// <source text>".
Result<crypto::Secret32, std::string> generate_x25519_static_secret();

// The public key of `secret`, 64 lower-case hex digits.
std::string x25519_public_key_hex(const crypto::Secret32& secret);

// SHA-256 hex of the lower-case hex of the X25519 output of `secret` and
// `peer_public_key`. An all-zero output (a peer key of small order) is
// refused with "transport session peer ephemeral public key is of small
// order".
Result<std::string, std::string> x25519_shared_secret_fingerprint(const crypto::Secret32& secret,
                                                                  const crypto::Bytes32& peer_public_key);

// The 32-byte ChaCha20-Poly1305 key of one direction (`info`) of a stored
// session, with the shared-secret fingerprint recomputed from its keys. The
// HKDF salt is the SHA-256 of "quorvalent-mesh-transport-session-v1" and the
// stored offer, plan, preflight, nonce hashes and stored shared-secret
// fingerprint, joined by ":". Fails on malformed stored keys (the 64-digit
// hex texts with labels "session.local_ephemeral_private_key" and
// "session.peer_ephemeral_public_key") and on a small-order peer key.
struct TransportSessionKey {
  crypto::Secret32 key;
  std::string shared_secret_fingerprint;
};
Result<TransportSessionKey, std::string> mesh_transport_session_aead_key(const MeshTransportSessionRecord& session,
                                                                         std::string_view info);

// What a caller matches a session against; unset members are not compared.
struct TransportSessionFilter {
  std::string role;
  std::string peer_device_id;
  std::string peer_public_key_fingerprint;
  std::optional<std::string> transport_session_offer_hash;
  std::optional<std::string> transport_session_plan_hash;
  std::optional<std::string> preflight_envelope_hash;
  std::optional<std::string> session_nonce_hash;
  std::optional<std::string> shared_secret_fingerprint;
  std::optional<std::string> session_id;
  bool check_expiry = true;
};

// An envelope sealed under a session is still valid at its expiry
// millisecond and expired only once `now` is past it; a session itself ends
// at its expiry (see transport_record_kept_at).
inline bool peer_rpc_envelope_expired(u128 expires_at_unix_ms, u128 now) { return expires_at_unix_ms < now; }

// The newest matching, unconsumed session (current time < expiry unless the
// filter skips expiry): greatest issued time, then greatest session id.
std::optional<MeshTransportSessionRecord> select_active_transport_session(
    const std::vector<MeshTransportSessionRecord>& sessions, const TransportSessionFilter& filter, u128 now);

}  // namespace qv::mesh
