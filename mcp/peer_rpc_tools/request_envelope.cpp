/*
 * Builds the initiator's sealed peer-RPC query without writing anything. The caller's arguments
 * are validated first. The local signing key must match the advertised device identity, the peer
 * must be pinned, and an active finalized initiator transport session with that peer must exist
 * whose intent, result budget and privacy ceiling cover the request. A JSON payload holding the
 * query and scope is then sealed with ChaCha20-Poly1305 under the session's request-direction key,
 * with the session binding, ids, limit, ceiling, nonce and times as associated data. The hashes of
 * ciphertext, associated data and plaintext are signed with Ed25519, and the envelope is returned
 * with its canonical hash and fingerprint-only views of both devices and the session.
 */
#include "mcp/peer_rpc_tools/request_envelope.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "core/records/contracts.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/sealed_envelope.h"
#include "mesh/device_identity.h"
#include "mesh/key_text.h"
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

// Used for both the caller's ceiling and the stored session's ceiling, so an unknown name from
// either source fails the call with the same message.
Result<PrivacyClass, std::string> parse_privacy(std::string_view name) {
  auto c = privacy_class_from_name(name);
  if (!c) return err("unknown privacy class: " + std::string(name));
  return *c;
}

// The validated request with its defaults: 5 results, an Internal ceiling and a 300-second
// lifetime. An absent session_id leaves the choice to the session selection, which then accepts
// any matching active session.
struct RequestArguments {
  std::string peer_device_id;
  std::optional<std::string> session_id;
  std::string query;
  std::uint64_t limit = 5;
  PrivacyClass ceiling = PrivacyClass::Internal;
  std::uint64_t lifetime_seconds = 300;
};

// The checks run in a fixed order (approval, peer id, session_id, query, limit, ceiling,
// lifetime), and the first failure's error is returned unchanged.
Result<RequestArguments, std::string> request_arguments(const Value& arguments) {
  RequestArguments out;
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_peer_rpc_request_envelope"); !approved) {
    return err(std::move(approved).error());
  }
  auto peer = peer_device_id_argument(arguments);
  if (!peer) return err(std::move(peer).error());
  out.peer_device_id = std::move(*peer);
  // A session_id that is not a string, or is blank after trimming, is ignored rather than
  // rejected. Its 128 limit counts UTF-8 characters, not bytes.
  if (const Value* v = arguments.find("session_id"); v != nullptr && v->is_string()) {
    std::string id = trimmed(v->as_string()->str());
    if (!id.empty()) {
      if (utf8_char_count(id) > 128) return err(std::string("session_id must be at most 128 characters"));
      out.session_id = std::move(id);
    }
  }
  auto query = required_string(arguments, "query");
  if (!query) return err(std::move(query).error());
  // The query is trimmed before the emptiness check, so a query of only spaces fails with "must
  // not be empty".
  out.query = trimmed(*query);
  if (out.query.empty()) return err(std::string("query must not be empty"));
  if (utf8_char_count(out.query) > 4096) return err(std::string("query must be at most 4096 characters"));
  // The limit is clamped rather than rejected: 0 becomes 1 and 80 becomes 50.
  if (auto limit = optional_usize(arguments, "limit")) out.limit = std::clamp<std::uint64_t>(*limit, 1, 50);
  // There are three outcomes: an error, no ceiling (the Internal default stays), or a name that
  // must then parse as a privacy class.
  auto ceiling = privacy_ceiling_text(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  if (*ceiling) {
    auto parsed = parse_privacy(**ceiling);
    if (!parsed) return err(std::move(parsed).error());
    out.ceiling = *parsed;
  }
  // Unlike limit, a lifetime outside 60..3600 seconds is an error, not clamped.
  if (auto lifetime = optional_usize(arguments, "expires_in_seconds")) {
    if (*lifetime < 60 || *lifetime > 3600) return err(std::string("expires_in_seconds must be between 60 and 3600"));
    out.lifetime_seconds = *lifetime;
  }
  return out;
}

}  // namespace

Result<Value, std::string> mesh_peer_rpc_request_envelope_payload(const std::filesystem::path& store_dir,
                                                                 const Value& arguments) {
  auto args = request_arguments(arguments);
  if (!args) return err(std::move(args).error());
  // The ceiling text is derived once from the enum, so the payload, the associated data and the
  // envelope all carry the same string.
  const std::string ceiling_name(as_str(args->ceiling));

  // An identity payload lacking id or public_key_fingerprint yields empty strings here. The empty
  // id is refused below.
  const Value identity = mesh::device_identity_payload(store_dir);
  const std::string source_id = string_member_or_empty(identity, "id");
  const std::string source_fingerprint = string_member_or_empty(identity, "public_key_fingerprint");
  // LocalKey has two levels: the outer check catches a failed load, and has_value catches a store
  // that has no key.
  mesh::LocalKey key = mesh::local_signing_key(store_dir);
  if (!key || !key->has_value()) {
    return err(std::string("local signing key is unavailable for peer RPC request envelope"));
  }
  const mesh::SigningKey& signing_key = **key;
  // Prevents signing with a key whose fingerprint differs from the source_public_key_fingerprint
  // placed in the envelope, which the receiver checks against its pinned copy of this device.
  if (source_id.empty() || mesh::public_key_fingerprint(signing_key.public_key()) != source_fingerprint) {
    return err(std::string("local signing key fingerprint does not match advertised device identity"));
  }

  // The target fingerprint is recomputed as SHA-256 hex of the pinned peer's public key rather
  // than taken from stored text.
  auto peer = pinned_peer(store_dir, args->peer_device_id, "peer_device_id", "peer");
  if (!peer) return err(std::move(peer).error());
  const std::string target_fingerprint = sha256_hex(*peer->public_key);

  // A single timestamp serves for session activity, the request id, issued_at and the expiry base,
  // so all of them agree.
  const u128 now = unix_ms_now();
  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  // Only sessions where this device is the initiator, with this peer id and this peer key
  // fingerprint, qualify. A given session_id narrows the choice further.
  mesh::TransportSessionFilter filter;
  filter.role = "initiator";
  filter.peer_device_id = args->peer_device_id;
  filter.peer_public_key_fingerprint = target_fingerprint;
  filter.session_id = args->session_id;
  auto session = mesh::select_active_transport_session(sessions->sessions, filter, now);
  if (!session) return err(std::string("active finalized initiator transport session not found"));

  // The session's finalized terms bound the request. For example, a session budget of 10 refuses
  // limit 20, and a caller ceiling above the session ceiling is refused.
  if (session->intent != kQueryIntent) return err(std::string("transport session intent must be query_without_copy"));
  if (session->result_limit < args->limit) {
    return err(std::string("limit exceeds finalized transport session result budget"));
  }
  auto session_ceiling = parse_privacy(session->privacy_ceiling);
  if (!session_ceiling) return err(std::move(session_ceiling).error());
  if (privacy_above(args->ceiling, *session_ceiling)) {
    return err(std::string("privacy_ceiling exceeds finalized transport session privacy ceiling"));
  }

  // Derives the request-direction AEAD key from the stored session. The fingerprint comparison
  // catches a stored session whose secret and recorded fingerprint disagree.
  auto request_key = mesh::mesh_transport_session_aead_key(*session, mesh::kRequestKeyInfo);
  if (!request_key) return err(std::move(request_key).error());
  if (request_key->shared_secret_fingerprint != session->shared_secret_fingerprint) {
    return err(std::string("stored transport session shared secret fingerprint mismatch"));
  }

  // The expiry is the earlier of now plus lifetime and the session expiry. For example, with
  // now=1,000,000 ms and 300 s, the candidate is 1,300,000. If the session ends at 1,200,000, the
  // envelope expires at 1,200,000.
  const u128 expires = std::min<u128>(now + static_cast<u128>(args->lifetime_seconds) * 1000, session->expires_at_unix_ms);
  // The scope is read from the raw arguments, not from RequestArguments, and enters only the
  // sealed payload.
  const Scope scope = scope_from_arguments(arguments);
  // The id is the first 16 hex characters of SHA-256 over offer hash, peer id, query and now,
  // joined by colons. The same query sent one millisecond later gets a different id.
  const std::string request_id = "mesh_rpc_req_" + sha256_hex(session->transport_session_offer_hash + ":" +
                                                              args->peer_device_id + ":" + args->query + ":" +
                                                              u128_to_string(now))
                                                       .substr(0, 16);

  // Only this object is encrypted. The query text and scope appear nowhere else in the output.
  const Value payload = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_request_payload"},
      {"request_id", request_id},
      {"intent", kQueryIntent},
      {"query", args->query},
      {"limit", args->limit},
      {"privacy_ceiling", ceiling_name},
      {"scope", Object{{"tenant_id", optional_text_value(scope.tenant_id)},
                       {"user_id", optional_text_value(scope.user_id)},
                       {"agent_id", optional_text_value(scope.agent_id)},
                       {"wing", optional_text_value(scope.wing)},
                       {"room", optional_text_value(scope.room)}}},
      {"source_device_id", source_id},
      {"target_device_id", args->peer_device_id},
      {"verbatim_evidence_required", true},
      {"copy_remote_memory_into_local_store", false},
      {"issued_at_unix_ms", ms_value(now)},
      {"expires_at_unix_ms", ms_value(expires)},
  };
  // payload_to_seal supplies the plaintext, its hash and a fresh nonce. The same nonce_hex goes
  // into the associated data and the envelope, so the receiver can rebuild the associated data.
  auto to_seal = payload_to_seal(payload, kRequestEnvelope);
  if (!to_seal) return err(std::move(to_seal).error());
  const std::string& plaintext = to_seal->plaintext;
  const std::string& plaintext_payload_hash = to_seal->plaintext_payload_hash;
  const crypto::ChaChaNonce& nonce = to_seal->nonce;
  const std::string& nonce_hex = to_seal->nonce_hex;

  // The order is source, source fingerprint, target, target fingerprint, then the session hashes.
  // The responder rebuilds this from the clear envelope fields and swaps the two devices for its
  // response.
  const mesh::PeerRpcSessionBinding binding{source_id,
                                            source_fingerprint,
                                            args->peer_device_id,
                                            target_fingerprint,
                                            session->transport_session_offer_hash,
                                            session->transport_session_plan_hash,
                                            session->preflight_envelope_hash,
                                            session->session_nonce_hash,
                                            session->shared_secret_fingerprint};
  // The associated data ties request id, intent, limit, ceiling, nonce and times to the
  // ciphertext, so changing any of these clear fields makes decryption fail. Its hash is carried
  // so the receiver can compare it before opening.
  const std::string aad = mesh::mesh_peer_rpc_request_envelope_associated_data(
      binding, request_id, kQueryIntent, args->limit, ceiling_name, nonce_hex, now, expires);
  const std::string associated_data_hash = sha256_hex(aad);

  auto sealed = crypto::chacha20_poly1305_seal(request_key->key, nonce, aad, plaintext);
  if (!sealed) return err(std::string("failed to encrypt peer RPC request payload"));
  const std::string ciphertext_hex = mesh::encode_hex(*sealed);
  // Checked after encryption because the hex length depends on the whole payload, scope included.
  // The error names both the actual and the allowed length.
  if (ciphertext_hex.size() > kMaxRequestCiphertextHexChars) {
    return err("peer RPC request ciphertext_hex would be " + std::to_string(ciphertext_hex.size()) +
               " characters, more than the " + std::to_string(kMaxRequestCiphertextHexChars) +
               " a receiving device accepts; shorten the query or scope");
  }
  const std::string ciphertext_hash = sha256_hex(ciphertext_hex);

  // The signature covers the binding, ids, times and the hashes of ciphertext, associated data and
  // plaintext, not the raw ciphertext.
  const std::string signing_text = mesh::mesh_peer_rpc_request_envelope_signature_payload(
      binding, request_id, ciphertext_hash, associated_data_hash, plaintext_payload_hash, now, expires);
  const std::string signature = mesh::encode_hex(signing_key.sign(signing_text));

  // The clear envelope holds only hashes, ids, parameters and ciphertext. The query stays inside
  // ciphertext_hex.
  const Value envelope = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_peer_rpc_request_envelope"},
      {"source_device_id", source_id},
      {"source_public_key_fingerprint", source_fingerprint},
      {"target_device_id", args->peer_device_id},
      {"target_public_key_fingerprint", target_fingerprint},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"transport_session_offer_hash", session->transport_session_offer_hash},
      {"transport_session_plan_hash", session->transport_session_plan_hash},
      {"preflight_envelope_hash", session->preflight_envelope_hash},
      {"session_nonce_hash", session->session_nonce_hash},
      {"shared_secret_fingerprint", session->shared_secret_fingerprint},
      {"request_id", request_id},
      {"intent", kQueryIntent},
      {"result_limit", args->limit},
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
      {"issued_at_unix_ms", ms_value(now)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::RequestEnvelope)},
  };
  // The hash is taken over canonical compact JSON, so member order does not change it.
  const std::string envelope_hash = sha256_hex(json::to_canonical_compact(envelope));

  // Beyond the envelope and its hash, only fingerprints and session hashes are returned. The
  // request_contract flags are fixed constants, not computed from this request.
  return Value(Object{
      {"mode", "local_mesh_peer_rpc_request_envelope"},
      {"peer_rpc_request_envelope", envelope},
      {"peer_rpc_request_envelope_hash", envelope_hash},
      {"source_device", Object{{"id", member_or(identity, "id", nullptr)},
                               {"public_key_fingerprint", member_or(identity, "public_key_fingerprint", nullptr)},
                               {"public_key_fingerprint_algorithm", "sha256"},
                               {"raw_identity_public_key_returned", false}}},
      {"target_peer", Object{{"id", peer->id},
                             {"trust_state", peer->trust_state},
                             {"public_key_fingerprint", target_fingerprint},
                             {"public_key_fingerprint_algorithm", "sha256"},
                             {"raw_identity_public_key_returned", false}}},
      {"transport_session", Object{{"session_id", session->session_id},
                                   {"role", session->role},
                                   {"transport_session_offer_hash", session->transport_session_offer_hash},
                                   {"transport_session_plan_hash", session->transport_session_plan_hash},
                                   {"preflight_envelope_hash", session->preflight_envelope_hash},
                                   {"session_nonce_hash", session->session_nonce_hash},
                                   {"shared_secret_fingerprint", request_key->shared_secret_fingerprint},
                                   {"shared_secret_fingerprint_matches_session", true},
                                   {"expires_at_unix_ms", ms_value(session->expires_at_unix_ms)}}},
      {"request_contract", Object{{"encrypted_peer_rpc_request_envelope_implemented", true},
                                  {"encrypted_peer_rpc_transport_implemented", false},
                                  {"can_send_now", false},
                                  {"can_execute_remote_query_now", false},
                                  {"remote_result_import_allowed", false},
                                  {"copies_remote_memory_into_local_store", false},
                                  {"single_writer_scope", "per_device_local_store"},
                                  {"bounded_result_limit", args->limit},
                                  {"privacy_ceiling", ceiling_name},
                                  {"verbatim_evidence_required", true},
                                  {"raw_query_returned", false},
                                  {"plaintext_payload_returned", false},
                                  {"ciphertext_returned", true},
                                  {"encryption_nonce_returned", true},
                                  {"shared_secret_returned", false},
                                  {"ephemeral_private_key_returned", false},
                                  {"private_key_material_returned", false},
                                  {"raw_identity_public_key_returned", false},
                                  {"memory_content_returned", false},
                                  {"retrieval_uses_llm", false},
                                  {"cloud_plaintext_storage", false}}},
  });
}

}  // namespace qv
