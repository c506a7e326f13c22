/*
 * Runs the initiator's last step of a transport-session handshake. It verifies a responder's
 * signed response against the offer this device stored and, when everything agrees, saves a new
 * initiator session and marks the offer consumed. The response is read field by field first, then
 * compared with any caller expectations, the result budget, the privacy ceiling, the local
 * identity and the pinned responder peer. Under the store lock, the offer is found. The
 * shared-secret fingerprint is recomputed from the offer's private scalar and the responder's
 * ephemeral key, and the signature is checked over a rebuilt payload. Every failed check becomes a
 * reason; any reason rejects the whole call, and otherwise both files are written and a report is
 * returned.
 */
#include "mcp/peer_rpc_tools/session_finalize.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "mcp/frame/arguments.h"
#include "mcp/mesh_tools/mesh_tool_support.h"
#include "mcp/peer_rpc_tools/arguments.h"
#include "mcp/peer_rpc_tools/handshake_support.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"

namespace qv {

namespace {

using json::Object;
using json::Value;
using namespace mesh_tools;

}  // namespace

Result<Value, std::string> mesh_transport_session_finalize_payload(const std::filesystem::path& store_dir,
                                                                  const Value& arguments) {
  // Approval is checked before the response is read at all.
  if (auto approved = require_user_approved(arguments, "quorvalent_mesh_transport_session_finalize"); !approved) {
    return err(std::move(approved).error());
  }
  const Value* response = arguments.find("transport_session_response");
  if (response == nullptr) return err(std::string("transport_session_response is required"));
  // The reads below run in sequence. `failed()` is consulted before the fingerprint check and once
  // after the signature, and a failure there returns the reader's error.
  MessageReader r(*response, "transport_session_response");
  r.version();
  r.kind("quorvalent_mesh_transport_session_response");
  const std::string offer_id = r.id("offer_id");
  const std::string responder_id = r.id("responder_device_id");
  const std::string responder_fp = r.hex64("responder_public_key_fingerprint");
  const std::string initiator_id = r.id("initiator_device_id");
  const std::string initiator_fp = r.hex64("initiator_public_key_fingerprint");
  const std::string offer_hash = r.hex64("transport_session_offer_hash");
  const std::string plan_hash = r.hex64("transport_session_plan_hash");
  const std::string preflight_hash = r.hex64("preflight_envelope_hash");
  const std::string nonce_hash = r.hex64("session_nonce_hash");
  const std::string initiator_key_fp = r.hex64("initiator_ephemeral_public_key_fingerprint");
  // The responder's ephemeral key is read as 64 hex digits with its own description: a 32-byte
  // X25519 key.
  const std::string responder_key = r.hex64("responder_ephemeral_public_key", "a 64-character X25519 hex key");
  const std::string responder_key_fp = r.hex64("responder_ephemeral_public_key_fingerprint");
  // Skipped once an earlier read failed. The fingerprint is the SHA-256 of the key's hex text, so
  // the two fields must agree exactly.
  if (!r.failed() && sha256_hex(responder_key) != responder_key_fp) {
    r.fail(
        "transport_session_response.responder_ephemeral_public_key_fingerprint does not match "
        "responder_ephemeral_public_key");
  }
  const std::string shared_fp = r.hex64("shared_secret_fingerprint");
  const std::string intent = r.intent();
  const std::uint64_t limit = r.result_limit();
  const PrivacyClass privacy = r.privacy();
  const auto [issued, expires] = r.times();
  r.signature_algorithm();
  const std::string signature = r.signature(true);
  if (r.failed()) return err(r.error());

  // Each optional expected_* argument is compared with the value just read. Mismatches are not
  // errors here; they become reasons later alongside the others.
  auto expected =
      Expectations::read(arguments, {{"expected_responder_device_id", Expect::Text, &responder_id},
                                     {"expected_responder_public_key_fingerprint", Expect::Hex, &responder_fp},
                                     {"expected_transport_session_offer_hash", Expect::Hex, &offer_hash},
                                     {"expected_transport_session_plan_hash", Expect::Hex, &plan_hash},
                                     {"expected_preflight_envelope_hash", Expect::Hex, &preflight_hash},
                                     {"expected_session_nonce_hash", Expect::Hex, &nonce_hash},
                                     {"expected_intent", Expect::Intent, &intent}});
  if (!expected) return err(std::move(expected).error());
  // The initiator's own cap on result_limit, passed through clamp_limit with 50. A response asking
  // for more than this budget is rejected.
  const std::uint64_t budget = clamp_limit(optional_usize(arguments, "max_result_limit"), 50);
  auto ceiling = receiver_ceiling(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  // Waives only the two expiry reasons. A response whose expiry is already past is still refused
  // by the final would-expire check. With now 2000, expires 1500 and allow_expired, no reason is
  // added, yet the call fails there.
  const bool allow_expired = is_true(arguments, "allow_expired");

  const LocalIdentity identity = local_identity(store_dir);
  // The local identity must have a non-empty id, and both id and fingerprint must equal the
  // response's initiator fields. A missing identity counts as not local.
  const bool initiator_local = identity.id && !identity.id->empty() && *identity.id == initiator_id &&
                               identity.fingerprint && *identity.fingerprint == initiator_fp;
  auto peers = mesh::load_mesh_peers(store_dir);
  if (!peers) return err(std::move(peers).error());
  // Looks the responder up by id and pinned fingerprint. peer_reasons later turns whatever is
  // wrong with it into reasons.
  const SenderPeer peer = sender_peer(peers->peers, responder_id, responder_fp);

  // Both files are read and decoded under the lock before anything is
  // written; one clock reading serves every check, the session's issue time
  // and both saves.
  auto held = lock_store_text(store_dir);
  if (!held) return err(std::move(held).error());
  auto offers = mesh::load_mesh_transport_offers(store_dir);
  if (!offers) return err(std::move(offers).error());
  const u128 now = unix_ms_now();
  // The offer is found by id alone. Every other field is compared afterwards, so a wrong offer is
  // reported as a mismatch rather than as not found.
  auto offer_it = std::find_if(offers->offers.begin(), offers->offers.end(),
                               [&](const mesh::MeshTransportOfferRecord& o) { return o.offer_id == offer_id; });
  const bool offer_found = offer_it != offers->offers.end();
  const std::string privacy_text = privacy_name(privacy);
  bool offer_matches = false;
  bool shared_matches = false;
  if (offer_found) {
    const mesh::MeshTransportOfferRecord& o = *offer_it;
    // Privacy is compared by its text name, and the expiry must equal the offer's exactly. The
    // responder cannot shorten or extend it.
    offer_matches = o.peer_device_id == responder_id && o.peer_public_key_fingerprint == responder_fp &&
                    o.local_ephemeral_public_key_fingerprint == initiator_key_fp &&
                    o.transport_session_plan_hash == plan_hash && o.preflight_envelope_hash == preflight_hash &&
                    o.session_nonce_hash == nonce_hash && o.intent == intent && o.result_limit == limit &&
                    o.privacy_ceiling == privacy_text && o.expires_at_unix_ms == expires;
    // Runs whenever the offer exists, even if it mismatches. The decoded scalar is moved into
    // Secret32 and the temporary buffer is wiped at once, so the raw bytes do not stay in the
    // vector.
    auto scalar_bytes = decode_key32(o.local_ephemeral_private_key, "stored_offer.local_ephemeral_private_key");
    if (!scalar_bytes) return err(std::move(scalar_bytes).error());
    crypto::Secret32 scalar(std::span<const std::uint8_t, 32>(scalar_bytes->data(), 32));
    crypto::cleanse(scalar_bytes->data(), scalar_bytes->size());
    auto peer_key = decode_key32(responder_key, "transport_session_response.responder_ephemeral_public_key");
    if (!peer_key) return err(std::move(peer_key).error());
    auto recomputed = mesh::x25519_shared_secret_fingerprint(scalar, *peer_key);
    if (!recomputed) return err(std::move(recomputed).error());
    // A match shows the responder derived the same secret from this offer's ephemeral key. A
    // missing offer leaves this false, so it also yields shared_secret_fingerprint_mismatch.
    shared_matches = *recomputed == shared_fp;
  }
  // The signed text is rebuilt from the parsed fields. A change to any of them, including privacy
  // or either time, fails verification against the responder's pinned key.
  const std::string response_text = mesh::mesh_transport_session_response_signature_payload(
      responder_id, responder_fp, initiator_id, initiator_fp, offer_hash, plan_hash, preflight_hash, nonce_hash,
      initiator_key_fp, responder_key, responder_key_fp, shared_fp, intent, limit, privacy_text, issued, expires);
  const bool verified = signature_verifies(peer, signature, response_text);

  // Reasons are gathered instead of stopping at the first, so one rejection lists every problem in
  // this fixed order.
  std::vector<std::string> reasons;
  peer_reasons(peer, "responder", reasons);
  if (!initiator_local) reasons.push_back("initiator_device_not_local_device");
  if (!offer_found) reasons.push_back("local_offer_not_found");
  if (offer_found && offer_it->consumed_at_unix_ms) reasons.push_back("local_offer_already_consumed");
  // Expiry is strict: an offer expiring exactly at now is not reported as expired.
  if (offer_found && offer_it->expires_at_unix_ms < now && !allow_expired) reasons.push_back("local_offer_expired");
  if (offer_found && !offer_matches) reasons.push_back("local_offer_does_not_match_response");
  expected->add_mismatch_reasons(reasons);
  if (limit > budget) reasons.push_back("result_limit_exceeds_initiator_budget");
  if (privacy_above(privacy, *ceiling)) reasons.push_back("privacy_ceiling_exceeded");
  if (expires < now && !allow_expired) reasons.push_back("transport_session_response_expired");
  if (!verified) reasons.push_back("signature_invalid");
  if (!shared_matches) reasons.push_back("shared_secret_fingerprint_mismatch");
  if (!reasons.empty()) return err("transport_session_response rejected: " + join_reasons(reasons));
  // Runs even with allow_expired. For now 1000 and expires 1000, no expiry reason is added, but
  // this check still rejects because the session would expire immediately.
  if (!(now < expires)) return err(std::string(kWouldExpireAtOnce));

  auto sessions = mesh::load_mesh_transport_sessions(store_dir);
  if (!sessions) return err(std::move(sessions).error());
  // Uses now as part of the id, so finalizing the same offer and key at a different millisecond
  // would give a different id.
  const std::string session_id =
      mesh::peer_rpc_message_id("mesh_session_", offer_id, responder_id, responder_key, u128_to_string(now));
  mesh::MeshTransportSessionRecord session;
  session.session_id = session_id;
  session.role = "initiator";
  session.peer_device_id = responder_id;
  session.peer_public_key_fingerprint = responder_fp;
  session.transport_session_offer_hash = offer_hash;
  session.transport_session_plan_hash = plan_hash;
  session.preflight_envelope_hash = preflight_hash;
  session.session_nonce_hash = nonce_hash;
  // `offer_it` still points into `offers`, which nothing has changed since the lookup. The offer's
  // ephemeral key pair moves into the session record.
  session.local_ephemeral_public_key = offer_it->local_ephemeral_public_key;
  session.local_ephemeral_private_key = offer_it->local_ephemeral_private_key;
  session.local_ephemeral_public_key_fingerprint = initiator_key_fp;
  session.peer_ephemeral_public_key = responder_key;
  session.peer_ephemeral_public_key_fingerprint = responder_key_fp;
  session.shared_secret_fingerprint = shared_fp;
  session.intent = intent;
  session.result_limit = limit;
  session.privacy_ceiling = privacy_text;
  // The session's issue time is this clock reading, not the response's issued time.
  session.issued_at_unix_ms = now;
  session.expires_at_unix_ms = expires;

  // The session first: a failure before the offer is consumed leaves the
  // offer in place for another try.
  auto persisted_sessions = store_session(store_dir, std::move(*sessions), std::move(session), now);
  if (!persisted_sessions) return err(std::move(persisted_sessions).error());
  // The offer is stamped consumed with the same now. A second finalize of it then yields
  // local_offer_already_consumed.
  offer_it->consumed_at_unix_ms = now;
  // Counted with the same now that the save below receives.
  const std::uint64_t persisted_offers = kept_offer_count(*offers, now);
  if (auto saved = mesh::save_mesh_transport_offers(store_dir, std::move(*offers), now); !saved) {
    return err(std::move(saved).error());
  }

  // The digest covers the whole response message as received.
  const std::string response_hash = message_hash(*response);
  // The report carries fingerprints and hashes only, never either private key or the shared
  // secret. Dereferencing the peer's record and fingerprint relies on the empty reason list, which
  // includes peer_reasons.
  return Value(Object{
      {"mode", "local_mesh_transport_session_finalize"},
      {"verified_response", true},
      {"transport_session_finalization",
       Object{{"version", 1},
              {"kind", "quorvalent_mesh_transport_session_finalize"},
              {"session_id", session_id},
              {"offer_id", offer_id},
              {"initiator_device_id", initiator_id},
              {"initiator_public_key_fingerprint", initiator_fp},
              {"responder_device_id", responder_id},
              {"responder_public_key_fingerprint", responder_fp},
              {"identity_public_key_fingerprint_algorithm", "sha256"},
              {"key_agreement_algorithm", "x25519"},
              {"transport_session_response_hash", response_hash},
              {"transport_session_offer_hash", offer_hash},
              {"transport_session_plan_hash", plan_hash},
              {"preflight_envelope_hash", preflight_hash},
              {"session_nonce_hash", nonce_hash},
              {"initiator_ephemeral_public_key_fingerprint", initiator_key_fp},
              {"responder_ephemeral_public_key_fingerprint", responder_key_fp},
              {"shared_secret_fingerprint", shared_fp},
              {"shared_secret_fingerprint_algorithm", "sha256"},
              {"intent", intent},
              {"result_limit", limit},
              {"privacy_ceiling", privacy_text},
              {"finalized_at_unix_ms", ms_value(now)},
              {"expires_at_unix_ms", ms_value(expires)}}},
      {"local_session_state", Object{{"stored_locally", true},
                                     {"state_file", mesh::kTransportSessionsFileName},
                                     {"persisted_session_count", *persisted_sessions},
                                     {"offer_state_file", mesh::kTransportOffersFileName},
                                     {"local_offer_consumed", true},
                                     {"persisted_offer_count", persisted_offers},
                                     {"expires_at_unix_ms", ms_value(expires)},
                                     {"initiator_ephemeral_private_key_stored", true},
                                     {"initiator_ephemeral_private_key_returned", false},
                                     {"shared_secret_stored", false},
                                     {"shared_secret_fingerprint_stored", true},
                                     {"shared_secret_returned", false},
                                     {"private_key_material_returned", false}}},
      {"responder_peer", Object{{"id", responder_id},
                                {"known_local_peer", true},
                                {"trust_state", peer.record->trust_state},
                                {"public_key_fingerprint", *peer.pinned_fingerprint},
                                {"public_key_fingerprint_algorithm", "sha256"},
                                {"signature_verified", true},
                                {"raw_identity_public_key_returned", false}}},
      {"initiator_device", Object{{"id", member_or(identity.view, "id", nullptr)},
                                  {"public_key_fingerprint", member_or(identity.view, "public_key_fingerprint", nullptr)},
                                  {"public_key_fingerprint_algorithm", "sha256"},
                                  {"raw_identity_public_key_returned", false}}},
      {"transport_contract", Object{{"key_agreement_finalized_locally", true},
                                    {"shared_secret_fingerprint_matches_response", true},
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
                                    {"responder_ephemeral_public_key_returned", false},
                                    {"initiator_ephemeral_private_key_returned", false},
                                    {"private_key_material_returned", false},
                                    {"memory_content_returned", false}}},
  });
}

}  // namespace qv
