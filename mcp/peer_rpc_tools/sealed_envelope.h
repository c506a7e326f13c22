#pragma once
// Sealed peer-RPC envelopes, request or response alike: the nonce a sealing
// step draws, and on the opening side the fields both kinds carry, the
// sender's pinned key, the session the envelope was sealed under and the
// decryption of its payload. Each reader fails with the first problem it
// meets, in field order, naming the field under the envelope's own prefix
// ("peer_rpc_request_envelope.").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"

namespace qv::mesh_tools {

inline constexpr const char* kQueryIntent = "query_without_copy";

// The longest `ciphertext_hex` a receiving device accepts in a request
// envelope; sealing refuses anything longer rather than hand out an envelope
// no peer can open.
inline constexpr std::size_t kMaxRequestCiphertextHexChars = 131072;
inline constexpr std::size_t kMaxResponseCiphertextHexChars = 262144;

// One kind of sealed envelope: the words its error texts use, its kinds and
// bounds, the key its payload is sealed under and the session role of the
// device that opens it.
struct SealedKind {
  std::string_view prefix;         // of field names in error texts
  std::string_view envelope_kind;  // the envelope's `kind`
  std::string_view name;           // "request" in "request payload version must be 1"
  std::string_view payload_kind;   // the decrypted payload's `kind`
  std::string_view count_field;    // the envelope's count of results
  std::size_t max_ciphertext_hex_chars;
  std::string_view key_info;     // the session key's derivation label
  std::string_view opener_role;  // the opening device's role in the session
};

inline constexpr SealedKind kRequestEnvelope{"peer_rpc_request_envelope.",
                                             "quorvalent_mesh_peer_rpc_request_envelope",
                                             "request",
                                             "quorvalent_mesh_peer_rpc_request_payload",
                                             "result_limit",
                                             kMaxRequestCiphertextHexChars,
                                             mesh::kRequestKeyInfo,
                                             "responder"};
inline constexpr SealedKind kResponseEnvelope{"peer_rpc_response_envelope.",
                                              "quorvalent_mesh_peer_rpc_response_envelope",
                                              "response",
                                              "quorvalent_mesh_peer_rpc_response_payload",
                                              "result_count",
                                              kMaxResponseCiphertextHexChars,
                                              mesh::kResponseKeyInfo,
                                              "initiator"};

// A payload about to be sealed as a `kind` envelope: its canonical compact
// text, the SHA-256 of that text's hex, and a fresh nonce with its hex text.
struct PayloadToSeal {
  std::string plaintext;
  std::string plaintext_payload_hash;
  crypto::ChaChaNonce nonce{};
  std::string nonce_hex;
};
// Fails with "failed to generate peer RPC <name> nonce: " and the reason.
Result<PayloadToSeal, std::string> payload_to_seal(const json::Value& payload, const SealedKind& kind);

// What every opened envelope carries, as its sender sealed it, and what
// opening it learns here.
struct OpenedEnvelope {
  std::string source_device_id;
  std::string target_device_id;
  std::string source_public_key_fingerprint;
  std::string target_public_key_fingerprint;
  std::string transport_session_offer_hash;
  std::string transport_session_plan_hash;
  std::string preflight_envelope_hash;
  std::string session_nonce_hash;
  std::string shared_secret_fingerprint;
  std::string ciphertext_hash;
  std::string associated_data_hash;
  std::string plaintext_payload_hash;
  PrivacyClass privacy_ceiling = PrivacyClass::Internal;
  u128 issued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  json::Value envelope;
  mesh::MeshPeerRecord source_peer;
  json::Value local_identity;
  mesh::MeshTransportSessionRecord session;
  json::Value payload;
  u128 now = 0;
};

// The nonce, ciphertext and signature of an envelope as read.
struct SealedFields {
  std::string nonce_hex;  // trimmed and lower-cased, as it is echoed back
  crypto::ChaChaNonce nonce{};
  std::string ciphertext;
  std::string signature;  // lower-cased, 128 hex digits
};

// A trimmed, lower-cased 64-digit hash field; else "<prefix><key> must be a
// 64-character SHA-256 hex string".
Result<std::string, std::string> hex64_field(const json::Value& envelope, std::string_view key,
                                             std::string_view prefix);

// Reads `version` (1), `kind`, the two device ids and fingerprints and the
// five session hashes into `r`.
Status<std::string> read_envelope_binding(const json::Value& env, const SealedKind& kind, OpenedEnvelope& r);

// Reads, in order, `privacy_ceiling`, the suite and derivation, the nonce,
// the ciphertext and its hash, the associated data and plaintext hashes, the
// two times and the signature; the hashes and times go into `r`.
Result<SealedFields, std::string> read_sealed_fields(const json::Value& env, const SealedKind& kind,
                                                     OpenedEnvelope& r);

// The session binding of an opened envelope, as its sender sealed it.
mesh::PeerRpcSessionBinding sender_binding(const OpenedEnvelope& r);

// The source peer: enrolled, not revoked, pinned (see `pinned_peer`), and
// the key the envelope's source fingerprint names; else "source_public_key_
// fingerprint does not match pinned peer key".
Result<mesh::MeshPeerRecord, std::string> pinned_source_peer(const std::filesystem::path& store_dir,
                                                             const OpenedEnvelope& r);

// Selects into `r.session` the active session `r` was sealed under (one
// past its expiry too unless `check_expiry`) and checks that it serves a
// query without copy, that `count` (the envelope's `count_field`) is within
// its result budget and that `r.privacy_ceiling` is within its ceiling.
// Fails with the first of "active finalized <opener_role> transport session
// not found", "transport session intent must be query_without_copy",
// "<name> <count_field> exceeds finalized transport session budget" and
// "<name> privacy_ceiling exceeds finalized transport session ceiling".
// REQUIRES: `r.now` is set.
Status<std::string> select_sealed_session(const std::filesystem::path& store_dir, const SealedKind& kind,
                                          bool check_expiry, std::uint64_t count, OpenedEnvelope& r);

// The `source_peer` view of an opening step's answer.
// REQUIRES: `r.source_peer` is set.
json::Value source_peer_view(const OpenedEnvelope& r);

// The `local_device` view of an opening step's answer.
json::Value local_device_view(const OpenedEnvelope& r);

// Decrypts the payload under `r.session`'s key for `kind`, checks its hash
// and its `version` and `kind`, and keeps it in `r.payload`. Returns the
// shared-secret fingerprint recomputed from the stored session.
// REQUIRES: `r.session` is the session selected for `r`.
Result<std::string, std::string> open_sealed_payload(OpenedEnvelope& r, const SealedKind& kind,
                                                     const SealedFields& sealed, std::string_view aad);

}  // namespace qv::mesh_tools
