/*
 * Helpers for sealing and opening peer-RPC envelopes. On the sealing side, the payload is turned
 * into canonical text, hashed, and given a fresh nonce. On the opening side, the readers fill one
 * shared OpenedEnvelope step by step: the binding fields, then the nonce, ciphertext, hashes,
 * times and signature. Those binding fields pick the stored session the envelope was sealed under,
 * and that session's key decrypts the payload. Each later step reads what earlier ones wrote into
 * `r`: the session filter needs the binding fields and `r.now`, and decryption needs `r.session`
 * and the recorded hashes. A failed step can leave `r` partly filled.
 */
#include "mcp/peer_rpc_tools/sealed_envelope.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/digest.h"
#include "base/unicode.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mesh/key_text.h"

namespace qv::mesh_tools {

namespace {

using json::Value;

// Requires exactly `n` characters, each 0-9 or a-f. Upper-case digits fail, so callers lower-case
// first: 64 for SHA-256 digests, 128 for Ed25519 signatures.
bool is_lower_hex_of_length(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The envelope's privacy class field, by the records' class names.
Result<PrivacyClass, std::string> privacy_class_field(const Value& envelope, std::string_view key) {
  // Passes through an error from the string read unchanged, and otherwise any error from parsing
  // the class name.
  auto raw = required_string(envelope, key);
  if (!raw) return err(std::move(raw).error());
  return privacy_class_from_str(*raw);
}

// The envelope's ChaCha20-Poly1305 nonce: its trimmed, lower-cased hex text
// (as it is echoed back) and its twelve bytes.
struct EnvelopeNonce {
  std::string hex;
  crypto::ChaChaNonce bytes{};
};
Result<EnvelopeNonce, std::string> envelope_nonce(const Value& envelope) {
  auto raw = required_string(envelope, "encryption_nonce");
  if (!raw) return err(std::move(raw).error());
  EnvelopeNonce nonce;
  // Trimming and lower-casing come before decoding, so " 0A1B… " is accepted. This normalized form
  // is what goes back into SealedFields, not the raw text.
  nonce.hex = to_lower_ascii(trim_white_space(*raw));
  // Asks for 12 bytes, the size of a ChaCha20-Poly1305 nonce.
  auto bytes = mesh::decode_hex_array(nonce.hex, "encryption_nonce", 12);
  if (!bytes) return err(std::move(bytes).error());
  std::copy(bytes->begin(), bytes->end(), nonce.bytes.begin());
  return nonce;
}

// A missing member, a non-string and a different value all give the same error. The comparison is
// exact, with no trimming or case folding, so "ChaCha20Poly1305" fails where "chacha20poly1305"
// passes.
Status<std::string> fixed_text_field(const Value& envelope, std::string_view key, std::string_view expected,
                                     std::string_view prefix) {
  const Value* v = envelope.find(key);
  if (v == nullptr || !v->is_string() || v->as_string()->str() != expected) {
    return err(std::string(prefix) + std::string(key) + " must be " + std::string(expected));
  }
  return Unit{};
}

}  // namespace

// `kind` appears only in the error text. Each call draws a new nonce, so sealing the same payload
// twice gives two different nonces.
Result<PayloadToSeal, std::string> payload_to_seal(const Value& payload, const SealedKind& kind) {
  PayloadToSeal out;
  out.plaintext = json::to_canonical_compact(payload);
  // The hash is taken over the hex text of the canonical plaintext, not its raw bytes.
  // open_sealed_payload recomputes it the same way, so both sides must keep hashing the hex form
  // or every open fails.
  out.plaintext_payload_hash = sha256_hex(mesh::encode_hex(out.plaintext));
  if (auto drawn = crypto::random_bytes(out.nonce); !drawn) {
    return err("failed to generate peer RPC " + std::string(kind.name) + " nonce: " + drawn.error().text);
  }
  out.nonce_hex = mesh::encode_hex(out.nonce);
  return out;
}

// An upper-case or padded digest is accepted and stored lower-cased. This keeps later string
// comparisons against stored lower-case hashes consistent. Errors from the string read itself pass
// through without the prefix.
Result<std::string, std::string> hex64_field(const Value& envelope, std::string_view key, std::string_view prefix) {
  auto raw = required_string(envelope, key);
  if (!raw) return err(std::move(raw).error());
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_lower_hex_of_length(h, 64)) {
    return err(std::string(prefix) + std::string(key) + " must be a 64-character SHA-256 hex string");
  }
  return h;
}

// Fields are written into `r` as they are read. On failure, `r` keeps whatever was read before the
// bad field.
Status<std::string> read_envelope_binding(const Value& env, const SealedKind& kind, OpenedEnvelope& r) {
  const std::string pre(kind.prefix);
  auto version = required_usize(env, "version");
  if (!version) return err(std::move(version).error());
  if (*version != 1) return err(pre + "version must be 1");
  // An absent or non-string `kind` compares unequal to the expected value, so it fails the same
  // way a wrong kind does.
  if (string_member(env, "kind") != std::optional<std::string>(kind.envelope_kind)) {
    return err(pre + "kind must be " + std::string(kind.envelope_kind));
  }
  {
    auto v = required_string(env, "source_device_id");
    if (!v) return err(std::move(v).error());
    // Device ids are trimmed, and an id that is only white space counts as empty.
    r.source_device_id = trimmed(*v);
    if (r.source_device_id.empty()) return err(pre + "source_device_id must not be empty");
  }
  {
    auto v = hex64_field(env, "source_public_key_fingerprint", pre);
    if (!v) return err(std::move(v).error());
    r.source_public_key_fingerprint = *v;
  }
  {
    auto v = required_string(env, "target_device_id");
    if (!v) return err(std::move(v).error());
    r.target_device_id = trimmed(*v);
    if (r.target_device_id.empty()) return err(pre + "target_device_id must not be empty");
  }
  // Each pair points at the member of `r` it fills. The loop stops at the first field that is not
  // a 64-digit hash.
  for (auto [key, out] : {std::pair{"target_public_key_fingerprint", &r.target_public_key_fingerprint},
                          std::pair{"transport_session_offer_hash", &r.transport_session_offer_hash},
                          std::pair{"transport_session_plan_hash", &r.transport_session_plan_hash},
                          std::pair{"preflight_envelope_hash", &r.preflight_envelope_hash},
                          std::pair{"session_nonce_hash", &r.session_nonce_hash},
                          std::pair{"shared_secret_fingerprint", &r.shared_secret_fingerprint}}) {
    auto v = hex64_field(env, key, pre);
    if (!v) return err(std::move(v).error());
    *out = *v;
  }
  return Unit{};
}

// Checks shape only. The signature is not verified here, and the hashes other than the
// ciphertext's are not recomputed.
Result<SealedFields, std::string> read_sealed_fields(const Value& env, const SealedKind& kind, OpenedEnvelope& r) {
  const std::string pre(kind.prefix);
  SealedFields out;
  {
    auto c = privacy_class_field(env, "privacy_ceiling");
    if (!c) return err(std::move(c).error());
    r.privacy_ceiling = *c;
  }
  if (auto s = fixed_text_field(env, "encryption_suite", "chacha20poly1305", pre); !s) return err(s.error());
  if (auto s = fixed_text_field(env, "key_derivation", "hkdf-sha256", pre); !s) return err(s.error());
  auto read_nonce = envelope_nonce(env);
  if (!read_nonce) return err(std::move(read_nonce).error());
  out.nonce_hex = std::move(read_nonce->hex);
  out.nonce = read_nonce->bytes;
  std::string ciphertext_hex;
  {
    auto v = required_string(env, "ciphertext_hex");
    if (!v) return err(std::move(v).error());
    ciphertext_hex = to_lower_ascii(trim_white_space(*v));
    // The bound is checked before decoding, so oversized input is never decoded. A request allows
    // up to 131072 hex characters (65536 bytes) and a response up to 262144.
    if (ciphertext_hex.empty() || ciphertext_hex.size() > kind.max_ciphertext_hex_chars) {
      return err(pre + "ciphertext_hex must be non-empty and bounded");
    }
    auto bytes = mesh::decode_hex_bytes(ciphertext_hex, "ciphertext_hex");
    if (!bytes) return err(std::move(bytes).error());
    out.ciphertext = std::move(bytes).value();
  }
  {
    auto v = hex64_field(env, "ciphertext_hash", pre);
    if (!v) return err(std::move(v).error());
    // The digest covers the normalized hex text, not the decoded bytes. A sender that hashed
    // upper-case hex therefore fails here even with identical bytes.
    if (*v != sha256_hex(ciphertext_hex)) return err(pre + "ciphertext_hash does not match ciphertext");
    r.ciphertext_hash = *v;
    auto a = hex64_field(env, "associated_data_hash", pre);
    if (!a) return err(std::move(a).error());
    r.associated_data_hash = *a;
    auto p = hex64_field(env, "plaintext_payload_hash", pre);
    if (!p) return err(std::move(p).error());
    r.plaintext_payload_hash = *p;
  }
  {
    auto issued = required_u128(env, "issued_at_unix_ms");
    if (!issued) return err(std::move(issued).error());
    auto expires = required_u128(env, "expires_at_unix_ms");
    if (!expires) return err(std::move(expires).error());
    // The expiry must be strictly later than the issue time: issued 1000 and expires 1000 is
    // rejected.
    if (*expires <= *issued) return err(pre + "expires_at_unix_ms must be after issued_at_unix_ms");
    r.issued_at_unix_ms = *issued;
    r.expires_at_unix_ms = *expires;
  }
  if (auto s = fixed_text_field(env, "signature_algorithm", "ed25519", pre); !s) return err(s.error());
  {
    auto v = required_string(env, "signature");
    if (!v) return err(std::move(v).error());
    out.signature = to_lower_ascii(trim_white_space(*v));
    // Format only: 128 lower-case hex digits, i.e. 64 bytes.
    if (!is_lower_hex_of_length(out.signature, 128)) {
      return err(pre + "signature must be a 128-character Ed25519 hex signature");
    }
  }
  return out;
}

// Positional brace initialisation. Every member is a string, so reordering either this list or
// PeerRpcSessionBinding's fields would still compile while silently swapping values.
mesh::PeerRpcSessionBinding sender_binding(const OpenedEnvelope& r) {
  return {r.source_device_id,           r.source_public_key_fingerprint, r.target_device_id,
          r.target_public_key_fingerprint, r.transport_session_offer_hash, r.transport_session_plan_hash,
          r.preflight_envelope_hash,    r.session_nonce_hash,            r.shared_secret_fingerprint};
}

Result<mesh::MeshPeerRecord, std::string> pinned_source_peer(const std::filesystem::path& store_dir,
                                                             const OpenedEnvelope& r) {
  auto source = pinned_peer(store_dir, r.source_device_id, "source_device_id", "source");
  if (!source) return err(std::move(source).error());
  // The fingerprint is the SHA-256 hex of the pinned key. A peer re-enrolled with a new key fails
  // against envelopes naming the old fingerprint.
  if (sha256_hex(*source->public_key) != r.source_public_key_fingerprint) {
    return err(std::string("source_public_key_fingerprint does not match pinned peer key"));
  }
  return std::move(*source);
}

// Re-reads the session file on each call. The session is found by the opener's role plus every
// binding hash and fingerprint from the envelope, so any one differing field means no session.
Status<std::string> select_sealed_session(const std::filesystem::path& store_dir, const SealedKind& kind,
                                          bool check_expiry, std::uint64_t count, OpenedEnvelope& r) {
  const std::string name(kind.name);
  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  mesh::TransportSessionFilter filter;
  filter.role = std::string(kind.opener_role);
  filter.peer_device_id = r.source_device_id;
  filter.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  filter.transport_session_offer_hash = r.transport_session_offer_hash;
  filter.transport_session_plan_hash = r.transport_session_plan_hash;
  filter.preflight_envelope_hash = r.preflight_envelope_hash;
  filter.session_nonce_hash = r.session_nonce_hash;
  filter.shared_secret_fingerprint = r.shared_secret_fingerprint;
  filter.check_expiry = check_expiry;
  auto session = mesh::select_active_transport_session(sessions->sessions, filter, r.now);
  if (!session) return err("active finalized " + filter.role + " transport session not found");
  // The session is copied into `r` before the intent, budget and ceiling checks, so a rejected
  // call still leaves it there.
  r.session = *session;
  if (r.session.intent != kQueryIntent) return err(std::string("transport session intent must be query_without_copy"));
  // The count may equal the budget: with a result_limit of 50, a count of 50 passes and 51 fails.
  if (count > r.session.result_limit) {
    return err(name + " " + std::string(kind.count_field) + " exceeds finalized transport session budget");
  }
  // The session stores its ceiling as text. Text that no longer parses fails the call.
  auto session_ceiling = privacy_class_from_str(r.session.privacy_ceiling);
  if (!session_ceiling) return err(std::move(session_ceiling).error());
  if (privacy_above(r.privacy_ceiling, *session_ceiling)) {
    return err(name + " privacy_ceiling exceeds finalized transport session ceiling");
  }
  return Unit{};
}

// Reports `signature_verified` as true without checking anything itself. It belongs only in
// answers built after the envelope's signature has been verified.
Value source_peer_view(const OpenedEnvelope& r) {
  return json::Object{{"id", r.source_device_id},
                      {"trust_state", r.source_peer.trust_state},
                      {"public_key_fingerprint", r.source_public_key_fingerprint},
                      {"public_key_fingerprint_algorithm", "sha256"},
                      {"signature_verified", true},
                      {"raw_identity_public_key_returned", false}};
}

// A local identity without `id` or `public_key_fingerprint` shows null for that entry.
Value local_device_view(const OpenedEnvelope& r) {
  return json::Object{{"id", member_or(r.local_identity, "id", nullptr)},
                      {"public_key_fingerprint", member_or(r.local_identity, "public_key_fingerprint", nullptr)},
                      {"public_key_fingerprint_algorithm", "sha256"},
                      {"raw_identity_public_key_returned", false}};
}

Result<std::string, std::string> open_sealed_payload(OpenedEnvelope& r, const SealedKind& kind,
                                                     const SealedFields& sealed, std::string_view aad) {
  const std::string what(kind.name);
  // The key depends on `kind.key_info`, so request and response payloads under one session are
  // sealed under different keys. A request key cannot open a response.
  auto key = mesh::mesh_transport_session_aead_key(r.session, kind.key_info);
  if (!key) return err(std::move(key).error());
  // Checks that the stored session still yields the fingerprint the envelope names before any
  // decryption is tried.
  if (key->shared_secret_fingerprint != r.shared_secret_fingerprint) {
    return err(std::string("stored transport session shared secret fingerprint mismatch"));
  }
  // Authentication covers `aad` as the caller passes it. Any difference from the sealer's
  // associated data makes the open fail.
  auto plaintext = crypto::chacha20_poly1305_open(key->key, sealed.nonce, aad, sealed.ciphertext);
  if (!plaintext) return err("failed to decrypt peer RPC " + what + " envelope");
  // Hashes the hex of the decrypted bytes, matching payload_to_seal.
  if (sha256_hex(mesh::encode_hex(*plaintext)) != r.plaintext_payload_hash) {
    return err(std::string(kind.prefix) + "plaintext_payload_hash mismatch");
  }
  auto parsed = json::parse(*plaintext);
  if (!parsed) return err(parsed.error().to_string());
  // The parsed payload is kept before its version and kind are checked, so on those failures
  // `r.payload` holds the rejected payload.
  r.payload = std::move(parsed).value();
  const Value& p = r.payload;

  auto pv = required_usize(p, "version");
  if (!pv) return err(std::move(pv).error());
  if (*pv != 1) return err(what + " payload version must be 1");
  if (string_member(p, "kind") != std::optional<std::string>(kind.payload_kind)) {
    return err(what + " payload kind must be " + std::string(kind.payload_kind));
  }
  return std::move(key->shared_secret_fingerprint);
}

}  // namespace qv::mesh_tools
