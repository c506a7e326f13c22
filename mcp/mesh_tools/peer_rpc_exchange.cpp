// Both ends of a sealed peer query after the request envelope: the responder
// opens and verifies the request, answers it from its own store within a
// fixed evidence budget and seals the answer under the session's response
// key; the requester opens that answer and shows a bounded part of it. Each
// side records one inbox receipt and stores nothing of the other's memory.

#include "mcp/mesh_tools/peer_rpc_envelopes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/logs/telemetry_log.h"
#include "core/records/context_evidence.h"
#include "core/records/contracts.h"
#include "core/records/telemetry.h"
#include "core/store/durable.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/store_error_text.h"
#include "mcp/mesh_tools/peer_rpc_envelopes.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_inbox.h"
#include "mesh/peer_rpc_queue.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/signing_key.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using mesh::MeshPeerRecord;
using namespace mesh_tools;

// The only intent accepted: the request envelope, its sealed payload and the chosen transport
// session must each carry it.
constexpr const char* kQueryIntent = "query_without_copy";
// Prefix of request-field error texts; the response path passes kResponsePrefix to the same
// helpers instead.
constexpr const char* kPrefix = "peer_rpc_request_envelope.";
// Budgets of one response: 4000 characters in all and 1500 per hit. Hits of 3000, 3000 and 3000
// characters give excerpts of 1500, 1500 and 1000, and a fourth hit is never looked at.
constexpr std::uint64_t kEvidenceMaxChars = 4000;
constexpr std::uint64_t kEvidenceMaxCharsPerHit = 1500;

// The session binding of an opened envelope (request or response), as its
// sender sealed it.
template <typename Opened>
mesh::PeerRpcSessionBinding sender_binding(const Opened& r) {
  return {r.source_device_id,           r.source_public_key_fingerprint, r.target_device_id,
          r.target_public_key_fingerprint, r.transport_session_offer_hash, r.transport_session_plan_hash,
          r.preflight_envelope_hash,    r.session_nonce_hash,            r.shared_secret_fingerprint};
}

// Exact length and lower-case digits only, so callers lower-case first; "ABCD" fails while "abcd"
// passes for n of 4.
bool is_lower_hex_of_length(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The envelope's privacy class field, by the records' class names.
Result<PrivacyClass, std::string> privacy_class_field(const Value& envelope, std::string_view key) {
  // An unknown class name fails with privacy_class_from_str's own error.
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
  // The lower-cased text is what goes into the associated data, so an envelope written with
  // upper-case digits still rebuilds the sender's text.
  nonce.hex = to_lower_ascii(trim_white_space(*raw));
  // Must decode to exactly 12 bytes, the ChaCha20-Poly1305 nonce size.
  auto bytes = mesh::decode_hex_array(nonce.hex, "encryption_nonce", 12);
  if (!bytes) return err(std::move(bytes).error());
  std::copy(bytes->begin(), bytes->end(), nonce.bytes.begin());
  return nonce;
}

// A trimmed, lower-cased 64-digit hash field of the envelope.
Result<std::string, std::string> hex64_field(const Value& envelope, std::string_view key,
                                             std::string_view prefix = kPrefix) {
  auto raw = required_string(envelope, key);
  if (!raw) return err(std::move(raw).error());
  std::string h = to_lower_ascii(trim_white_space(*raw));
  if (!is_lower_hex_of_length(h, 64)) {
    return err(std::string(prefix) + std::string(key) + " must be a 64-character SHA-256 hex string");
  }
  return h;
}

Status<std::string> fixed_text_field(const Value& envelope, std::string_view key, std::string_view expected,
                                     std::string_view prefix = kPrefix) {
  const Value* v = envelope.find(key);
  if (v == nullptr || !v->is_string() || v->as_string()->str() != expected) {
    return err(std::string(prefix) + std::string(key) + " must be " + std::string(expected));
  }
  return Unit{};
}

// The request as verified and decrypted; read, never changed, by the search
// and the sealing.
struct OpenedPeerRpcRequest {
  std::string source_device_id;
  std::string target_device_id;
  std::string request_id;
  std::string intent;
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
  // Between 1 and 50 once open_request returns, and no more than the receiver's budget or the
  // session's limit.
  std::uint64_t result_limit = 0;
  PrivacyClass privacy_ceiling = PrivacyClass::Internal;
  u128 issued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  // Kept as received so seal_response can hash it into request_envelope_hash.
  Value envelope;
  MeshPeerRecord source_peer;
  Value local_identity;
  mesh::MeshTransportSessionRecord session;
  Value payload;
  std::string query;
  // Taken once and used for the expiry check, session selection, the telemetry time, the response
  // times and the response id.
  u128 now = 0;
};

// Opens a request in a fixed order: approval, envelope syntax, caller expectations, pinned source,
// local target, budgets, expiry, associated data, signature, session, key, decryption, then sealed
// payload checks. The first failure's text is returned.
Result<OpenedPeerRpcRequest, std::string> open_request(const std::filesystem::path& store_dir,
                                                       const Value& arguments) {
  // Refused before the envelope is read at all when the caller has not approved this tool.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_request_execute"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* envelope_arg = arguments.find("peer_rpc_request_envelope");
  if (envelope_arg == nullptr) return err(std::string("peer_rpc_request_envelope is required"));
  const Value& env = *envelope_arg;
  OpenedPeerRpcRequest r;
  r.envelope = env;

  auto version = required_usize(env, "version");
  if (!version) return err(std::move(version).error());
  if (*version != 1) return err(std::string("peer_rpc_request_envelope.version must be 1"));
  if (string_member(env, "kind") != std::optional<std::string>("quorvalent_mesh_peer_rpc_request_envelope")) {
    return err(std::string("peer_rpc_request_envelope.kind must be quorvalent_mesh_peer_rpc_request_envelope"));
  }
  {
    auto v = required_string(env, "source_device_id");
    if (!v) return err(std::move(v).error());
    // Trimmed ids are what the associated data and the later payload comparisons use.
    r.source_device_id = trimmed(*v);
    if (r.source_device_id.empty()) return err(std::string("peer_rpc_request_envelope.source_device_id must not be empty"));
  }
  {
    auto v = hex64_field(env, "source_public_key_fingerprint");
    if (!v) return err(std::move(v).error());
    r.source_public_key_fingerprint = *v;
  }
  {
    auto v = required_string(env, "target_device_id");
    if (!v) return err(std::move(v).error());
    r.target_device_id = trimmed(*v);
    if (r.target_device_id.empty()) return err(std::string("peer_rpc_request_envelope.target_device_id must not be empty"));
  }
  // Binding hashes all follow the hex64 rule; the first bad one ends the call.
  for (auto [key, out] : {std::pair{"target_public_key_fingerprint", &r.target_public_key_fingerprint},
                          std::pair{"transport_session_offer_hash", &r.transport_session_offer_hash},
                          std::pair{"transport_session_plan_hash", &r.transport_session_plan_hash},
                          std::pair{"preflight_envelope_hash", &r.preflight_envelope_hash},
                          std::pair{"session_nonce_hash", &r.session_nonce_hash},
                          std::pair{"shared_secret_fingerprint", &r.shared_secret_fingerprint}}) {
    auto v = hex64_field(env, key);
    if (!v) return err(std::move(v).error());
    *out = *v;
  }
  {
    auto v = required_string(env, "request_id");
    if (!v) return err(std::move(v).error());
    r.request_id = trimmed(*v);
    const std::size_t n = utf8_char_count(r.request_id);
    // Counted in characters after trimming, so a blank id is refused as 0 characters.
    if (n == 0 || n > 128) return err(std::string("peer_rpc_request_envelope.request_id must be 1 to 128 characters"));
  }
  {
    auto v = required_string(env, "intent");
    if (!v) return err(std::move(v).error());
    r.intent = trimmed(*v);
    if (r.intent != kQueryIntent) return err(std::string("peer_rpc_request_envelope.intent must be query_without_copy"));
  }
  {
    auto v = required_usize(env, "result_limit");
    if (!v) return err(std::move(v).error());
    if (*v < 1 || *v > 50) return err(std::string("peer_rpc_request_envelope.result_limit must be between 1 and 50"));
    r.result_limit = *v;
  }
  {
    auto c = privacy_class_field(env, "privacy_ceiling");
    if (!c) return err(std::move(c).error());
    r.privacy_ceiling = *c;
  }
  if (auto s = fixed_text_field(env, "encryption_suite", "chacha20poly1305"); !s) return err(s.error());
  if (auto s = fixed_text_field(env, "key_derivation", "hkdf-sha256"); !s) return err(s.error());
  auto read_nonce = envelope_nonce(env);
  if (!read_nonce) return err(std::move(read_nonce).error());
  std::string nonce_hex = std::move(read_nonce->hex);
  const crypto::ChaChaNonce nonce = read_nonce->bytes;
  std::string ciphertext;
  std::string ciphertext_hex;
  {
    auto v = required_string(env, "ciphertext_hex");
    if (!v) return err(std::move(v).error());
    ciphertext_hex = to_lower_ascii(trim_white_space(*v));
    // The size is checked on the hex text before decoding, so an oversized envelope is refused
    // without allocating its bytes; 131072 hex digits decode to at most 65536 bytes.
    if (ciphertext_hex.empty() || ciphertext_hex.size() > kMaxRequestCiphertextHexChars) {
      return err(std::string("peer_rpc_request_envelope.ciphertext_hex must be non-empty and bounded"));
    }
    auto bytes = mesh::decode_hex_bytes(ciphertext_hex, "ciphertext_hex");
    if (!bytes) return err(std::move(bytes).error());
    ciphertext = std::move(bytes).value();
  }
  {
    auto v = hex64_field(env, "ciphertext_hash");
    if (!v) return err(std::move(v).error());
    // The hash covers the lower-cased hex text, not the decoded bytes, so both sides must hash the
    // same encoding.
    if (*v != sha256_hex(ciphertext_hex)) {
      return err(std::string("peer_rpc_request_envelope.ciphertext_hash does not match ciphertext"));
    }
    r.ciphertext_hash = *v;
  }
  {
    // Only their form is checked here; the associated data hash is compared after rebuilding and
    // the plaintext hash after decryption.
    auto v = hex64_field(env, "associated_data_hash");
    if (!v) return err(std::move(v).error());
    r.associated_data_hash = *v;
    auto w = hex64_field(env, "plaintext_payload_hash");
    if (!w) return err(std::move(w).error());
    r.plaintext_payload_hash = *w;
  }
  {
    auto issued = required_u128(env, "issued_at_unix_ms");
    if (!issued) return err(std::move(issued).error());
    auto expires = required_u128(env, "expires_at_unix_ms");
    if (!expires) return err(std::move(expires).error());
    if (*expires <= *issued) {
      return err(std::string("peer_rpc_request_envelope.expires_at_unix_ms must be after issued_at_unix_ms"));
    }
    r.issued_at_unix_ms = *issued;
    r.expires_at_unix_ms = *expires;
  }
  if (auto s = fixed_text_field(env, "signature_algorithm", "ed25519"); !s) return err(s.error());
  std::string signature;
  {
    const Value* v = env.find("signature");
    // Read directly rather than through required_string, so this field's missing-value error has
    // its own fixed text.
    if (v == nullptr || !v->is_string()) return err(std::string("missing string field: signature"));
    signature = to_lower_ascii(trim_white_space(v->as_string()->str()));
    if (!is_lower_hex_of_length(signature, 128)) {
      return err(std::string("peer_rpc_request_envelope.signature must be a 128-character Ed25519 hex signature"));
    }
  }

  // The caller's own expectations and bounds.
  std::optional<std::string> expected_source;
  if (auto v = optional_string(arguments, "expected_source_device_id")) {
    std::string t = trimmed(*v);
    // An expectation that trims to empty counts as absent and checks nothing.
    if (!t.empty()) expected_source = t;
  }
  std::optional<std::string> expected_fingerprint;
  if (auto v = optional_string(arguments, "expected_source_public_key_fingerprint")) {
    std::string t = to_lower_ascii(trim_white_space(*v));
    if (!t.empty()) {
      if (!is_lower_hex_of_length(t, 64)) {
        return err(std::string("expected_source_public_key_fingerprint must be a 64-character SHA-256 hex string"));
      }
      expected_fingerprint = t;
    }
  }
  std::optional<std::string> expected_request;
  if (auto v = optional_string(arguments, "expected_request_id")) {
    std::string t = trimmed(*v);
    if (!t.empty()) expected_request = t;
  }
  // Absent means 50, 0 becomes 1 and 80 becomes 50, so the receiver budget always lies within 1 to
  // 50.
  const std::uint64_t max_limit = std::clamp<std::uint64_t>(optional_usize(arguments, "max_result_limit").value_or(50), 1, 50);
  auto given_ceiling = privacy_ceiling_argument(arguments);
  if (!given_ceiling) return err(std::move(given_ceiling).error());
  // Without a caller ceiling the request is measured against Regulated.
  const PrivacyClass receiver_ceiling = given_ceiling->value_or(PrivacyClass::Regulated);
  // Used only for the envelope expiry below; the session lookup here gets no expiry override.
  const bool allow_expired = is_true(arguments, "allow_expired");

  r.local_identity = mesh::device_identity_payload(store_dir);
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  const std::string local_fingerprint = string_member_or_empty(r.local_identity, "public_key_fingerprint");
  // The target must be this device by both id and a 64-character fingerprint; an identity with no
  // id or fingerprint never matches.
  const bool target_is_local = !local_id.empty() && local_id == r.target_device_id && local_fingerprint.size() == 64 &&
                               local_fingerprint == r.target_public_key_fingerprint;

  // The source must be a pinned peer, and its stored public key must hash to the envelope's
  // fingerprint, so the signature is checked with a key the envelope cannot supply.
  auto source = pinned_peer(store_dir, r.source_device_id, "source_device_id", "source");
  if (!source) return err(std::move(source).error());
  if (sha256_hex(*source->public_key) != r.source_public_key_fingerprint) {
    return err(std::string("source_public_key_fingerprint does not match pinned peer key"));
  }
  r.source_peer = std::move(*source);
  if (expected_source && *expected_source != r.source_device_id) {
    return err(std::string("expected_source_device_id does not match request envelope"));
  }
  if (expected_fingerprint && *expected_fingerprint != r.source_public_key_fingerprint) {
    return err(std::string("expected_source_public_key_fingerprint does not match request envelope"));
  }
  if (expected_request && *expected_request != r.request_id) {
    return err(std::string("expected_request_id does not match request envelope"));
  }
  // Checked after the pinned-peer and expectation checks, so an unknown source is reported before
  // a wrong target.
  if (!target_is_local) return err(std::string("peer_rpc_request_envelope target is not the local device"));
  if (r.result_limit > max_limit) return err(std::string("request result_limit exceeds receiver budget"));
  // The request's ceiling must not exceed what this receiver allows; the session ceiling is
  // checked as well once the session is found.
  if (privacy_above(r.privacy_ceiling, receiver_ceiling)) {
    return err(std::string("request privacy_ceiling exceeds receiver privacy ceiling"));
  }
  r.now = unix_ms_now();
  if (mesh::peer_rpc_envelope_expired(r.expires_at_unix_ms, r.now) && !allow_expired) {
    return err(std::string("peer_rpc_request_envelope is expired"));
  }

  const std::string ceiling_name(as_str(r.privacy_ceiling));
  const mesh::PeerRpcSessionBinding binding = sender_binding(r);
  // Rebuilt from the checked fields; a change to any of them gives a different hash and is refused
  // here, and the same text is the decryption's associated data.
  const std::string aad = mesh::mesh_peer_rpc_request_envelope_associated_data(
      binding, r.request_id, r.intent, r.result_limit, ceiling_name, nonce_hex, r.issued_at_unix_ms,
      r.expires_at_unix_ms);
  if (sha256_hex(aad) != r.associated_data_hash) {
    return err(std::string("peer_rpc_request_envelope.associated_data_hash mismatch"));
  }
  // The signature covers the binding, the request id and all three hashes, and is verified with
  // the pinned peer key rather than anything taken from the envelope.
  const std::string signing_text = mesh::mesh_peer_rpc_request_envelope_signature_payload(
      binding, r.request_id, r.ciphertext_hash, r.associated_data_hash, r.plaintext_payload_hash, r.issued_at_unix_ms,
      r.expires_at_unix_ms);
  if (auto verified = mesh::verify_ed25519_hex_signature(*r.source_peer.public_key, signature, signing_text);
      !verified) {
    return err(verified.error());
  }

  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  mesh::TransportSessionFilter filter;
  // This device answers the request, so only sessions it holds as responder with this exact peer
  // and binding qualify.
  filter.role = "responder";
  filter.peer_device_id = r.source_device_id;
  filter.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  filter.transport_session_offer_hash = r.transport_session_offer_hash;
  filter.transport_session_plan_hash = r.transport_session_plan_hash;
  filter.preflight_envelope_hash = r.preflight_envelope_hash;
  filter.session_nonce_hash = r.session_nonce_hash;
  filter.shared_secret_fingerprint = r.shared_secret_fingerprint;
  // Picks an active finalized session as of r.now; without one nothing is decrypted.
  auto session = mesh::select_active_transport_session(sessions->sessions, filter, r.now);
  if (!session) return err(std::string("active finalized responder transport session not found"));
  r.session = *session;
  if (r.session.intent != kQueryIntent) return err(std::string("transport session intent must be query_without_copy"));
  // The request must fit both the receiver budget checked above and the budget fixed when the
  // session was finalized.
  if (r.result_limit > r.session.result_limit) {
    return err(std::string("request result_limit exceeds finalized transport session budget"));
  }
  auto session_ceiling = privacy_class_from_str(r.session.privacy_ceiling);
  if (!session_ceiling) return err(std::move(session_ceiling).error());
  if (privacy_above(r.privacy_ceiling, *session_ceiling)) {
    return err(std::string("request privacy_ceiling exceeds finalized transport session ceiling"));
  }
  // Requests use the request key label and responses the response label, so the two directions are
  // sealed under different keys of the same session.
  auto key = mesh::mesh_transport_session_aead_key(r.session, mesh::kRequestKeyInfo);
  if (!key) return err(std::move(key).error());
  // Ties the stored session secret to the fingerprint the sender bound into the envelope.
  if (key->shared_secret_fingerprint != r.shared_secret_fingerprint) {
    return err(std::string("stored transport session shared secret fingerprint mismatch"));
  }
  // Fails when the key, nonce, associated data or ciphertext differ from what the sender sealed.
  auto plaintext = crypto::chacha20_poly1305_open(key->key, nonce, aad, ciphertext);
  if (!plaintext) return err(std::string("failed to decrypt peer RPC request envelope"));
  // The payload hash is taken over the hex text of the plaintext, the same way seal_response
  // computes it.
  if (sha256_hex(mesh::encode_hex(*plaintext)) != r.plaintext_payload_hash) {
    return err(std::string("peer_rpc_request_envelope.plaintext_payload_hash mismatch"));
  }
  auto parsed = json::parse(*plaintext);
  if (!parsed) return err(parsed.error().to_string());
  r.payload = std::move(parsed).value();
  const Value& p = r.payload;

  auto pv = required_usize(p, "version");
  if (!pv) return err(std::move(pv).error());
  if (*pv != 1) return err(std::string("request payload version must be 1"));
  if (string_member(p, "kind") != std::optional<std::string>("quorvalent_mesh_peer_rpc_request_payload")) {
    return err(std::string("request payload kind must be quorvalent_mesh_peer_rpc_request_payload"));
  }
  // Compares the payload's raw text with the envelope's trimmed value, so the payload must hold
  // exactly the trimmed text.
  auto text_equals = [&](std::string_view key, const std::string& expected,
                         const char* mismatch) -> Status<std::string> {
    auto v = required_string(p, key);
    if (!v) return err(std::move(v).error());
    if (*v != expected) return err(std::string(mismatch));
    return Unit{};
  };
  if (auto s = text_equals("request_id", r.request_id, "request payload request_id mismatch"); !s) return err(s.error());
  if (auto s = text_equals("intent", r.intent, "request payload intent mismatch"); !s) return err(s.error());
  {
    auto q = required_string(p, "query");
    if (!q) return err(std::move(q).error());
    r.query = trimmed(*q);
    const std::size_t n = utf8_char_count(r.query);
    // Trimmed before counting; a query of only spaces is refused as 0 characters.
    if (n == 0 || n > 4096) return err(std::string("request payload query must be 1 to 4096 characters"));
  }
  {
    auto l = required_usize(p, "limit");
    if (!l) return err(std::move(l).error());
    // The sealed limit must equal the envelope's result_limit, so the budgets checked above are
    // the ones the search uses.
    if (*l != r.result_limit) return err(std::string("request payload limit mismatch"));
  }
  if (auto s = text_equals("privacy_ceiling", ceiling_name, "request payload privacy_ceiling mismatch"); !s) {
    return err(s.error());
  }
  if (auto s = text_equals("source_device_id", r.source_device_id, "request payload source_device_id mismatch"); !s) {
    return err(s.error());
  }
  if (auto s = text_equals("target_device_id", r.target_device_id, "request payload target_device_id mismatch"); !s) {
    return err(s.error());
  }
  // Both flags must be JSON booleans with these exact values; absent or other types are refused.
  const Value* verbatim = p.find("verbatim_evidence_required");
  if (verbatim == nullptr || verbatim->as_bool() != std::optional<bool>(true)) {
    return err(std::string("request payload must require verbatim evidence"));
  }
  const Value* copy = p.find("copy_remote_memory_into_local_store");
  if (copy == nullptr || copy->as_bool() != std::optional<bool>(false)) {
    return err(std::string("request payload must not request copying remote memory"));
  }
  return r;
}

// One bounded search's outcome: evidence items with their content excerpts, counts, record content
// hashes and the policy and telemetry facts the sealed payload reports.
struct PeerRpcLocalExecution {
  json::Array evidence;
  std::uint64_t result_count = 0;
  std::uint64_t used_chars = 0;
  std::vector<std::string> result_record_hashes;
  std::string query_hash;
  std::string telemetry_event_id;
  LearningPolicy policy;
  LearningPolicySearchMeta meta;
};

// A non-string or absent scope member leaves that scope field unset.
std::optional<std::string> scope_text(const Value& scope, std::string_view key) {
  const Value* v = scope.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string()->str();
}

// Searches the local store within the request's scope, ceiling and limit, trims the hits into the
// evidence budget and appends one telemetry event; the event is the only write of its own.
Result<PeerRpcLocalExecution, std::string> run_local_search(const std::filesystem::path& store_dir,
                                                            const OpenedPeerRpcRequest& r) {
  // The requester's scope, searched under its ceiling (itself within ours).
  Scope scope;
  // A payload without an object "scope" searches with an empty scope.
  if (const Value* s = r.payload.find("scope"); s != nullptr && s->is_object()) {
    scope.tenant_id = scope_text(*s, "tenant_id");
    scope.user_id = scope_text(*s, "user_id");
    scope.agent_id = scope_text(*s, "agent_id");
    scope.wing = scope_text(*s, "wing");
    scope.room = scope_text(*s, "room");
    scope.workspace_id = scope_text(*s, "workspace_id");
    scope.group_ids = string_array(*s);
  }
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  // Monotonic time, so the reported latency cannot go negative when the wall clock moves.
  const std::uint64_t started_ns = monotonic_ns();
  // The search may write index files and the log is rewritten: locked from
  // the reads below to the last write, the log read first so that a broken
  // log fails the call before anything is written.
  auto change = open_store_for_change(store_dir);
  if (!change) return err(durable_store_error_text(change.error()));
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  auto telemetry = open_telemetry_log(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());
  SearchRequest request;
  request.query = r.query;
  request.scope = scope;
  request.privacy_ceiling = r.privacy_ceiling;
  request.limit = r.result_limit;
  // The request's own limit and ceiling are used, both already checked against the receiver's and
  // the session's bounds.
  std::vector<SearchHit> hits = change->store.search(request);
  PeerRpcLocalExecution out;
  out.policy = *policy;
  // Applied before the evidence loop, which then walks hits in their resulting order.
  out.meta = apply_learning_policy_to_hits(*policy, hits);
  out.query_hash = telemetry_hash(r.query);

  TelemetryEvent event;
  for (const SearchHit& hit : hits) {
    // Stops once the total budget is spent; hits after that point are neither returned nor
    // recorded in telemetry.
    if (out.used_chars >= kEvidenceMaxChars) break;
    const ContextExcerpt excerpt = verbatim_context_excerpt(
        hit.record.content, std::min(kEvidenceMaxChars - out.used_chars, kEvidenceMaxCharsPerHit));
    // A hit whose excerpt is empty is skipped and counted nowhere.
    if (excerpt.text.empty()) continue;
    const std::uint64_t chars = utf8_char_count(excerpt.text);
    const MemoryRecord& record = hit.record;
    const std::string content_hash = telemetry_hash(record.content);
    // Telemetry gets ids, content hashes, scores and reasons, never the content itself.
    event.result_record_ids.push_back(record.id);
    event.result_record_hashes.push_back(content_hash);
    event.result_scores.push_back(hit.score);
    event.result_reasons.push_back(hit.reasons);
    out.result_record_hashes.push_back(content_hash);
    out.evidence.push_back(Object{
        {"id", record.id},
        {"wing", record.wing},
        {"room", record.room},
        {"score", std::isfinite(hit.score) ? Value(static_cast<double>(hit.score)) : Value(nullptr)},
        {"reasons", text_array(hit.reasons)},
        {"content", excerpt.text},
        {"verbatim", true},
        {"truncated", excerpt.truncated},
        {"content_chars", chars},
        {"privacy_class", std::string(as_str(record.privacy_class))},
        {"source_uri", json::optional_text(record.source_uri)},
        {"source_hash", json::optional_text(record.source_hash)},
        {"source_device_id", local_id},
        {"remote_to_requester", true},
    });
    out.used_chars += chars;
  }
  // Counts returned evidence, which can be fewer than the hits found when the budget runs out or
  // excerpts are empty.
  out.result_count = out.evidence.size();
  const std::uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  event.kind = "mesh_peer_rpc_request_execute";
  event.at_unix_ms = r.now;
  event.latency_ms = latency_ms;
  event.tenant_id = scope.tenant_id;
  event.user_id = scope.user_id;
  event.agent_id = scope.agent_id;
  event.wing = scope.wing;
  event.room = scope.room;
  event.privacy_ceiling = std::string(as_str(r.privacy_ceiling));
  event.query_hash = out.query_hash;
  event.limit = r.result_limit;
  event.result_count = out.result_count;
  // A failed append fails the whole call before any response is sealed.
  auto stored = append_telemetry_event(store_dir, *telemetry, std::move(event));
  if (!stored) return err(std::move(stored).error());
  out.telemetry_event_id = stored->id;
  return out;
}

struct SealedResponse {
  Value envelope;
  std::string envelope_hash;
  std::string request_envelope_hash;
  std::string response_id;
};

// Seals the search outcome into a response envelope bound to the same session with source and
// target swapped, and signs it with this device's key. The receiver must reproduce the payload
// hash, associated data and signed text exactly, so their inputs are fixed here.
Result<SealedResponse, std::string> seal_response(const std::filesystem::path& store_dir,
                                                  const OpenedPeerRpcRequest& r, const PeerRpcLocalExecution& x) {
  SealedResponse out;
  // The id is "mesh_rpc_resp_" plus the first 16 hex digits of a hash over request id, target,
  // source and time, 30 characters in all, within the opener's 1 to 128 rule.
  out.response_id = "mesh_rpc_resp_" + sha256_hex(r.request_id + ":" + r.target_device_id + ":" +
                                                   r.source_device_id + ":" + u128_to_string(r.now))
                                           .substr(0, 16);
  // Hashed over the canonical form of the envelope as received, so member order in the request
  // does not change it.
  out.request_envelope_hash = sha256_hex(json::to_canonical_compact(r.envelope));
  const u128 issued = r.now;
  // The response never outlives either the session or the request: with a session ending at 1000
  // and a request at 900, it expires at 900.
  const u128 expires = std::min(r.session.expires_at_unix_ms, r.expires_at_unix_ms);
  const std::string ceiling_name(as_str(r.privacy_ceiling));

  // Built in this device's direction: source and target ids are swapped relative to the request.
  const Value payload = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_response_payload"},
      {"response_id", out.response_id},
      {"request_id", r.request_id},
      {"request_envelope_hash", out.request_envelope_hash},
      {"source_device_id", r.target_device_id},
      {"target_device_id", r.source_device_id},
      {"result_count", x.result_count},
      {"used_chars", x.used_chars},
      {"max_chars", kEvidenceMaxChars},
      {"max_chars_per_hit", kEvidenceMaxCharsPerHit},
      {"privacy_ceiling", ceiling_name},
      {"evidence", x.evidence},
      {"telemetry_event_id", x.telemetry_event_id},
      {"learning_policy", Object{{"enabled", x.policy.enabled},
                                 {"mode", x.policy.mode},
                                 {"applied", x.meta.applied},
                                 {"reranked", x.meta.reranked},
                                 {"shadow_preview_ids", text_array(x.meta.shadow_preview_ids)}}},
      {"result_contract", Object{{"verbatim_evidence", true},
                                 {"ranked_evidence_envelopes", true},
                                 {"preserves_source_device_id", true},
                                 {"copies_remote_memory_into_requester_store", false},
                                 {"raw_memory_history_replayed", false}}},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
  };
  const std::string plaintext = json::to_canonical_compact(payload);
  // Hashed over the hex of the plaintext, matching how open_response checks
  // plaintext_payload_hash.
  const std::string plaintext_payload_hash = sha256_hex(mesh::encode_hex(plaintext));

  crypto::ChaChaNonce nonce{};
  // A fresh random nonce for each response; if none can be drawn, nothing is sealed and the call
  // fails.
  if (auto drawn = crypto::random_bytes(nonce); !drawn) {
    return err("failed to generate peer RPC response nonce: " + drawn.error().text);
  }
  const std::string nonce_hex = mesh::encode_hex(nonce);
  // The response runs the other way: this device is its source.
  const mesh::PeerRpcSessionBinding binding{r.target_device_id,
                                            r.target_public_key_fingerprint,
                                            r.source_device_id,
                                            r.source_public_key_fingerprint,
                                            r.transport_session_offer_hash,
                                            r.transport_session_plan_hash,
                                            r.preflight_envelope_hash,
                                            r.session_nonce_hash,
                                            r.shared_secret_fingerprint};
  const std::string aad = mesh::mesh_peer_rpc_response_envelope_associated_data(
      binding, r.request_id, out.request_envelope_hash, out.response_id, x.result_count, ceiling_name, nonce_hex,
      issued, expires);
  const std::string associated_data_hash = sha256_hex(aad);

  // The response key label, so this ciphertext cannot be opened with the request key.
  auto key = mesh::mesh_transport_session_aead_key(r.session, mesh::kResponseKeyInfo);
  if (!key) return err(std::move(key).error());
  if (key->shared_secret_fingerprint != r.shared_secret_fingerprint) {
    return err(std::string("stored transport session response shared secret mismatch"));
  }
  auto sealed = crypto::chacha20_poly1305_seal(key->key, nonce, aad, plaintext);
  if (!sealed) return err(std::string("failed to encrypt peer RPC response payload"));
  const std::string ciphertext_hex = mesh::encode_hex(*sealed);
  const std::string ciphertext_hash = sha256_hex(ciphertext_hex);

  // The key must load and its fingerprint must be the request's target fingerprint, this device's,
  // before anything is signed; by then the telemetry event is already appended.
  mesh::LocalKey signing = mesh::local_signing_key(store_dir);
  if (!signing || !signing->has_value()) {
    return err(std::string("local signing key is unavailable for peer RPC response envelope"));
  }
  if (mesh::public_key_fingerprint((*signing)->public_key()) != r.target_public_key_fingerprint) {
    return err(std::string("local signing key fingerprint does not match response source device"));
  }
  // The signed text covers the binding, both ids, the request envelope hash and the three content
  // hashes, in the order open_response rebuilds it.
  const std::string signing_text = mesh::mesh_peer_rpc_response_envelope_signature_payload(
      binding, r.request_id, out.request_envelope_hash, out.response_id, ciphertext_hash, associated_data_hash,
      plaintext_payload_hash, issued, expires);
  const std::string signature = mesh::encode_hex((*signing)->sign(signing_text));

  out.envelope = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_response_envelope"},
      {"source_device_id", r.target_device_id},
      {"source_public_key_fingerprint", r.target_public_key_fingerprint},
      {"target_device_id", r.source_device_id},
      {"target_public_key_fingerprint", r.source_public_key_fingerprint},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"transport_session_offer_hash", r.transport_session_offer_hash},
      {"transport_session_plan_hash", r.transport_session_plan_hash},
      {"preflight_envelope_hash", r.preflight_envelope_hash},
      {"session_nonce_hash", r.session_nonce_hash},
      {"shared_secret_fingerprint", r.shared_secret_fingerprint},
      {"request_id", r.request_id},
      {"response_id", out.response_id},
      {"result_count", x.result_count},
      {"request_envelope_hash", out.request_envelope_hash},
      {"used_chars", x.used_chars},
      {"privacy_ceiling", ceiling_name},
      {"encryption_suite", "chacha20poly1305"},
      {"key_derivation", "hkdf-sha256"},
      {"encryption_nonce", nonce_hex},
      {"encryption_nonce_encoding", "raw12_hex"},
      {"ciphertext_hex", ciphertext_hex},
      {"ciphertext_hash", ciphertext_hash},
      {"ciphertext_encoding", "hex"},
      {"associated_data_hash", associated_data_hash},
      {"plaintext_payload_hash", plaintext_payload_hash},
      {"result_record_hashes", text_array(x.result_record_hashes)},
      {"issued_at_unix_ms", ms_value(issued)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format",
       mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::ResponseEnvelope)},
  };
  // Recorded in the inbox receipt and returned, so both ends can refer to the same response.
  out.envelope_hash = sha256_hex(json::to_canonical_compact(out.envelope));
  return out;
}

// The request-side receipt: both envelope_hash and request_envelope_hash hold the request
// envelope's hash, and the response ids link it to what was sent back.
mesh::MeshPeerRpcInboxReceipt executed_request_receipt(const OpenedPeerRpcRequest& r, const PeerRpcLocalExecution& x,
                                                       const SealedResponse& response) {
  mesh::MeshPeerRpcInboxReceipt receipt;
  receipt.direction = "request";
  receipt.peer_device_id = r.source_device_id;
  receipt.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  receipt.envelope_kind = "quorvalent_mesh_peer_rpc_request_envelope";
  receipt.envelope_hash = response.request_envelope_hash;
  receipt.ciphertext_hash = r.ciphertext_hash;
  receipt.plaintext_payload_hash = r.plaintext_payload_hash;
  receipt.request_id = r.request_id;
  receipt.request_envelope_hash = response.request_envelope_hash;
  receipt.response_id = response.response_id;
  receipt.response_envelope_hash = response.envelope_hash;
  receipt.status = "request_executed";
  receipt.received_at_unix_ms = r.now;
  receipt.privacy_ceiling = std::string(as_str(r.privacy_ceiling));
  receipt.result_count = x.result_count;
  receipt.used_chars = x.used_chars;
  return receipt;
}

}  // namespace

// Opens and verifies, searches, seals and records in that order; a failure after the search leaves
// its telemetry event written but records no receipt.
Result<Value, std::string> mesh_peer_rpc_request_execute_payload(const std::filesystem::path& store_dir,
                                                                const Value& arguments) {
  auto opened = open_request(store_dir, arguments);
  if (!opened) return err(std::move(opened).error());
  const OpenedPeerRpcRequest& r = *opened;
  auto execution = run_local_search(store_dir, r);
  if (!execution) return err(std::move(execution).error());
  const PeerRpcLocalExecution& x = *execution;
  auto response = seal_response(store_dir, r, x);
  if (!response) return err(std::move(response).error());
  // Recorded only after sealing, so every receipt names a response that was built.
  auto receipt = mesh::record_mesh_peer_rpc_inbox_receipt(store_dir, executed_request_receipt(r, x, *response));
  if (!receipt) return err(std::move(receipt).error());
  const std::string ceiling_name(as_str(r.privacy_ceiling));
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_request_execute"},
      {"verified_request_envelope", true},
      {"peer_rpc_response_envelope", response->envelope},
      {"peer_rpc_response_envelope_hash", response->envelope_hash},
      {"inbox_receipt", *receipt},
      {"source_peer", Object{{"id", r.source_device_id},
                             {"trust_state", r.source_peer.trust_state},
                             {"public_key_fingerprint", r.source_public_key_fingerprint},
                             {"public_key_fingerprint_algorithm", "sha256"},
                             {"signature_verified", true},
                             {"raw_identity_public_key_returned", false}}},
      {"local_device", Object{{"id", member_or(r.local_identity, "id", nullptr)},
                              {"public_key_fingerprint", member_or(r.local_identity, "public_key_fingerprint", nullptr)},
                              {"public_key_fingerprint_algorithm", "sha256"},
                              {"raw_identity_public_key_returned", false}}},
      {"execution", Object{{"local_search_executed", true},
                           {"retrieval_uses_llm", false},
                           {"result_count", x.result_count},
                           {"used_chars", x.used_chars},
                           {"query_hash", x.query_hash},
                           {"raw_query_returned", false},
                           {"plaintext_payload_returned", false},
                           {"verbatim_evidence_encrypted", true},
                           {"telemetry_event_id", x.telemetry_event_id}}},
      {"response_contract", Object{{"encrypted_peer_rpc_response_envelope_implemented", true},
                                   {"encrypted_peer_rpc_transport_implemented", false},
                                   {"can_send_now", false},
                                   {"remote_result_import_allowed", false},
                                   {"copies_remote_memory_into_requester_store", false},
                                   {"single_writer_scope", "per_device_local_store"},
                                   {"bounded_result_limit", r.result_limit},
                                   {"privacy_ceiling", ceiling_name},
                                   {"raw_query_returned", false},
                                   {"plaintext_request_returned", false},
                                   {"plaintext_response_returned", false},
                                   {"ciphertext_returned", true},
                                   {"shared_secret_returned", false},
                                   {"ephemeral_private_key_returned", false},
                                   {"private_key_material_returned", false},
                                   {"raw_identity_public_key_returned", false},
                                   {"memory_content_returned", false},
                                   {"cloud_plaintext_storage", false}}},
  });
}

namespace {

constexpr const char* kResponsePrefix = "peer_rpc_response_envelope.";
// The response ciphertext may be twice the request's, since the response carries evidence text.
constexpr std::size_t kMaxResponseCiphertextHexChars = 262144;

// Filled by open_response; the last group holds the caller's display budget and ceiling, which
// display_evidence reads.
struct OpenedPeerRpcResponse {
  std::string source_device_id;
  std::string target_device_id;
  std::string request_id;
  std::string response_id;
  std::string source_public_key_fingerprint;
  std::string target_public_key_fingerprint;
  std::string transport_session_offer_hash;
  std::string transport_session_plan_hash;
  std::string preflight_envelope_hash;
  std::string session_nonce_hash;
  std::string shared_secret_fingerprint;
  std::string request_envelope_hash;
  std::string ciphertext_hash;
  std::string associated_data_hash;
  std::string plaintext_payload_hash;
  std::uint64_t result_count = 0;
  std::uint64_t used_chars = 0;
  PrivacyClass privacy_ceiling = PrivacyClass::Internal;
  u128 issued_at_unix_ms = 0;
  u128 expires_at_unix_ms = 0;
  Value envelope;
  MeshPeerRecord source_peer;
  Value local_identity;
  mesh::MeshTransportSessionRecord session;
  std::string recomputed_shared_secret_fingerprint;
  Value payload;
  // Defaults that stand until the caller's arguments replace them in open_response.
  std::uint64_t max_result_count = 50;
  std::uint64_t max_chars = 4000;
  PrivacyClass requester_ceiling = PrivacyClass::Regulated;
  u128 now = 0;
};

// A trimmed id of 1 to 128 characters, with errors named under the response prefix.
Result<std::string, std::string> trimmed_id_field(const Value& env, std::string_view key) {
  auto v = required_string(env, key);
  if (!v) return err(std::move(v).error());
  std::string t = trimmed(*v);
  const std::size_t n = utf8_char_count(t);
  if (n == 0 || n > 128) return err(std::string(kResponsePrefix) + std::string(key) + " must be 1 to 128 characters");
  return t;
}

std::optional<std::string> kept_text(const Value& arguments, std::string_view key) {
  if (auto v = optional_string(arguments, key)) {
    std::string t = trimmed(*v);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// Three outcomes: absent or blank gives an empty optional, a malformed hash an error, and a
// lower-cased 64-digit hash the value.
Result<std::optional<std::string>, std::string> kept_hash(const Value& arguments, std::string_view key) {
  if (auto v = optional_string(arguments, key)) {
    std::string t = to_lower_ascii(trim_white_space(*v));
    if (t.empty()) return std::optional<std::string>();
    if (!is_lower_hex_of_length(t, 64)) return err(std::string(key) + " must be a 64-character SHA-256 hex string");
    return std::optional<std::string>(t);
  }
  return std::optional<std::string>();
}

// Opens a response in much the same order as open_request, with the local target checked before
// the pinned source. It adds the requester's display budget and an expected request-envelope hash,
// and lets allow_expired also cover the session's expiry.
Result<OpenedPeerRpcResponse, std::string> open_response(const std::filesystem::path& store_dir,
                                                         const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_response_open"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* envelope_arg = arguments.find("peer_rpc_response_envelope");
  if (envelope_arg == nullptr) return err(std::string("peer_rpc_response_envelope is required"));
  const Value& env = *envelope_arg;
  OpenedPeerRpcResponse r;
  r.envelope = env;
  const std::string pre = kResponsePrefix;

  auto version = required_usize(env, "version");
  if (!version) return err(std::move(version).error());
  if (*version != 1) return err(pre + "version must be 1");
  if (string_member(env, "kind") != std::optional<std::string>("quorvalent_mesh_peer_rpc_response_envelope")) {
    return err(pre + "kind must be quorvalent_mesh_peer_rpc_response_envelope");
  }
  {
    auto v = required_string(env, "source_device_id");
    if (!v) return err(std::move(v).error());
    r.source_device_id = trimmed(*v);
    if (r.source_device_id.empty()) return err(pre + "source_device_id must not be empty");
  }
  {
    auto v = hex64_field(env, "source_public_key_fingerprint", kResponsePrefix);
    if (!v) return err(std::move(v).error());
    r.source_public_key_fingerprint = *v;
  }
  {
    auto v = required_string(env, "target_device_id");
    if (!v) return err(std::move(v).error());
    r.target_device_id = trimmed(*v);
    if (r.target_device_id.empty()) return err(pre + "target_device_id must not be empty");
  }
  for (auto [key, out] : {std::pair{"target_public_key_fingerprint", &r.target_public_key_fingerprint},
                          std::pair{"transport_session_offer_hash", &r.transport_session_offer_hash},
                          std::pair{"transport_session_plan_hash", &r.transport_session_plan_hash},
                          std::pair{"preflight_envelope_hash", &r.preflight_envelope_hash},
                          std::pair{"session_nonce_hash", &r.session_nonce_hash},
                          std::pair{"shared_secret_fingerprint", &r.shared_secret_fingerprint}}) {
    auto v = hex64_field(env, key, kResponsePrefix);
    if (!v) return err(std::move(v).error());
    *out = *v;
  }
  {
    auto v = trimmed_id_field(env, "request_id");
    if (!v) return err(std::move(v).error());
    r.request_id = *v;
    auto h = hex64_field(env, "request_envelope_hash", kResponsePrefix);
    if (!h) return err(std::move(h).error());
    r.request_envelope_hash = *h;
    auto w = trimmed_id_field(env, "response_id");
    if (!w) return err(std::move(w).error());
    r.response_id = *w;
  }
  {
    auto v = required_usize(env, "result_count");
    if (!v) return err(std::move(v).error());
    // Caps on what the envelope claims; used_chars must also equal the sealed payload's figure
    // further down.
    if (*v > 50) return err(pre + "result_count must be at most 50");
    r.result_count = *v;
    auto u = required_usize(env, "used_chars");
    if (!u) return err(std::move(u).error());
    if (*u > 20000) return err(pre + "used_chars must be bounded");
    r.used_chars = *u;
  }
  {
    auto c = privacy_class_field(env, "privacy_ceiling");
    if (!c) return err(std::move(c).error());
    r.privacy_ceiling = *c;
  }
  // Only the exact lower-case names are accepted, as for requests.
  if (auto s = fixed_text_field(env, "encryption_suite", "chacha20poly1305", kResponsePrefix); !s) return err(s.error());
  if (auto s = fixed_text_field(env, "key_derivation", "hkdf-sha256", kResponsePrefix); !s) return err(s.error());
  auto read_nonce = envelope_nonce(env);
  if (!read_nonce) return err(std::move(read_nonce).error());
  std::string nonce_hex = std::move(read_nonce->hex);
  const crypto::ChaChaNonce nonce = read_nonce->bytes;
  std::string ciphertext;
  std::string ciphertext_hex;
  {
    auto v = required_string(env, "ciphertext_hex");
    if (!v) return err(std::move(v).error());
    ciphertext_hex = to_lower_ascii(trim_white_space(*v));
    if (ciphertext_hex.empty() || ciphertext_hex.size() > kMaxResponseCiphertextHexChars) {
      return err(pre + "ciphertext_hex must be non-empty and bounded");
    }
    auto bytes = mesh::decode_hex_bytes(ciphertext_hex, "ciphertext_hex");
    if (!bytes) return err(std::move(bytes).error());
    ciphertext = std::move(bytes).value();
  }
  {
    auto v = hex64_field(env, "ciphertext_hash", kResponsePrefix);
    if (!v) return err(std::move(v).error());
    if (*v != sha256_hex(ciphertext_hex)) return err(pre + "ciphertext_hash does not match ciphertext");
    r.ciphertext_hash = *v;
    auto a = hex64_field(env, "associated_data_hash", kResponsePrefix);
    if (!a) return err(std::move(a).error());
    r.associated_data_hash = *a;
    auto p = hex64_field(env, "plaintext_payload_hash", kResponsePrefix);
    if (!p) return err(std::move(p).error());
    r.plaintext_payload_hash = *p;
  }
  {
    auto issued = required_u128(env, "issued_at_unix_ms");
    if (!issued) return err(std::move(issued).error());
    auto expires = required_u128(env, "expires_at_unix_ms");
    if (!expires) return err(std::move(expires).error());
    if (*expires <= *issued) return err(pre + "expires_at_unix_ms must be after issued_at_unix_ms");
    r.issued_at_unix_ms = *issued;
    r.expires_at_unix_ms = *expires;
  }
  if (auto s = fixed_text_field(env, "signature_algorithm", "ed25519", kResponsePrefix); !s) return err(s.error());
  std::string signature;
  {
    auto v = required_string(env, "signature");
    if (!v) return err(std::move(v).error());
    signature = to_lower_ascii(trim_white_space(*v));
    if (!is_lower_hex_of_length(signature, 128)) return err(pre + "signature must be a 128-character Ed25519 hex signature");
  }

  const std::optional<std::string> expected_source = kept_text(arguments, "expected_source_device_id");
  auto expected_fingerprint = kept_hash(arguments, "expected_source_public_key_fingerprint");
  if (!expected_fingerprint) return err(std::move(expected_fingerprint).error());
  const std::optional<std::string> expected_request = kept_text(arguments, "expected_request_id");
  auto expected_request_hash = kept_hash(arguments, "expected_request_envelope_hash");
  if (!expected_request_hash) return err(std::move(expected_request_hash).error());
  const std::optional<std::string> expected_response = kept_text(arguments, "expected_response_id");
  // Absent means 50, and 0 becomes 1; a response claiming more results than this is refused, not
  // cut.
  r.max_result_count = std::clamp<std::uint64_t>(optional_usize(arguments, "max_result_count").value_or(50), 1, 50);
  // Characters shown to the caller: absent means 4000, 0 becomes 1 and 50000 becomes 20000.
  r.max_chars = std::clamp<std::uint64_t>(optional_usize(arguments, "max_chars").value_or(4000), 1, 20000);
  auto given_ceiling = privacy_ceiling_argument(arguments);
  if (!given_ceiling) return err(std::move(given_ceiling).error());
  // Without a caller ceiling the requester measures against Regulated.
  if (*given_ceiling) r.requester_ceiling = **given_ceiling;
  const bool allow_expired = is_true(arguments, "allow_expired");

  r.local_identity = mesh::device_identity_payload(store_dir);
  const std::string local_id = string_member_or_empty(r.local_identity, "id");
  const std::string local_fingerprint = string_member_or_empty(r.local_identity, "public_key_fingerprint");
  // The response must be addressed to this device by both id and fingerprint.
  if (local_id.empty() || local_id != r.target_device_id || local_fingerprint != r.target_public_key_fingerprint) {
    return err(std::string("peer_rpc_response_envelope target is not the local device"));
  }
  auto source = pinned_peer(store_dir, r.source_device_id, "source_device_id", "source");
  if (!source) return err(std::move(source).error());
  if (sha256_hex(*source->public_key) != r.source_public_key_fingerprint) {
    return err(std::string("source_public_key_fingerprint does not match pinned peer key"));
  }
  r.source_peer = std::move(*source);
  if (expected_source && *expected_source != r.source_device_id) {
    return err(std::string("expected_source_device_id does not match response envelope"));
  }
  if (*expected_fingerprint && **expected_fingerprint != r.source_public_key_fingerprint) {
    return err(std::string("expected_source_public_key_fingerprint does not match response envelope"));
  }
  if (expected_request && *expected_request != r.request_id) {
    return err(std::string("expected_request_id does not match response envelope"));
  }
  if (*expected_request_hash && **expected_request_hash != r.request_envelope_hash) {
    return err(std::string("expected_request_envelope_hash does not match response envelope"));
  }
  if (expected_response && *expected_response != r.response_id) {
    return err(std::string("expected_response_id does not match response envelope"));
  }
  // Refused outright: display_evidence never has to drop whole results for count.
  if (r.result_count > r.max_result_count) {
    return err(std::string("response result_count exceeds requester display budget"));
  }
  if (privacy_above(r.privacy_ceiling, r.requester_ceiling)) {
    return err(std::string("response privacy_ceiling exceeds requester privacy ceiling"));
  }
  r.now = unix_ms_now();
  if (mesh::peer_rpc_envelope_expired(r.expires_at_unix_ms, r.now) && !allow_expired) {
    return err(std::string("peer_rpc_response_envelope is expired"));
  }

  const std::string ceiling_name(as_str(r.privacy_ceiling));
  const mesh::PeerRpcSessionBinding binding = sender_binding(r);
  const std::string aad = mesh::mesh_peer_rpc_response_envelope_associated_data(
      binding, r.request_id, r.request_envelope_hash, r.response_id, r.result_count, ceiling_name, nonce_hex,
      r.issued_at_unix_ms, r.expires_at_unix_ms);
  if (sha256_hex(aad) != r.associated_data_hash) return err(pre + "associated_data_hash mismatch");
  const std::string signing_text = mesh::mesh_peer_rpc_response_envelope_signature_payload(
      binding, r.request_id, r.request_envelope_hash, r.response_id, r.ciphertext_hash, r.associated_data_hash,
      r.plaintext_payload_hash, r.issued_at_unix_ms, r.expires_at_unix_ms);
  if (auto verified = mesh::verify_ed25519_hex_signature(*r.source_peer.public_key, signature, signing_text);
      !verified) {
    return err(verified.error());
  }

  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  mesh::TransportSessionFilter filter;
  // The requester holds the session as initiator, so only such sessions with this exact peer and
  // binding qualify.
  filter.role = "initiator";
  filter.peer_device_id = r.source_device_id;
  filter.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  filter.transport_session_offer_hash = r.transport_session_offer_hash;
  filter.transport_session_plan_hash = r.transport_session_plan_hash;
  filter.preflight_envelope_hash = r.preflight_envelope_hash;
  filter.session_nonce_hash = r.session_nonce_hash;
  filter.shared_secret_fingerprint = r.shared_secret_fingerprint;
  // allow_expired also lets an expired session be used, so an old response can still be opened.
  filter.check_expiry = !allow_expired;
  auto session = mesh::select_active_transport_session(sessions->sessions, filter, r.now);
  if (!session) return err(std::string("active finalized initiator transport session not found"));
  r.session = *session;
  if (r.session.intent != kQueryIntent) return err(std::string("transport session intent must be query_without_copy"));
  if (r.result_count > r.session.result_limit) {
    return err(std::string("response result_count exceeds finalized transport session budget"));
  }
  auto session_ceiling = privacy_class_from_str(r.session.privacy_ceiling);
  if (!session_ceiling) return err(std::move(session_ceiling).error());
  if (privacy_above(r.privacy_ceiling, *session_ceiling)) {
    return err(std::string("response privacy_ceiling exceeds finalized transport session ceiling"));
  }
  // The response key label, matching the one seal_response used.
  auto key = mesh::mesh_transport_session_aead_key(r.session, mesh::kResponseKeyInfo);
  if (!key) return err(std::move(key).error());
  if (key->shared_secret_fingerprint != r.shared_secret_fingerprint) {
    return err(std::string("stored transport session shared secret fingerprint mismatch"));
  }
  // Kept for the result's transport_session block, which reports that it matched.
  r.recomputed_shared_secret_fingerprint = key->shared_secret_fingerprint;
  auto plaintext = crypto::chacha20_poly1305_open(key->key, nonce, aad, ciphertext);
  if (!plaintext) return err(std::string("failed to decrypt peer RPC response envelope"));
  if (sha256_hex(mesh::encode_hex(*plaintext)) != r.plaintext_payload_hash) {
    return err(pre + "plaintext_payload_hash mismatch");
  }
  auto parsed = json::parse(*plaintext);
  if (!parsed) return err(parsed.error().to_string());
  r.payload = std::move(parsed).value();
  const Value& p = r.payload;

  auto pv = required_usize(p, "version");
  if (!pv) return err(std::move(pv).error());
  if (*pv != 1) return err(std::string("response payload version must be 1"));
  if (string_member(p, "kind") != std::optional<std::string>("quorvalent_mesh_peer_rpc_response_payload")) {
    return err(std::string("response payload kind must be quorvalent_mesh_peer_rpc_response_payload"));
  }
  using Expected = std::pair<const char*, const std::string*>;
  // Each sealed id and hash must equal the envelope's trimmed value exactly.
  for (auto [key, expected] : std::initializer_list<Expected>{{"response_id", &r.response_id},
                               {"request_id", &r.request_id},
                               {"request_envelope_hash", &r.request_envelope_hash},
                               {"source_device_id", &r.source_device_id},
                               {"target_device_id", &r.target_device_id}}) {
    auto v = required_string(p, key);
    if (!v) return err(std::move(v).error());
    if (*v != *expected) return err("response payload " + std::string(key) + " mismatch");
  }
  {
    auto c = required_usize(p, "result_count");
    if (!c) return err(std::move(c).error());
    if (*c != r.result_count) return err(std::string("response payload result_count mismatch"));
  }
  {
    auto v = required_string(p, "privacy_ceiling");
    if (!v) return err(std::move(v).error());
    if (*v != ceiling_name) return err(std::string("response payload privacy_ceiling mismatch"));
  }
  // `used_chars` of the envelope is bound by neither the associated data nor
  // the signature: only the sealed payload's figure is trusted, and an
  // envelope that states another one is refused.
  {
    // Compared after the signature, decryption and hash checks, so the figure returned is one the
    // sender sealed.
    auto u = required_usize(p, "used_chars");
    if (!u) return err(std::move(u).error());
    if (*u != r.used_chars) return err(std::string("response payload used_chars mismatch"));
  }
  const Value* evidence = p.find("evidence");
  if (evidence == nullptr || !evidence->is_array()) return err(std::string("response payload evidence must be an array"));
  // The sealed evidence count must equal the count the envelope states and the signature covers.
  if (evidence->as_array()->size() != r.result_count) {
    return err(std::string("response payload evidence length does not match result_count"));
  }
  return r;
}

// What is shown to the requester and the total characters of its content excerpts.
struct DisplayedEvidence {
  json::Array items;
  std::uint64_t chars = 0;
};

// Walks the sealed evidence in order within the display budget, checking each shown item's
// verbatim flag and class; items past the budget are never checked or shown.
Result<DisplayedEvidence, std::string> display_evidence(const OpenedPeerRpcResponse& r) {
  DisplayedEvidence out;
  const std::string response_ceiling(as_str(r.privacy_ceiling));
  // open_response already required "evidence" to be an array, so this lookup cannot be null here.
  const json::Array& items = *r.payload.find("evidence")->as_array();
  std::size_t taken = 0;
  for (const Value& item : items) {
    if (taken >= r.max_result_count) break;
    // Stops once the character budget is spent, even with items left.
    if (r.max_chars <= out.chars) break;
    ++taken;
    const Value* verbatim = item.find("verbatim");
    if (verbatim == nullptr || verbatim->as_bool() != std::optional<bool>(true)) {
      return err(std::string("response evidence must be marked verbatim"));
    }
    auto content = required_string(item, "content");
    if (!content) return err(std::move(content).error());
    // An item with no class takes the response's ceiling, which is already within the requester's.
    const std::string class_name = string_member(item, "privacy_class").value_or(response_ceiling);
    auto item_class = privacy_class_from_str(class_name);
    if (!item_class) return err(std::move(item_class).error());
    // Any one item above the requester's ceiling fails the whole call rather than being skipped.
    if (privacy_above(*item_class, r.requester_ceiling)) {
      return err(std::string("response evidence privacy_class exceeds requester ceiling"));
    }
    // Cut to what remains of the budget: with max_chars 4000, items of 3000 and 2500 characters
    // show 3000 and 1000, and the loop ends.
    const ContextExcerpt excerpt = verbatim_context_excerpt(*content, r.max_chars - out.chars);
    const std::uint64_t chars = utf8_char_count(excerpt.text);
    const Value* own_truncated = item.find("truncated");
    // "truncated" is true if the sender cut the item or the display did; display_truncated tells
    // which.
    const bool was_truncated = own_truncated != nullptr && own_truncated->as_bool() == std::optional<bool>(true);
    const Value* device = item.find("source_device_id");
    out.items.push_back(Object{
        {"id", member_or(item, "id", nullptr)},
        {"wing", member_or(item, "wing", nullptr)},
        {"room", member_or(item, "room", nullptr)},
        {"score", member_or(item, "score", nullptr)},
        {"reasons", member_or(item, "reasons", nullptr)},
        {"source_uri", member_or(item, "source_uri", nullptr)},
        {"source_hash", member_or(item, "source_hash", nullptr)},
        {"source_device_id", device != nullptr ? *device : Value(r.source_device_id)},
        {"content", excerpt.text},
        {"verbatim", true},
        {"truncated", was_truncated || excerpt.truncated},
        {"display_truncated", excerpt.truncated},
        {"content_chars", chars},
        {"privacy_class", std::string(as_str(*item_class))},
        {"remote_to_requester", true},
    });
    out.chars += chars;
  }
  return out;
}

}  // namespace

// Opens, displays, then records the receipt; a display failure records nothing, and the receipt
// holds both the sealed counts and what was shown.
Result<Value, std::string> mesh_peer_rpc_response_open_payload(const std::filesystem::path& store_dir,
                                                              const Value& arguments) {
  auto opened = open_response(store_dir, arguments);
  if (!opened) return err(std::move(opened).error());
  const OpenedPeerRpcResponse& r = *opened;
  auto shown = display_evidence(r);
  if (!shown) return err(std::move(shown).error());
  // Hashed over the envelope as received, the same form seal_response hashed before returning it.
  const std::string envelope_hash = sha256_hex(json::to_canonical_compact(r.envelope));
  const std::string ceiling_name(as_str(r.privacy_ceiling));

  mesh::MeshPeerRpcInboxReceipt receipt;
  receipt.direction = "response";
  receipt.status = "response_opened";
  receipt.peer_device_id = r.source_device_id;
  receipt.peer_public_key_fingerprint = r.source_public_key_fingerprint;
  receipt.envelope_kind = "quorvalent_mesh_peer_rpc_response_envelope";
  receipt.envelope_hash = envelope_hash;
  receipt.ciphertext_hash = r.ciphertext_hash;
  receipt.plaintext_payload_hash = r.plaintext_payload_hash;
  receipt.request_id = r.request_id;
  receipt.request_envelope_hash = r.request_envelope_hash;
  receipt.response_id = r.response_id;
  receipt.response_envelope_hash = envelope_hash;
  receipt.received_at_unix_ms = r.now;
  receipt.privacy_ceiling = ceiling_name;
  receipt.result_count = r.result_count;
  // Shown counts sit beside the sealed ones, so the receipt records how much the display budget
  // kept back.
  receipt.returned_result_count = shown->items.size();
  receipt.used_chars = r.used_chars;
  receipt.returned_chars = shown->chars;
  auto recorded = mesh::record_mesh_peer_rpc_inbox_receipt(store_dir, std::move(receipt));
  if (!recorded) return err(std::move(recorded).error());

  const std::uint64_t returned_count = shown->items.size();
  const std::uint64_t returned_chars = shown->chars;
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_response_open"},
      {"verified_response_envelope", true},
      {"peer_rpc_response_envelope_hash", envelope_hash},
      {"inbox_receipt", *recorded},
      {"source_peer", Object{{"id", r.source_device_id},
                             {"trust_state", r.source_peer.trust_state},
                             {"public_key_fingerprint", r.source_public_key_fingerprint},
                             {"public_key_fingerprint_algorithm", "sha256"},
                             {"signature_verified", true},
                             {"raw_identity_public_key_returned", false}}},
      {"local_device", Object{{"id", member_or(r.local_identity, "id", nullptr)},
                              {"public_key_fingerprint", member_or(r.local_identity, "public_key_fingerprint", nullptr)},
                              {"public_key_fingerprint_algorithm", "sha256"},
                              {"raw_identity_public_key_returned", false}}},
      {"transport_session", Object{{"session_id", r.session.session_id},
                                   {"role", r.session.role},
                                   {"transport_session_offer_hash", r.session.transport_session_offer_hash},
                                   {"transport_session_plan_hash", r.session.transport_session_plan_hash},
                                   {"preflight_envelope_hash", r.session.preflight_envelope_hash},
                                   {"session_nonce_hash", r.session.session_nonce_hash},
                                   {"expires_at_unix_ms", ms_value(r.session.expires_at_unix_ms)},
                                   {"shared_secret_fingerprint", r.recomputed_shared_secret_fingerprint},
                                   {"shared_secret_fingerprint_matches_session", true}}},
      {"decrypted_response", Object{{"response_id", r.response_id},
                                    {"request_id", r.request_id},
                                    {"request_envelope_hash", r.request_envelope_hash},
                                    {"result_count", r.result_count},
                                    {"used_chars", r.used_chars},
                                    {"returned_result_count", returned_count},
                                    {"returned_chars", returned_chars},
                                    {"max_chars", r.max_chars},
                                    {"privacy_ceiling", ceiling_name},
                                    {"evidence", std::move(shown->items)},
                                    {"result_contract", member_or(r.payload, "result_contract", nullptr)}}},
      {"display_contract", Object{{"encrypted_peer_rpc_response_open_implemented", true},
                                  {"encrypted_peer_rpc_transport_implemented", false},
                                  {"remote_result_import_allowed", false},
                                  {"remote_result_imported", false},
                                  {"copies_remote_memory_into_requester_store", false},
                                  {"single_writer_scope", "per_device_local_store"},
                                  {"bounded_result_limit", r.result_count},
                                  {"bounded_display_chars", r.max_chars},
                                  {"privacy_ceiling", ceiling_name},
                                  {"bounded_verbatim_evidence_returned", true},
                                  {"raw_query_returned", false},
                                  {"plaintext_request_returned", false},
                                  {"plaintext_response_payload_returned", false},
                                  {"full_history_returned", false},
                                  {"shared_secret_returned", false},
                                  {"ephemeral_private_key_returned", false},
                                  {"private_key_material_returned", false},
                                  {"raw_identity_public_key_returned", false},
                                  {"cloud_plaintext_storage", false}}},
  });
}

}  // namespace qv
