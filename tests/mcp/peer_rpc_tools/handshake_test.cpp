// The handshake tools in process, on two store directories (dev-a with the
// RFC 8032 test-1 key, dev-b with the test-2 key; the device variables are
// switched before each call): reason order, argument checks, and what is
// left on disk when a step refuses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "mcp/frame/scope_arguments.h"
#include "mcp/peer_rpc_tools/preflight.h"
#include "mcp/peer_rpc_tools/preflight_verify.h"
#include "mcp/peer_rpc_tools/session_finalize.h"
#include "mcp/peer_rpc_tools/session_offer.h"
#include "mcp/peer_rpc_tools/session_response.h"
#include "mesh/key_text.h"
#include "mesh/peer_rpc_text.h"
#include "mesh/peers.h"
#include "mesh/transport_sessions.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using mesh::testing::kPublic1;
using mesh::testing::kPublic2;
using mesh::testing::kSeed1;
using mesh::testing::kSeed2;

// Fixture with two store directories under one temporary directory. Store a_ plays device A and
// store b_ plays device B, and each already has the other enrolled.
class Handshake : public ::testing::Test {
 protected:
  // Store A pins dev-b with the test-2 public key and store B pins dev-a with the test-1 key, so
  // each side's checks find the other's key; tests that delete a peers file undo this for that
  // side only.
  Handshake() {
    enroll(a_, "dev-b", kPublic2);
    enroll(b_, "dev-a", kPublic1);
  }
  // The environment outlives each call made through `as`, so it is cleared here; otherwise a later
  // test in the same process would start with the last device's identity.
  ~Handshake() override {
    ::unsetenv("QUORVALENT_DEVICE_ID");
    ::unsetenv("QUORVALENT_DEVICE_PRIVATE_KEY");
  }

  // Writes a snapshot holding exactly one enrolled record. A failed ASSERT inside this void helper
  // returns only from the helper, so the constructor goes on and the test is marked failed.
  static void enroll(const fs::path& store, const std::string& id, const std::string& key) {
    mesh::MeshPeersSnapshot snap;
    mesh::MeshPeerRecord peer;
    peer.id = id;
    peer.public_key = key;
    peer.trust_state = mesh::kTrustEnrolled;
    snap.peers.push_back(peer);
    ASSERT_TRUE(mesh::save_mesh_peers(store, snap).ok());
  }

  // Runs `tool` as device A or B.
  template <typename F>
  Result<Value, std::string> as(bool device_a, F tool, const Value& args) {
    ::setenv("QUORVALENT_DEVICE_ID", device_a ? "dev-a" : "dev-b", 1);
    ::setenv("QUORVALENT_DEVICE_PRIVATE_KEY", device_a ? kSeed1 : kSeed2, 1);
    // The identity variables and the store path always name the same device: true gives dev-a,
    // kSeed1 and a_, and false gives dev-b, kSeed2 and b_. The variables stay set until the next
    // call.
    return tool(device_a ? a_ : b_, args);
  }

  // An offer from A to B signed by A's key over the given times.
  Value signed_offer(u128 issued, u128 expires) {
    // A fixed 64-character hex key whose fingerprint is computed from it below, so the key and
    // fingerprint fields agree.
    const std::string eph = std::string(64, '0').replace(0, 2, "09");
    const std::string eph_fp = sha256_hex(eph);
    const std::string h(64, 'c');
    // The payload takes the same values, in this order, that the object below carries. Changing a
    // field on one side only yields a signature that no longer covers the offer.
    const std::string text = mesh::mesh_transport_session_offer_signature_payload(
        "dev-a", sha256_hex(kPublic1), "dev-b", sha256_hex(kPublic2), h, h, h, eph, eph_fp, "query_without_copy", 5,
        "internal", issued, expires);
    // Signed with A's seed, matching the test-1 public key that store B pins for dev-a; the result
    // is dereferenced unchecked.
    auto key = mesh::signing_key_from_hex(kSeed1, "seed");
    return Object{{"version", 1},
                  {"kind", "quorvalent_mesh_transport_session_offer"},
                  {"offer_id", "mesh_offer_0000000000000000"},
                  {"source_device_id", "dev-a"},
                  {"source_public_key_fingerprint", sha256_hex(kPublic1)},
                  {"target_device_id", "dev-b"},
                  {"target_public_key_fingerprint", sha256_hex(kPublic2)},
                  {"local_ephemeral_public_key", eph},
                  {"local_ephemeral_public_key_fingerprint", eph_fp},
                  {"transport_session_plan_hash", h},
                  {"preflight_envelope_hash", h},
                  {"session_nonce_hash", h},
                  {"intent", "query_without_copy"},
                  {"result_limit", 5},
                  {"privacy_ceiling", "internal"},
                  {"issued_at_unix_ms", static_cast<std::uint64_t>(issued)},
                  {"expires_at_unix_ms", static_cast<std::uint64_t>(expires)},
                  {"signature", mesh::encode_hex(key->sign(text))}};
  }

  // Members are initialised in declaration order, so temp_ exists before a_ and b_ take its path.
  mesh::testing::TempDir temp_;
  fs::path a_ = temp_.path() / "a";
  fs::path b_ = temp_.path() / "b";
};

// Each case changes one key of an otherwise valid argument set, so the message that comes back is
// the one for that key alone.
TEST_F(Handshake, OfferArgumentsAreCheckedInOrder) {
  // The upper-case plan hash is accepted and stored in lower case (checked at the end of the
  // test).
  const Object base{{"user_approved", true},
                    {"peer_device_id", "dev-b"},
                    {"transport_session_plan_hash", std::string(64, 'A')},
                    {"preflight_envelope_hash", std::string(64, 'b')},
                    {"session_nonce_hash", std::string(64, 'c')}};
  struct Case {
    const char* key;
    Value value;
    const char* error;
  };
  // A string "true" is not the boolean. Blank and non-string ids give different messages. 63
  // characters, or a non-hex 'g', fail the hash check. Intent and ceiling are case-sensitive
  // although surrounding spaces are trimmed. 3601 is one past the bound. dev-c is well formed but
  // not enrolled.
  const Case cases[] = {
      {"user_approved", "true", "quorvalent_mesh_transport_session_offer requires user_approved=true"},
      {"peer_device_id", "   ", "peer_device_id must not be empty"},
      {"peer_device_id", 7, "missing string field: peer_device_id"},
      {"transport_session_plan_hash", std::string(63, 'a'),
       "transport_session_plan_hash must be a 64-character SHA-256 hex string"},
      {"session_nonce_hash", std::string(63, 'a') + "g", "session_nonce_hash must be a 64-character SHA-256 hex string"},
      {"intent", "Revocation_sync", "intent must be one of query_without_copy, revocation_sync, operation_replay"},
      {"privacy_ceiling", "Internal", "privacy_ceiling must be a known Quorvalent privacy class"},
      {"expires_in_seconds", 3601, "expires_in_seconds must be between 60 and 3600"},
      {"peer_device_id", "dev-c", "peer_device_id is not enrolled locally"},
  };
  for (const Case& c : cases) {
    Object args = base;
    args[c.key] = c.value;
    auto out = as(true, mesh_transport_session_offer_payload, args);
    ASSERT_FALSE(out.ok()) << c.key;
    EXPECT_EQ(out.error(), c.error);
  }
  // None of the refused calls created the offers file.
  EXPECT_FALSE(fs::exists(a_ / mesh::kTransportOffersFileName));

  Object args = base;
  // A limit of 51 is clamped to 50 rather than refused, and the padded intent is trimmed.
  args["limit"] = 51;
  args["intent"] = "  revocation_sync ";
  auto out = as(true, mesh_transport_session_offer_payload, args);
  ASSERT_TRUE(out.ok()) << out.error();
  const Value& offer = *out->find("transport_session_offer");
  EXPECT_EQ(*offer.find("result_limit"), Value(50));
  EXPECT_EQ(*offer.find("intent"), Value("revocation_sync"));
  EXPECT_EQ(*offer.find("transport_session_plan_hash"), Value(std::string(64, 'a')));
  // The exact length of the signature payload format text is pinned.
  EXPECT_EQ(offer.find("signature_payload_format")->as_string()->size(), 692u);
  // The offers file is created readable and writable by its owner only.
  EXPECT_EQ(mesh::testing::mode_of(a_ / mesh::kTransportOffersFileName), 0600u);
}

// Without B's peers file every check against the source peer fails. A budget of 0 below the
// offer's 5 and "public" below "internal" add two more reasons. All six appear in one error, in a
// fixed order.
TEST_F(Handshake, ResponseFromAnUnknownDeviceListsItsReasonsInOrder) {
  fs::remove(b_ / mesh::kPeersFileName);
  const u128 now = unix_ms_now();
  auto out = as(false, mesh_transport_session_response_payload,
                Object{{"user_approved", true},
                       {"transport_session_offer", signed_offer(now, now + 60000)},
                       {"max_result_limit", 0},
                       {"privacy_ceiling", "public"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "transport_session_offer rejected: unknown_source_peer, source_public_key_missing, "
            "source_public_key_fingerprint_not_pinned_or_mismatched, result_limit_exceeds_receiver_budget, "
            "privacy_ceiling_exceeded, signature_invalid");
  // A rejected offer leaves no sessions file on B.
  EXPECT_FALSE(fs::exists(b_ / mesh::kTransportSessionsFileName));
}

// A receiver ceiling that is neither a class name nor null is refused, never
// taken for the default "regulated"; null still is the default.
TEST_F(Handshake, ReceiverCeilingOfAnotherTypeIsRefused) {
  const std::string h(64, 'd');
  // A real preflight envelope from A, used below by the verify tool on B.
  auto made = as(true, mesh_peer_rpc_preflight_payload,
                 Object{{"peer_device_id", "dev-b"}, {"challenge", "challenge-0123456789"}});
  ASSERT_TRUE(made.ok()) << made.error();
  auto offered = as(true, mesh_transport_session_offer_payload,
                    Object{{"user_approved", true},
                           {"peer_device_id", "dev-b"},
                           {"transport_session_plan_hash", h},
                           {"preflight_envelope_hash", h},
                           {"session_nonce_hash", h}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  const Value offer = *offered->find("transport_session_offer");
  auto responded = as(false, mesh_transport_session_response_payload,
                       Object{{"user_approved", true}, {"transport_session_offer", offer}});
  ASSERT_TRUE(responded.ok()) << responded.error();
  const Value response = *responded->find("transport_session_response");

  // Each call builds the same three calls with one ceiling value: preflight verify and response on
  // B, and finalize on A.
  auto calls = [&](const Value& ceiling) {
    return std::vector<Result<Value, std::string>>{
        as(false, mesh_peer_rpc_preflight_verify_payload,
           Object{{"preflight_envelope", *made->find("preflight_envelope")}, {"privacy_ceiling", ceiling}}),
        as(false, mesh_transport_session_response_payload,
           Object{{"user_approved", true}, {"transport_session_offer", offer}, {"privacy_ceiling", ceiling}}),
        as(true, mesh_transport_session_finalize_payload,
           Object{{"user_approved", true}, {"transport_session_response", response}, {"privacy_ceiling", ceiling}}),
    };
  };
  // An integer, a boolean, an array and an object each get the type error rather than the default
  // ceiling.
  for (const Value& ceiling : {Value(1), Value(true), Value(json::Array{}), Value(Object{})}) {
    SCOPED_TRACE(json::to_compact(ceiling));
    for (const auto& out : calls(ceiling)) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), kPrivacyCeilingTypeError);
    }
  }
  // Every finalize above was refused, so A's offer is still pending and the null pass can finalise
  // it.
  for (const auto& out : calls(Value(nullptr))) EXPECT_TRUE(out.ok()) << out.error();
}

// The offer was issued 120 s ago and expired 60 s ago. The expiry check refuses it first.
// allow_expired lifts that check, but the session's own expiry is already past when it would be
// stored, so it is still refused.
TEST_F(Handshake, ResponseRefusesASessionItsOwnSaveWouldDrop) {
  const u128 now = unix_ms_now();
  const Value expired = signed_offer(now - 120000, now - 60000);
  auto refused = as(false, mesh_transport_session_response_payload,
                    Object{{"user_approved", true}, {"transport_session_offer", expired}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "transport_session_offer rejected: transport_session_offer_expired");
  auto allowed = as(false, mesh_transport_session_response_payload,
                    Object{{"user_approved", true}, {"transport_session_offer", expired}, {"allow_expired", true}});
  ASSERT_FALSE(allowed.ok());
  EXPECT_EQ(allowed.error(), "transport session would expire at or before the time it is stored; nothing was written");
  EXPECT_FALSE(fs::exists(b_ / mesh::kTransportSessionsFileName));

  // A fresh offer is answered and its session stored.
  auto answered = as(false, mesh_transport_session_response_payload,
                     Object{{"user_approved", true}, {"transport_session_offer", signed_offer(now, now + 60000)}});
  // The fresh offer has a 60 s window, so its session survives the save, and B stores exactly one
  // session in the responder role.
  ASSERT_TRUE(answered.ok()) << answered.error();
  auto sessions = mesh::load_mesh_transport_sessions(b_);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_EQ(sessions->sessions[0].role, "responder");
}

// Finalising must not consume the offer while the sessions file cannot be loaded. After the file
// is removed, the same arguments succeed.
TEST_F(Handshake, FinalisationLeavesTheOfferWhenTheSessionsFileCannotBeRead) {
  const std::string h(64, 'd');
  auto offered = as(true, mesh_transport_session_offer_payload,
                    Object{{"user_approved", true},
                           {"peer_device_id", "dev-b"},
                           {"transport_session_plan_hash", h},
                           {"preflight_envelope_hash", h},
                           {"session_nonce_hash", h}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  auto responded = as(false, mesh_transport_session_response_payload,
                      Object{{"user_approved", true}, {"transport_session_offer", *offered->find("transport_session_offer")}});
  ASSERT_TRUE(responded.ok()) << responded.error();
  const Object args{{"user_approved", true}, {"transport_session_response", *responded->find("transport_session_response")}};

  const std::string offers_before = mesh::testing::read_all(a_ / mesh::kTransportOffersFileName);
  // "sessions" holds a number instead of a list, so loading the file fails.
  mesh::testing::write_all(a_ / mesh::kTransportSessionsFileName, "{\"sessions\": 3}");
  auto failed = as(true, mesh_transport_session_finalize_payload, args);
  ASSERT_FALSE(failed.ok());
  // The offers file is byte-for-byte unchanged, so the offer is still there to retry.
  EXPECT_EQ(mesh::testing::read_all(a_ / mesh::kTransportOffersFileName), offers_before);

  fs::remove(a_ / mesh::kTransportSessionsFileName);
  // On success the offer is gone from the offers file and one initiator session is stored.
  auto done = as(true, mesh_transport_session_finalize_payload, args);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(mesh::load_mesh_transport_offers(a_)->offers.empty());
  auto sessions = mesh::load_mesh_transport_sessions(a_);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  const auto& session = sessions->sessions[0];
  EXPECT_EQ(session.role, "initiator");
  // The stored keys give the fingerprint both sides agreed on.
  auto key = mesh::mesh_transport_session_aead_key(session, mesh::kRequestKeyInfo);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->shared_secret_fingerprint, session.shared_secret_fingerprint);
  // B's responder session, stored by the response step, derives the same request key bytes as A's
  // initiator session.
  auto responder = mesh::load_mesh_transport_sessions(b_)->sessions[0];
  EXPECT_TRUE(mesh::mesh_transport_session_aead_key(responder, mesh::kRequestKeyInfo)->key == key->key);
}


// Each case checks how the preflight tool clamps or defaults limit, lifetime and intent.
TEST_F(Handshake, PreflightArgumentsAndItsCheckOnTheOtherDevice) {
  struct Case {
    Object extra;
    std::uint64_t limit;
    std::uint64_t lifetime_ms;
    const char* intent;
  };
  // limit 0 becomes 1 and 51 becomes 50. -3 and 2.5 both fall back to 5. A string "90" is not
  // taken as seconds, so the default 300000 ms applies. A null intent gives query_without_copy.
  const Case cases[] = {
      {Object{{"limit", 0}}, 1, 300000, "query_without_copy"},
      {Object{{"limit", 51}, {"expires_in_seconds", 60}}, 50, 60000, "query_without_copy"},
      {Object{{"limit", -3}, {"expires_in_seconds", 3600}, {"intent", " revocation_sync "}}, 5, 3600000,
       "revocation_sync"},
      {Object{{"limit", 2.5}, {"expires_in_seconds", "90"}, {"intent", nullptr}}, 5, 300000, "query_without_copy"},
  };
  for (const Case& c : cases) {
    Object args = c.extra;
    args["peer_device_id"] = "dev-b";
    args["challenge"] = "challenge-0123456789";
    auto out = as(true, mesh_peer_rpc_preflight_payload, args);
    ASSERT_TRUE(out.ok()) << out.error();
    const Value& env = *out->find("preflight_envelope");
    EXPECT_EQ(*env.find("result_limit"), Value(c.limit));
    EXPECT_EQ(*env.find("expires_at_unix_ms")->as_u64() - *env.find("issued_at_unix_ms")->as_u64(), c.lifetime_ms);
    EXPECT_EQ(*env.find("intent"), Value(c.intent));
    EXPECT_EQ(*out->find("rpc_contract")->find("returns_ranked_verbatim_evidence_when_transport_exists"),
              Value(std::string(c.intent) == "query_without_copy"));
  }
  // Each refusal is for one bad value: a challenge under 16 characters, a case-sensitive ceiling,
  // 59 below the 60 s minimum, and a 129-character id over the 128 limit.
  for (const auto& [key, value, text] : std::vector<std::tuple<const char*, Value, const char*>>{
           {"challenge", "short", "challenge must be at least 16 characters"},
           {"privacy_ceiling", "Internal", "privacy_ceiling must be a known Quorvalent privacy class"},
           {"expires_in_seconds", 59, "expires_in_seconds must be between 60 and 3600"},
           {"peer_device_id", std::string(129, 'x'), "peer_device_id must be at most 128 characters"}}) {
    Object args{{"peer_device_id", "dev-b"}, {"challenge", "challenge-0123456789"}};
    args[key] = value;
    auto out = as(true, mesh_peer_rpc_preflight_payload, args);
    ASSERT_FALSE(out.ok()) << key;
    EXPECT_EQ(out.error(), text);
  }

  // The envelope carries a pii_potential ceiling so that B's "internal" ceiling below is exceeded.
  auto made = as(true, mesh_peer_rpc_preflight_payload,
                 Object{{"peer_device_id", "dev-b"}, {"challenge", "challenge-0123456789"}, {"privacy_ceiling", "pii_potential"}});
  ASSERT_TRUE(made.ok());
  Value envelope = *made->find("preflight_envelope");
  // Upper-case hex is checked in lower case; the hash covers what was received.
  for (const char* key : {"source_public_key_fingerprint", "challenge_hash"}) {
    std::string text = *envelope.find(key)->as_string();
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    *envelope.find(key) = Value(text);
  }
  // B verifies the signature, yet reports three blocking reasons in order. The blank challenge
  // means there is nothing to compare, so challenge_hash_matches is null rather than false.
  auto checked = as(false, mesh_peer_rpc_preflight_verify_payload,
                    Object{{"preflight_envelope", envelope},
                           {"challenge", "  "},
                           {"max_result_limit", 0},
                           {"privacy_ceiling", "internal"},
                           {"expected_source_device_id", "dev-x"}});
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(*checked->find("verified"), Value(true));
  EXPECT_EQ(*checked->find("blocked_reasons"),
            Value(json::Array{"expected_source_device_id_mismatch", "result_limit_exceeds_receiver_budget",
                              "privacy_ceiling_exceeded"}));
  EXPECT_EQ(*checked->find("preflight")->find("challenge_hash_matches"), Value(nullptr));
  // The envelope hash is taken over the upper-cased envelope as received, not a normalised copy.
  EXPECT_EQ(*checked->find("preflight")->find("envelope_hash"), Value(sha256_hex(json::to_canonical_compact(envelope))));

  // The same message on a device that does not know its sender.
  fs::remove(b_ / mesh::kPeersFileName);
  // With B's peers file removed, the same envelope is still parsed, but four reasons block it,
  // ending with the signature.
  auto unknown = as(false, mesh_peer_rpc_preflight_verify_payload, Object{{"preflight_envelope", envelope}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown->find("blocked_reasons"),
            Value(json::Array{"unknown_source_peer", "source_public_key_missing",
                              "source_public_key_fingerprint_not_pinned_or_mismatched", "signature_invalid"}));
  // A plain string instead of an object fails the first field check, on version.
  auto malformed = as(false, mesh_peer_rpc_preflight_verify_payload, Object{{"preflight_envelope", "text"}});
  EXPECT_EQ(malformed.error(), "preflight_envelope.version must be 1");
}

// A's offer and B's response are built first; the refusals below are then checked against that one
// response.
TEST_F(Handshake, FinalisationReasonsAndFieldChecks) {
  const std::string h(64, 'e');
  auto offered = as(true, mesh_transport_session_offer_payload,
                    Object{{"user_approved", true},
                           {"peer_device_id", "dev-b"},
                           {"transport_session_plan_hash", h},
                           {"preflight_envelope_hash", h},
                           {"session_nonce_hash", h}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  auto responded = as(false, mesh_transport_session_response_payload,
                      Object{{"user_approved", true}, {"transport_session_offer", *offered->find("transport_session_offer")}});
  ASSERT_TRUE(responded.ok()) << responded.error();
  const Value response = *responded->find("transport_session_response");

  // A blank expected_intent adds no reason. The nonce mismatch is listed before the budget reason,
  // and both come in one error.
  auto budget = as(true, mesh_transport_session_finalize_payload,
                   Object{{"user_approved", true},
                          {"transport_session_response", response},
                          {"max_result_limit", 0},
                          {"expected_intent", "   "},
                          {"expected_session_nonce_hash", std::string(64, 'f')}});
  ASSERT_FALSE(budget.ok());
  EXPECT_EQ(budget.error(),
            "transport_session_response rejected: expected_session_nonce_hash_mismatch, "
            "result_limit_exceeds_initiator_budget");

  struct Case {
    const char* key;
    Value value;
    const char* error;
  };
  // A float 1.0 is refused where the integer 1 is needed. A blank offer_id, a fingerprint of 64
  // zeros that is not the key's hash, a limit over 50 and an upper-case algorithm name are each
  // refused.
  const Case cases[] = {
      {"version", 1.0, "transport_session_response.version must be 1"},
      {"offer_id", " ", "transport_session_response.offer_id must not be empty"},
      {"responder_ephemeral_public_key_fingerprint", std::string(64, '0'),
       "transport_session_response.responder_ephemeral_public_key_fingerprint does not match "
       "responder_ephemeral_public_key"},
      {"result_limit", 51, "transport_session_response.result_limit must be at most 50"},
      {"signature_algorithm", "Ed25519", "transport_session_response.signature_algorithm must be ed25519"},
  };
  // Each case changes a single field of a copy of the real response, so its message is the one for
  // that field.
  for (const Case& c : cases) {
    Value changed = response;
    *changed.find(c.key) = c.value;
    auto out = as(true, mesh_transport_session_finalize_payload,
                  Object{{"user_approved", true}, {"transport_session_response", changed}});
    ASSERT_FALSE(out.ok()) << c.key;
    EXPECT_EQ(out.error(), c.error);
  }
  // All these refusals leave A's one offer in place and write no sessions file.
  EXPECT_EQ(mesh::load_mesh_transport_offers(a_)->offers.size(), 1u);
  EXPECT_FALSE(fs::exists(a_ / mesh::kTransportSessionsFileName));
}

}  // namespace
}  // namespace qv
