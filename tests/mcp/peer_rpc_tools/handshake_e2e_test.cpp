// End-to-end test of the peer-RPC handshake: two real quorvalent-mcp servers
// on their own homes (dev-a with the RFC 8032 test-1 key, dev-b with the
// test-2 key), each enrolling the other, one home's outputs handed to the
// other: preflight and its check, plan, offer, response, finalisation.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/transport_sessions.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::at;
using qv::testing::kPublic1;
using qv::testing::kPublic2;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using Device = qv::testing::MeshDevice;

// Drives the peer-RPC handshake end to end between two `MeshDevice` instances, passing each tool
// result from one device into the other's next tool call. The stages run in a fixed order: mutual
// enrollment, preflight and its verification, plan, offer, response and finalisation, then an
// encrypted request that B executes and A opens. Each stage depends on what the previous one left
// in a device's store files (offers, sessions, telemetry, receipts), so the calls cannot be
// reordered. The second test uses one device with no session to show that arguments are checked
// before the session lookup. `error` builds the `{"error": text}` object that a refused tool call
// is compared against.
Value error(const std::string& text) { return json::Object{{"error", text}}; }

TEST(PeerRpcHandshake, TwoDevicesAgreeOnOneTransportSession) {
  Device a("dev-a", kSeed1);
  Device b("dev-b", kSeed2);
  // Fingerprints are SHA-256 hex digests of the public key text. The envelope's source and target
  // fingerprint fields are checked against these values.
  const std::string fp1 = sha256_hex(kPublic1);
  const std::string fp2 = sha256_hex(kPublic2);
  // Enrollment has to happen in both directions. A must know B's key to address a preflight to it,
  // and B must know A's key to check A's signatures later.
  ASSERT_EQ(at(a.call("quorvalent_mesh_device_enroll",
                      json::Object{{"device_id", "dev-b"}, {"public_key", kPublic2}, {"user_approved", true}}),
               {"enrolled"}),
            Value(true));
  ASSERT_EQ(at(b.call("quorvalent_mesh_device_enroll",
                      json::Object{{"device_id", "dev-a"}, {"public_key", kPublic1}, {"user_approved", true}}),
               {"enrolled"}),
            Value(true));

  // Preflight on A, checked on B.
  const Value preflight = a.call("quorvalent_mesh_peer_rpc_preflight",
                                 json::Object{{"peer_device_id", "dev-b"}, {"challenge", "challenge-0123456789"}});
  // `at` returns a reference into `preflight`, so the object check here must pass before any field
  // is read through `envelope`.
  const Value& envelope = at(preflight, {"preflight_envelope"});
  ASSERT_TRUE(envelope.is_object()) << json::to_compact(preflight);
  EXPECT_EQ(at(envelope, {"source_public_key_fingerprint"}), Value(fp1));
  EXPECT_EQ(at(envelope, {"target_public_key_fingerprint"}), Value(fp2));
  EXPECT_EQ(at(envelope, {"result_limit"}), Value(5));
  EXPECT_EQ(at(envelope, {"privacy_ceiling"}), Value("internal"));
  // The expiry minus the issue time must be exactly 300000 ms. The `as_u64` dereferences assume
  // both fields are numbers.
  EXPECT_EQ(*at(envelope, {"expires_at_unix_ms"}).as_u64() - *at(envelope, {"issued_at_unix_ms"}).as_u64(), 300000u);
  EXPECT_EQ(at(envelope, {"challenge_hash"}), Value(sha256_hex("challenge-0123456789")));
  // The envelope hash is SHA-256 over the canonical compact JSON of the envelope. Recomputing it
  // here ties the hash to that exact serialisation.
  EXPECT_EQ(at(preflight, {"preflight_envelope_hash"}), Value(sha256_hex(json::to_canonical_compact(envelope))));
  // Only `challenge_hash` carries the challenge. The raw challenge string must not appear anywhere
  // in A's output.
  EXPECT_EQ(json::to_compact(preflight).find("challenge-0123456789"), std::string::npos);

  const Value verified = b.call("quorvalent_mesh_peer_rpc_preflight_verify",
                                json::Object{{"preflight_envelope", envelope}, {"challenge", "challenge-0123456789"}});
  EXPECT_EQ(at(verified, {"verified"}), Value(true)) << json::to_compact(verified);
  EXPECT_EQ(at(verified, {"blocked_reasons"}), Value(json::Array{}));
  EXPECT_EQ(at(verified, {"preflight", "envelope_hash"}), at(preflight, {"preflight_envelope_hash"}));
  // `result_limit` is changed from 5 to 6 without re-signing, and no challenge is passed. B
  // reports exactly one reason, `signature_invalid`.
  Value tampered_preflight = envelope;
  *tampered_preflight.find("result_limit") = Value(6);
  const Value refused = b.call("quorvalent_mesh_peer_rpc_preflight_verify",
                               json::Object{{"preflight_envelope", tampered_preflight}});
  EXPECT_EQ(at(refused, {"verified"}), Value(false));
  EXPECT_EQ(at(refused, {"blocked_reasons"}), Value(json::Array{"signature_invalid"}));

  // Plan and offer on A.
  const Value plan = a.call("quorvalent_mesh_transport_session_plan",
                            json::Object{{"peer_device_id", "dev-b"},
                                         {"preflight_envelope_hash", at(preflight, {"preflight_envelope_hash"})},
                                         {"session_nonce", "session-nonce-0123456789"}});
  const Value& plan_message = at(plan, {"transport_session_plan"});
  ASSERT_TRUE(plan_message.is_object()) << json::to_compact(plan);
  EXPECT_EQ(at(plan_message, {"session_nonce_hash"}), Value(sha256_hex("session-nonce-0123456789")));
  const json::Object offer_args{{"peer_device_id", "dev-b"},
                                {"transport_session_plan_hash", at(plan, {"transport_session_plan_hash"})},
                                {"preflight_envelope_hash", at(plan_message, {"preflight_envelope_hash"})},
                                {"session_nonce_hash", at(plan_message, {"session_nonce_hash"})}};
  EXPECT_EQ(a.call("quorvalent_mesh_transport_session_offer", offer_args),
            error("quorvalent_mesh_transport_session_offer requires user_approved=true"));
  EXPECT_FALSE(fs::exists(a.store() / "mesh_transport_offers.json"));
  json::Object approved_args = offer_args;
  approved_args["user_approved"] = true;
  const Value offered = a.call("quorvalent_mesh_transport_session_offer", approved_args);
  const Value& offer = at(offered, {"transport_session_offer"});
  ASSERT_TRUE(offer.is_object()) << json::to_compact(offered);
  const std::string offer_id = *at(offer, {"offer_id"}).as_string();
  // `rfind(prefix, 0) == 0` is a prefix test. A length of 27 is the 11-character `mesh_offer_`
  // prefix plus 16 more characters.
  EXPECT_EQ(offer_id.rfind("mesh_offer_", 0), 0u);
  EXPECT_EQ(offer_id.size(), 27u);
  EXPECT_EQ(at(offered, {"local_offer_state", "stored_locally"}), Value(true));
  EXPECT_EQ(at(offered, {"local_offer_state", "persisted_offer_count"}), Value(1));
  const Value offers_file = a.file("mesh_transport_offers.json");
  const Value& stored_offer = (*at(offers_file, {"offers"}).as_array())[0];
  const std::string private_key = *at(stored_offer, {"local_ephemeral_private_key"}).as_string();
  EXPECT_EQ(private_key.size(), 64u);
  EXPECT_EQ(json::to_compact(offered).find(private_key), std::string::npos);
  EXPECT_EQ(at(stored_offer, {"offer_id"}), Value(offer_id));

  // Response on B: a tampered offer is refused, the offer as made is answered.
  Value tampered_offer = offer;
  *tampered_offer.find("result_limit") = Value(6);
  EXPECT_EQ(b.call("quorvalent_mesh_transport_session_response",
                   json::Object{{"transport_session_offer", tampered_offer}, {"user_approved", true}}),
            error("transport_session_offer rejected: signature_invalid"));
  EXPECT_FALSE(fs::exists(b.store() / "mesh_transport_sessions.json"));
  const Value responded = b.call("quorvalent_mesh_transport_session_response",
                                 json::Object{{"transport_session_offer", offer}, {"user_approved", true}});
  const Value& response = at(responded, {"transport_session_response"});
  ASSERT_TRUE(response.is_object()) << json::to_compact(responded);
  // The response carries the hash of the offer it answers, and that must equal the hash A reported
  // when making the offer.
  EXPECT_EQ(at(response, {"transport_session_offer_hash"}), at(offered, {"transport_session_offer_hash"}));
  EXPECT_EQ(at(responded, {"local_session_state", "persisted_session_count"}), Value(1));

  // Finalisation on A.
  const json::Object finalize_args{{"transport_session_response", response}, {"user_approved", true}};
  // Finalising consumes A's stored offer: `persisted_offer_count` drops from 1 to 0 while one
  // session is stored.
  const Value finalized = a.call("quorvalent_mesh_transport_session_finalize", finalize_args);
  ASSERT_EQ(at(finalized, {"verified_response"}), Value(true)) << json::to_compact(finalized);
  EXPECT_EQ(at(finalized, {"local_session_state", "persisted_session_count"}), Value(1));
  EXPECT_EQ(at(finalized, {"local_session_state", "persisted_offer_count"}), Value(0));

  const Value a_sessions = a.file("mesh_transport_sessions.json");
  const Value b_sessions = b.file("mesh_transport_sessions.json");
  ASSERT_EQ(at(a_sessions, {"sessions"}).as_array()->size(), 1u);
  ASSERT_EQ(at(b_sessions, {"sessions"}).as_array()->size(), 1u);
  const Value& sa = (*at(a_sessions, {"sessions"}).as_array())[0];
  const Value& sb = (*at(b_sessions, {"sessions"}).as_array())[0];
  EXPECT_EQ(at(sa, {"role"}), Value("initiator"));
  EXPECT_EQ(at(sb, {"role"}), Value("responder"));
  EXPECT_EQ(at(sa, {"shared_secret_fingerprint"}), at(sb, {"shared_secret_fingerprint"}));
  EXPECT_EQ(at(sa, {"shared_secret_fingerprint"}), at(response, {"shared_secret_fingerprint"}));
  EXPECT_EQ(at(sa, {"peer_ephemeral_public_key"}), at(sb, {"local_ephemeral_public_key"}));
  EXPECT_EQ(at(sb, {"peer_ephemeral_public_key"}), at(sa, {"local_ephemeral_public_key"}));
  EXPECT_EQ(at(sa, {"transport_session_offer_hash"}), at(sb, {"transport_session_offer_hash"}));
  EXPECT_EQ(at(a.file("mesh_transport_offers.json"), {"offers"}), Value(json::Array{}));

  // Replaying the same response fails because the offer was consumed. Both blocked reasons are
  // reported in one message, and the session count stays at 1.
  EXPECT_EQ(a.call("quorvalent_mesh_transport_session_finalize", finalize_args),
            error("transport_session_response rejected: local_offer_not_found, shared_secret_fingerprint_mismatch"));
  EXPECT_EQ(at(a.file("mesh_transport_sessions.json"), {"sessions"}).as_array()->size(), 1u);

  // B holds a drawer; A seals a query for it over the session.
  ASSERT_TRUE(at(b.call("quorvalent_add_drawer", json::Object{{"content", "The ferry leaves pier 3 at 07:30 every weekday"},
                                                             {"wing", "travel"},
                                                             {"room", "ferries"}}),
                 {"error"})
                  .is_null());
  // There is no `user_approved` here, so the first request call is refused before anything is
  // sealed.
  const json::Object request_args{{"peer_device_id", "dev-b"}, {"query", "ferry pier"}, {"limit", 3}};
  EXPECT_EQ(a.call("quorvalent_mesh_peer_rpc_request_envelope", request_args),
            error("quorvalent_mesh_peer_rpc_request_envelope requires user_approved=true"));
  json::Object approved_request_args = request_args;
  approved_request_args["user_approved"] = true;
  const Value requested = a.call("quorvalent_mesh_peer_rpc_request_envelope", approved_request_args);
  const Value& request = at(requested, {"peer_rpc_request_envelope"});
  ASSERT_TRUE(request.is_object()) << json::to_compact(requested);
  const std::string request_id = *at(request, {"request_id"}).as_string();
  EXPECT_EQ(request_id.rfind("mesh_rpc_req_", 0), 0u);
  // 29 is the 13-character `mesh_rpc_req_` prefix plus 16 more characters.
  EXPECT_EQ(request_id.size(), 29u);
  const std::string nonce_hex = *at(request, {"encryption_nonce"}).as_string();
  // 24 hex characters decode to the 12 bytes that are later copied into `crypto::ChaChaNonce`.
  EXPECT_EQ(nonce_hex.size(), 24u);
  const std::string ciphertext_hex = *at(request, {"ciphertext_hex"}).as_string();
  // `ciphertext_hash` is computed over the hex text of the ciphertext, not over the decoded bytes.
  EXPECT_EQ(at(request, {"ciphertext_hash"}), Value(sha256_hex(ciphertext_hex)));
  EXPECT_EQ(at(request, {"result_limit"}), Value(3));
  EXPECT_EQ(at(requested, {"peer_rpc_request_envelope_hash"}), Value(sha256_hex(json::to_canonical_compact(request))));
  // The query must travel only inside the ciphertext; its plain text never appears in the tool
  // output.
  EXPECT_EQ(json::to_compact(requested).find("ferry pier"), std::string::npos);
  const Value again = a.call("quorvalent_mesh_peer_rpc_request_envelope", approved_request_args);
  // Sealing the same arguments again must produce a fresh nonce.
  EXPECT_NE(at(again, {"peer_rpc_request_envelope", "encryption_nonce"}), Value(nonce_hex));
  // A scope so long that the receiver would refuse the ciphertext is refused when sealing.
  json::Object oversized_args = approved_request_args;
  // A 65536-character `wing` makes the sealed request larger than the 131072 limit of a receiving
  // device, so A refuses at sealing time. `substr(0, 300)` keeps the failure message short.
  oversized_args["wing"] = std::string(65536, 'w');
  const Value oversized = a.call("quorvalent_mesh_peer_rpc_request_envelope", oversized_args);
  EXPECT_NE(json::to_compact(oversized).find("more than the 131072 a receiving device accepts"), std::string::npos)
      << json::to_compact(oversized).substr(0, 300);

  // Opened here with the request key of A's stored session.
  auto a_loaded = mesh::load_mesh_transport_sessions(a.store());
  ASSERT_TRUE(a_loaded.ok());
  // Derives the request AEAD key from A's stored session using `kRequestKeyInfo`, so the test can
  // open the ciphertext itself without going through B.
  auto request_key = mesh::mesh_transport_session_aead_key(a_loaded->sessions.at(0), mesh::kRequestKeyInfo);
  ASSERT_TRUE(request_key.ok());
  auto text = [&](const char* key) { return at(request, {key}).as_string()->str(); };
  const std::string source_id = text("source_device_id"), source_fp = text("source_public_key_fingerprint"),
                    target_id = text("target_device_id"), target_fp = text("target_public_key_fingerprint"),
                    offer_hash = text("transport_session_offer_hash"), plan_hash = text("transport_session_plan_hash"),
                    preflight_hash = text("preflight_envelope_hash"), nonce_hash = text("session_nonce_hash"),
                    secret_fp = text("shared_secret_fingerprint");
  // The binding is filled positionally, so the field order must follow `PeerRpcSessionBinding`
  // exactly.
  const mesh::PeerRpcSessionBinding binding{source_id, source_fp,      target_id,  target_fp, offer_hash,
                                            plan_hash, preflight_hash, nonce_hash, secret_fp};
  // The associated data is rebuilt from the envelope fields plus the operation
  // `query_without_copy`, limit 3 and ceiling `internal`. Its hash must equal
  // `associated_data_hash`, otherwise the open below fails.
  const std::string aad = mesh::mesh_peer_rpc_request_envelope_associated_data(
      binding, request_id, "query_without_copy", 3, "internal", nonce_hex, *at(request, {"issued_at_unix_ms"}).as_u64(),
      *at(request, {"expires_at_unix_ms"}).as_u64());
  EXPECT_EQ(at(request, {"associated_data_hash"}), Value(sha256_hex(aad)));
  auto nonce_bytes = mesh::decode_hex_bytes(nonce_hex, "nonce");
  auto sealed = mesh::decode_hex_bytes(ciphertext_hex, "ciphertext");
  ASSERT_TRUE(nonce_bytes.ok() && sealed.ok());
  crypto::ChaChaNonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  auto plaintext = crypto::chacha20_poly1305_open(request_key->key, nonce, aad, *sealed);
  ASSERT_TRUE(plaintext.ok());
  auto payload = json::parse(*plaintext);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(at(*payload, {"query"}), Value("ferry pier"));
  EXPECT_EQ(at(*payload, {"request_id"}), Value(request_id));
  EXPECT_EQ(at(*payload, {"limit"}), Value(3));
  // `plaintext_payload_hash` is SHA-256 over the hex encoding of the plaintext, not over the raw
  // JSON text.
  EXPECT_EQ(at(request, {"plaintext_payload_hash"}), Value(sha256_hex(mesh::encode_hex(*plaintext))));

  // B verifies, answers and seals; altered envelopes are refused.
  auto execute = [&](const Value& envelope) {
    return b.call("quorvalent_mesh_peer_rpc_request_execute",
                  json::Object{{"peer_rpc_request_envelope", envelope}, {"user_approved", true}});
  };
  // Returns a copy of the request with one field replaced and nothing re-sealed. Each check below
  // therefore isolates a single verification step.
  auto altered = [&](const char* key, Value value) {
    Value copy = request;
    *copy.find(key) = std::move(value);
    return copy;
  };
  std::string flipped_ciphertext = ciphertext_hex;
  // Flipping the first hex digit changes the ciphertext. The stale `ciphertext_hash` catches this
  // before any decryption is tried.
  flipped_ciphertext[0] = flipped_ciphertext[0] == '0' ? '1' : '0';
  EXPECT_EQ(execute(altered("ciphertext_hex", Value(flipped_ciphertext))),
            error("peer_rpc_request_envelope.ciphertext_hash does not match ciphertext"));
  // `result_limit` is part of the associated data, so changing it from 3 to 2 breaks
  // `associated_data_hash`.
  EXPECT_EQ(execute(altered("result_limit", Value(2))), error("peer_rpc_request_envelope.associated_data_hash mismatch"));
  EXPECT_EQ(execute(altered("target_device_id", Value("dev-c"))),
            error("peer_rpc_request_envelope target is not the local device"));
  // Reads B's telemetry log; a missing `events` array counts as zero events.
  auto event_count = [&] {
    const Value log = b.file("telemetry.json");
    const json::Array* events = at(log, {"events"}).as_array();
    return events == nullptr ? std::size_t{0} : events->size();
  };
  // Measured after the three refused calls, so the next check counts only the successful
  // execution.
  const std::size_t events_before = event_count();
  const Value executed = execute(request);
  ASSERT_EQ(at(executed, {"verified_request_envelope"}), Value(true)) << json::to_compact(executed);
  EXPECT_GE(*at(executed, {"execution", "result_count"}).as_u64(), 1u);
  EXPECT_EQ(at(executed, {"execution", "query_hash"}), Value(sha256_hex("ferry pier")));
  EXPECT_EQ(at(executed, {"inbox_receipt", "status"}), Value("request_executed"));
  // One successful execution adds exactly one telemetry event.
  ASSERT_EQ(event_count(), events_before + 1);
  const Value b_events = at(b.file("telemetry.json"), {"events"});
  std::size_t execute_events = 0;
  // Across the whole log only one event has the execute kind, so the refused calls above logged
  // none of that kind.
  for (const Value& event : *b_events.as_array()) {
    if (at(event, {"kind"}) == Value("mesh_peer_rpc_request_execute")) ++execute_events;
  }
  EXPECT_EQ(execute_events, 1u);
  const Value& answer = at(executed, {"peer_rpc_response_envelope"});
  // B's drawer text may leave B only inside the sealed response.
  EXPECT_EQ(json::to_compact(executed).find("ferry leaves"), std::string::npos);

  // A opens the answer within its own display budget.
  auto open = [&](const Value& envelope) {
    return a.call("quorvalent_mesh_peer_rpc_response_open",
                  json::Object{{"peer_rpc_response_envelope", envelope}, {"max_chars", 10}, {"user_approved", true}});
  };
  Value overstated = answer;
  *overstated.find("used_chars") = Value(*at(answer, {"used_chars"}).as_u64() + 1);
  EXPECT_EQ(open(overstated), error("response payload used_chars mismatch"));
  const Value opened = open(answer);
  ASSERT_EQ(at(opened, {"verified_response_envelope"}), Value(true)) << json::to_compact(opened);
  const Value& shown = (*at(opened, {"decrypted_response", "evidence"}).as_array())[0];
  // `"The ferry "` is the first 10 characters of the drawer content, so `display_truncated` is
  // true.
  EXPECT_EQ(at(shown, {"content"}), Value("The ferry "));
  EXPECT_EQ(at(shown, {"display_truncated"}), Value(true));
  EXPECT_EQ(at(shown, {"source_device_id"}), Value("dev-b"));
  // The reported `used_chars` is B's figure, not the truncated 10.
  EXPECT_EQ(at(opened, {"decrypted_response", "used_chars"}), at(answer, {"used_chars"}));
  // Opening it again replaces the receipt of the first opening.
  EXPECT_EQ(at(open(answer), {"verified_response_envelope"}), Value(true));
  // After two openings there is still one receipt, and its status is `response_opened`.
  const Value inbox = a.call("quorvalent_mesh_peer_rpc_inbox_receipts", json::Object{});
  ASSERT_EQ(at(inbox, {"receipt_count"}), Value(1)) << json::to_compact(inbox);
  EXPECT_EQ(at((*at(inbox, {"receipts"}).as_array())[0], {"status"}), Value("response_opened"));
  EXPECT_EQ(at((*at(inbox, {"receipts"}).as_array())[0], {"used_chars"}), at(answer, {"used_chars"}));
  // Nothing of B's memory entered A's store.
  const Value a_drawers = a.call("quorvalent_list_drawers", json::Object{});
  EXPECT_EQ(json::to_compact(a_drawers).find("ferry"), std::string::npos);
}

// A enrolls `dev-b` but never runs the handshake, so it has no transport session.
TEST(PeerRpcHandshake, RequestEnvelopeChecksArgumentsAndSession) {
  Device a("dev-a", kSeed1);
  ASSERT_EQ(at(a.call("quorvalent_mesh_device_enroll",
                      json::Object{{"device_id", "dev-b"}, {"public_key", kPublic2}, {"user_approved", true}}),
               {"enrolled"}),
            Value(true));
  // Without a session the call stops before sealing.
  EXPECT_EQ(a.call("quorvalent_mesh_peer_rpc_request_envelope",
                   json::Object{{"peer_device_id", "dev-b"}, {"query", "q"}, {"user_approved", true}}),
            error("active finalized initiator transport session not found"));
  // This call also lacks a session, yet it fails on the privacy class. That shows argument checks
  // run before the session lookup. `Internal` is rejected while the lower-case `internal` is the
  // ceiling seen in the first test.
  EXPECT_EQ(a.call("quorvalent_mesh_peer_rpc_request_envelope",
                   json::Object{{"peer_device_id", "dev-b"}, {"query", "q"}, {"privacy_ceiling", "Internal"},
                                {"user_approved", true}}),
            error("unknown privacy class: Internal"));
}

}  // namespace
}  // namespace qv
