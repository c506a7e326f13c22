/*
 * Acts as the responder to a peer's transport session offer: it checks the offer, completes the
 * X25519 agreement locally, stores the resulting session, and returns a signed response.
 * MessageReader reads the offer field by field. The offer is then compared with the caller's
 * expected values and with the receiver's own limit and privacy ceiling, matched to a known peer,
 * and its signature is checked over text rebuilt from the fields that were read. Every refusal
 * reason is gathered and returned in one error before any key is generated. Only after that is a
 * fresh key made, the shared-secret fingerprint derived, and the session saved under the store
 * lock.
 */
#include "mcp/peer_rpc_tools/session_response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handshake_support.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

}  // namespace

Result<Value, std::string> mesh_transport_session_response_payload(const std::filesystem::path& store_dir,
                                                                  const Value& arguments) {
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_transport_session_response"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* offer = arguments.find("transport_session_offer");
  if (offer == nullptr) return err(std::string("transport_session_offer is required"));
  // Reads do not stop the function when they fail. Failure is tested once through r.failed() after
  // every field has been read.
  MessageReader r(*offer, "transport_session_offer");
  r.version();
  r.kind("quorvalent_mesh_transport_session_offer");
  const std::string source_id = r.id("source_device_id");
  const std::string source_fp = r.hex64("source_public_key_fingerprint");
  const std::string target_id = r.id("target_device_id");
  const std::string target_fp = r.hex64("target_public_key_fingerprint");
  const std::string initiator_key = r.hex64("local_ephemeral_public_key", "a 64-character X25519 hex key");
  const std::string initiator_key_fp = r.hex64("local_ephemeral_public_key_fingerprint");
  // This check runs only while no read has failed, so it cannot replace an earlier error. The
  // fingerprint must be the SHA-256 of the key's hex text, which is how the offer tool derives it.
  if (!r.failed() && sha256_hex(initiator_key) != initiator_key_fp) {
    r.fail("transport_session_offer.local_ephemeral_public_key_fingerprint does not match local_ephemeral_public_key");
  }
  const std::string plan_hash = r.hex64("transport_session_plan_hash");
  const std::string preflight_hash = r.hex64("preflight_envelope_hash");
  const std::string nonce_hash = r.hex64("session_nonce_hash");
  const std::string intent = r.intent();
  const std::uint64_t limit = r.result_limit();
  const PrivacyClass privacy = r.privacy();
  const auto [issued_offer, expires] = r.times();
  r.signature_algorithm();
  const std::string signature = r.signature(true);
  if (r.failed()) return err(r.error());

  // Each entry pairs an expected_* argument with the offer value it is compared to. An error from
  // reading these arguments returns at once, while differences from the offer are added to the
  // reasons list further down.
  auto expected = Expectations::read(arguments, {{"expected_source_device_id", Expect::Text, &source_id},
                                                 {"expected_source_public_key_fingerprint", Expect::Hex, &source_fp},
                                                 {"expected_transport_session_plan_hash", Expect::Hex, &plan_hash},
                                                 {"expected_preflight_envelope_hash", Expect::Hex, &preflight_hash},
                                                 {"expected_session_nonce_hash", Expect::Hex, &nonce_hash},
                                                 {"expected_intent", Expect::Intent, &intent}});
  if (!expected) return err(std::move(expected).error());
  // The receiver's budget is taken from max_result_limit through clamp_limit, with 50 passed
  // along. An offer whose limit is above the budget is refused rather than reduced.
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  // allow_expired suppresses only the expiry reason. The later check against now still refuses any
  // offer whose expiry is not after now.
  const bool allow_expired = is_true(arguments, "allow_expired");

  const LocalIdentity identity = local_identity(store_dir);
  const std::string local_id = identity.id.value_or("");
  const std::string local_fp = identity.fingerprint.value_or("");
  // The offer must name this device. An empty local id, or a local fingerprint that is not 64
  // characters long, makes this false for every offer.
  const bool target_local = !local_id.empty() && local_id == target_id && local_fp.size() == 64 && local_fp == target_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  // The sender is looked up by both id and fingerprint. The result feeds the peer reasons, the
  // signature check and the source_peer view in the reply.
  const SenderPeer peer = sender_peer(peers->peers, source_id, source_fp);

  // One reading of the clock: the expiry check, the response's issue time,
  // its session id and the save's pruning all use it.
  const u128 now = unix_ms_now();
  const std::string privacy_text = privacy_name(privacy);
  // The offer tool's signed text is rebuilt from the fields as read, with the privacy class
  // rendered back to its name, so any altered field makes verification fail.
  const std::string offer_text = mesh::mesh_transport_session_offer_signature_payload(
      source_id, source_fp, target_id, target_fp, plan_hash, preflight_hash, nonce_hash, initiator_key,
      initiator_key_fp, intent, limit, privacy_text, issued_offer, expires);
  const bool verified = signature_verifies(peer, signature, offer_text);

  // Reasons are appended in a fixed order and reported together. For example, a limit of 80
  // against a budget of 50 on an expired offer yields "result_limit_exceeds_receiver_budget"
  // followed by "transport_session_offer_expired".
  std::vector<std::string> reasons;
  peer_reasons(peer, "source", reasons);
  if (!target_local) reasons.push_back("target_device_not_local_device");
  expected->add_mismatch_reasons(reasons);
  if (limit > budget) reasons.push_back("result_limit_exceeds_receiver_budget");
  if (privacy_above(privacy, *ceiling)) reasons.push_back("privacy_ceiling_exceeded");
  // An offer expiring exactly at now is not counted as expired here. It is refused by the check
  // after the signing key is loaded.
  if (expires < now && !allow_expired) reasons.push_back("transport_session_offer_expired");
  if (!verified) reasons.push_back("signature_invalid");
  if (!reasons.empty()) return err("transport_session_offer rejected: " + join_reasons(reasons));

  auto key = identity_signing_key(store_dir, identity, "local signing key is unavailable for transport session response");
  if (!key) return err(std::move(key).error());
  // A session its own save would prune is refused rather than reported as
  // stored.
  if (!(now < expires)) return err(std::string(kWouldExpireAtOnce));

  auto secret = mesh::generate_x25519_static_secret();
  if (!secret) return err(std::move(secret).error());
  const std::string responder_key = mesh::x25519_public_key_hex(*secret);
  const std::string responder_key_fp = sha256_hex(responder_key);
  // The key text was already read as 64 hex characters. Here it is decoded into the 32 raw bytes
  // that the agreement needs.
  auto initiator_bytes = decode_key32(initiator_key, "transport_session_offer.local_ephemeral_public_key");
  if (!initiator_bytes) return err(std::move(initiator_bytes).error());
  // Only a fingerprint of the shared secret is produced. The session record and the response carry
  // that fingerprint and never the secret itself.
  auto shared_fp = mesh::x25519_shared_secret_fingerprint(*secret, *initiator_bytes);
  if (!shared_fp) return err(std::move(shared_fp).error());
  // The hash is taken over the offer exactly as received, including any members the reader did not
  // check. It therefore equals the hash returned by the offer tool only when the offer was passed
  // on unchanged.
  const std::string offer_hash = message_hash(*offer);
  // The response takes its issue time from now but copies its expiry from the offer, so the
  // session expires together with the offer it answers.
  const std::string response_text = mesh::mesh_transport_session_response_signature_payload(
      local_id, local_fp, source_id, source_fp, offer_hash, plan_hash, preflight_hash, nonce_hash, initiator_key_fp,
      responder_key, responder_key_fp, *shared_fp, intent, limit, privacy_text, now, expires);
  const std::string response_signature = mesh::encode_hex(key->sign(response_text));
  // The id depends on the initiator, the offer hash, the new responder key and now. A repeated
  // answer to the same offer therefore gets a new id.
  const std::string session_id =
      mesh::peer_rpc_message_id("mesh_session_", source_id, offer_hash, responder_key, u128_to_string(now));

  mesh::MeshTransportSessionRecord session;
  session.session_id = session_id;
  session.role = "responder";
  session.peer_device_id = source_id;
  session.peer_public_key_fingerprint = source_fp;
  session.transport_session_offer_hash = offer_hash;
  session.transport_session_plan_hash = plan_hash;
  session.preflight_envelope_hash = preflight_hash;
  session.session_nonce_hash = nonce_hash;
  session.local_ephemeral_public_key = responder_key;
  // The responder's private key is kept as hex in the stored session. It is absent from the reply.
  session.local_ephemeral_private_key = mesh::encode_hex(secret->data(), 32);
  session.local_ephemeral_public_key_fingerprint = responder_key_fp;
  session.peer_ephemeral_public_key = initiator_key;
  session.peer_ephemeral_public_key_fingerprint = initiator_key_fp;
  session.shared_secret_fingerprint = *shared_fp;
  session.intent = intent;
  session.result_limit = limit;
  session.privacy_ceiling = privacy_text;
  session.issued_at_unix_ms = now;
  session.expires_at_unix_ms = expires;

  std::uint64_t persisted = 0;
  {
    auto held = lock_store_text(store_dir);
    if (!held) return err(std::move(held).error());
    auto sessions = mesh::load_mesh_transport_sessions(store_dir);
    if (!sessions) return err(std::move(sessions).error());
    // store_session saves the sessions, pruning at now, and returns the count that was persisted.
    // That count is reported as persisted_session_count.
    auto stored = store_session(store_dir, std::move(*sessions), std::move(session), now);
    if (!stored) return err(std::move(stored).error());
    persisted = *stored;
  }

  Value response = Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_transport_session_response"},
      {"session_id", session_id},
      {"offer_id", member_or(*offer, "offer_id", nullptr)},
      {"responder_device_id", local_id},
      {"responder_public_key_fingerprint", local_fp},
      {"initiator_device_id", source_id},
      {"initiator_public_key_fingerprint", source_fp},
      {"identity_public_key_fingerprint_algorithm", "sha256"},
      {"key_agreement_algorithm", "x25519"},
      {"transport_session_offer_hash", offer_hash},
      {"transport_session_plan_hash", plan_hash},
      {"preflight_envelope_hash", preflight_hash},
      {"session_nonce_hash", nonce_hash},
      {"initiator_ephemeral_public_key_fingerprint", initiator_key_fp},
      {"responder_ephemeral_public_key", responder_key},
      {"responder_ephemeral_public_key_encoding", "raw32_hex"},
      {"responder_ephemeral_public_key_fingerprint", responder_key_fp},
      {"responder_ephemeral_public_key_fingerprint_algorithm", "sha256"},
      {"shared_secret_fingerprint", *shared_fp},
      {"shared_secret_fingerprint_algorithm", "sha256"},
      {"intent", intent},
      {"result_limit", limit},
      {"privacy_ceiling", privacy_text},
      {"issued_at_unix_ms", ms_value(now)},
      {"expires_at_unix_ms", ms_value(expires)},
      {"signature", response_signature},
      {"signature_algorithm", "ed25519"},
      {"signature_payload_format", mesh::peer_rpc_signature_payload_format(mesh::PeerRpcSignedText::Response)},
  };
  const std::string response_hash = message_hash(response);
  // The source_peer view dereferences peer.record and pinned_fingerprint. This point is reached
  // only after the reasons list came out empty.
  return Value(Object{
      {"mode", "local_mesh_transport_session_response"},
      {"verified_offer", true},
      {"transport_session_response", std::move(response)},
      {"transport_session_response_hash", response_hash},
      {"local_session_state", Object{{"stored_locally", true},
                                     {"state_file", mesh::kTransportSessionsFileName},
                                     {"persisted_session_count", persisted},
                                     {"expires_at_unix_ms", ms_value(expires)},
                                     {"responder_ephemeral_private_key_stored", true},
                                     {"responder_ephemeral_private_key_returned", false},
                                     {"shared_secret_stored", false},
                                     {"shared_secret_fingerprint_stored", true},
                                     {"shared_secret_returned", false},
                                     {"private_key_material_returned", false}}},
      {"source_peer", Object{{"id", source_id},
                             {"known_local_peer", true},
                             {"trust_state", peer.record->trust_state},
                             {"public_key_fingerprint", *peer.pinned_fingerprint},
                             {"public_key_fingerprint_algorithm", "sha256"},
                             {"signature_verified", true},
                             {"raw_identity_public_key_returned", false}}},
      {"target_device", Object{{"id", local_id},
                               {"public_key_fingerprint", local_fp},
                               {"public_key_fingerprint_algorithm", "sha256"},
                               {"signing_key_source", member_or(identity.view, "signing_key_source", "absent")},
                               {"raw_identity_public_key_returned", false}}},
      {"transport_contract", Object{{"key_agreement_response_created", true},
                                    {"key_agreement_completed_locally", true},
                                    {"key_agreement_algorithm", "x25519"},
                                    {"key_derivation", "hkdf-sha256"},
                                    {"encryption_suite", "chacha20poly1305"},
                                    {"shared_secret_fingerprint_returned", true},
                                    {"shared_secret_returned", false},
                                    {"encrypted_peer_rpc_implemented", false},
                                    {"can_execute_now", false},
                                    {"remote_query_enabled", false},
                                    {"remote_result_import_allowed", false},
                                    {"copies_remote_memory_into_local_store", false},
                                    {"single_writer_scope", "per_device_local_store"},
                                    {"bounded_result_limit", limit},
                                    {"privacy_ceiling", privacy_text},
                                    {"raw_session_nonce_returned", false},
                                    {"raw_query_returned", false},
                                    {"raw_identity_public_key_returned", false},
                                    {"initiator_ephemeral_public_key_returned", false},
                                    {"responder_ephemeral_public_key_returned", true},
                                    {"responder_ephemeral_private_key_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

}  // namespace qv
