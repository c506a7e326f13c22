// The handshake tools in process, on two store directories (dev-a with the
// RFC 8032 test-1 key, dev-b with the test-2 key; the device variables are
// switched before each call): reason order, argument checks, and what is
// left on disk when a step refuses.

#include "mcp/mesh_tools/peer_rpc_handshake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/clock.h"
#include "base/digest.h"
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

// Exercises the three handshake steps (offer, response and finalise) in process, on two store
// directories under one temporary directory, where each store has the other device pre-enrolled as
// a peer. Every tool call goes through `as`, which sets the device id and private-key variables
// just before the call, so the order of `as` calls decides which identity is active; the
// destructor clears them again. `signed_offer` builds an A-to-B offer by hand, so the response
// step can be fed offers with chosen issue and expiry times. The tests check error wording and
// order, how accepted arguments are normalised, and which files exist or stay byte-identical after
// a refusal.
class Handshake : public ::testing::Test {
 protected:
  // Each store pins the other device's public key as an enrolled peer, so the response and
  // finalise steps can find their counterpart; a test that needs an unknown source removes B's
  // registry afterwards.
  Handshake() {
    enroll(a_, "dev-b", kPublic2);
    enroll(b_, "dev-a", kPublic1);
  }
  // Clears the variables `as` sets, so no device identity carries over into later tests in the
  // same process.
  ~Handshake() override {
    ::unsetenv("QUORVALENT_DEVICE_ID");
    ::unsetenv("QUORVALENT_DEVICE_PRIVATE_KEY");
  }

  // Replaces any registry in `store` with one holding exactly this enrolled peer; on a failed
  // save, ASSERT_TRUE returns only from this helper.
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
    // The store follows the same flag as the variables, so device A's identity always works on
    // `a_` and B's on `b_`.
    return tool(device_a ? a_ : b_, args);
  }

  // An offer from A to B signed by A's key over the given times.
  Value signed_offer(u128 issued, u128 expires) {
    // A fixed 64-character hex ephemeral key; its fingerprint is the SHA-256 hex of that text, as
    // the offer's fingerprint field expects.
    const std::string eph = std::string(64, '0').replace(0, 2, "09");
    const std::string eph_fp = sha256_hex(eph);
    // One 64-character hex value fills the plan, preflight and nonce hash fields alike.
    const std::string h(64, 'c');
    // The signed text is built from the same values the object below carries; changing a field in
    // one place but not the other makes the signature fail to verify.
    const std::string text = mesh::mesh_transport_session_offer_signature_payload(
        "dev-a", sha256_hex(kPublic1), "dev-b", sha256_hex(kPublic2), h, h, h, eph, eph_fp, "query_without_copy", 5,
        "internal", issued, expires);
    // Signs with A's seed, so the signature matches the source fingerprint named in the offer.
    auto key = mesh::signing_key_from_hex(kSeed1, "seed");
    // The u128 times are narrowed to 64 bits for JSON; unix millisecond times fit easily.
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

  // Declared before `a_` and `b_`: members initialise in declaration order, so the temporary
  // directory exists when their paths are computed from it.
  mesh::testing::TempDir temp_;
  fs::path a_ = temp_.path() / "a";
  fs::path b_ = temp_.path() / "b";
};

// Each case changes one argument of an otherwise valid offer; the last case reaching the enrolment
// check shows that every base field, including the uppercase plan hash, passes the shape checks.
TEST_F(Handshake, OfferArgumentsAreCheckedInOrder) {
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
  // The string "true" is refused because approval must be a boolean. A blank id is reported as
  // empty, while a number is reported as a missing string. A 63-character hash fails on length,
  // and 63 plus 'g' fails on hex. Intent and privacy ceiling are matched case-sensitively, and
  // 3601 is one over the upper bound.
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
    // Adds or overwrites only the key under test; every other base field stays valid.
    args[c.key] = c.value;
    auto out = as(true, mesh_transport_session_offer_payload, args);
    ASSERT_FALSE(out.ok()) << c.key;
    EXPECT_EQ(out.error(), c.error);
  }
  // None of the refused calls created the offers file.
  EXPECT_FALSE(fs::exists(a_ / mesh::kTransportOffersFileName));

  // `limit` 51 is clamped to a result_limit of 50 rather than refused, and the padded intent is
  // trimmed.
  Object args = base;
  args["limit"] = 51;
  args["intent"] = "  revocation_sync ";
  auto out = as(true, mesh_transport_session_offer_payload, args);
  ASSERT_TRUE(out.ok()) << out.error();
  const Value& offer = *out->find("transport_session_offer");
  EXPECT_EQ(*offer.find("result_limit"), Value(50));
  EXPECT_EQ(*offer.find("intent"), Value("revocation_sync"));
  // The base's uppercase plan hash is returned in lowercase.
  EXPECT_EQ(*offer.find("transport_session_plan_hash"), Value(std::string(64, 'a')));
  // The returned description of the signature payload format has a fixed length, so any change to
  // its text fails here.
  EXPECT_EQ(offer.find("signature_payload_format")->as_string()->size(), 692u);
  // The offers file is written with owner read/write permission only.
  EXPECT_EQ(mesh::testing::mode_of(a_ / mesh::kTransportOffersFileName), 0600u);
}

// With B's registry removed, dev-a is unknown to B, so every check that needs the pinned peer
// fails. A budget of 0 under the offer's limit of 5, and a public ceiling under the offer's
// internal one, add two more failures. The error lists every failing reason in one fixed order,
// not just the first.
TEST_F(Handshake, ResponseFromAnUnknownDeviceListsItsReasonsInOrder) {
  fs::remove(b_ / mesh::kPeersFileName);
  // The offer is valid from now for one minute (60000 ms).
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
  // A refused response creates no sessions file.
  EXPECT_FALSE(fs::exists(b_ / mesh::kTransportSessionsFileName));
}

// An offer that expired a minute ago is refused for that reason. With allow_expired the reason
// check passes, but the session would expire before it is stored, so storing is refused and
// nothing is written.
TEST_F(Handshake, ResponseRefusesASessionItsOwnSaveWouldDrop) {
  const u128 now = unix_ms_now();
  // Issued two minutes ago and expired one minute ago.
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
  ASSERT_TRUE(answered.ok()) << answered.error();
  auto sessions = mesh::load_mesh_transport_sessions(b_);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  // The answering side stores its session in the responder role.
  EXPECT_EQ(sessions->sessions[0].role, "responder");
}

// Runs a full offer, response and finalise. A sessions file that fails to load makes finalise fail
// before the pending offer is removed; a retry after deleting that file succeeds and consumes the
// offer.
TEST_F(Handshake, FinalisationLeavesTheOfferWhenTheSessionsFileCannotBeRead) {
  const std::string h(64, 'd');
  auto offered = as(true, mesh_transport_session_offer_payload,
                    Object{{"user_approved", true},
                           {"peer_device_id", "dev-b"},
                           {"transport_session_plan_hash", h},
                           {"preflight_envelope_hash", h},
                           {"session_nonce_hash", h}});
  ASSERT_TRUE(offered.ok()) << offered.error();
  // B answers the offer exactly as A returned it.
  auto responded = as(false, mesh_transport_session_response_payload,
                      Object{{"user_approved", true}, {"transport_session_offer", *offered->find("transport_session_offer")}});
  ASSERT_TRUE(responded.ok()) << responded.error();
  // The same arguments serve both the failed and the successful finalise, so the retry shows the
  // offer survived the failure.
  const Object args{{"user_approved", true}, {"transport_session_response", *responded->find("transport_session_response")}};

  const std::string offers_before = mesh::testing::read_all(a_ / mesh::kTransportOffersFileName);
  // A sessions file whose `sessions` is a number, which the finalise step must fail on.
  mesh::testing::write_all(a_ / mesh::kTransportSessionsFileName, "{\"sessions\": 3}");
  auto failed = as(true, mesh_transport_session_finalize_payload, args);
  ASSERT_FALSE(failed.ok());
  // The offers file is byte-identical, so the offer can still be finalised.
  EXPECT_EQ(mesh::testing::read_all(a_ / mesh::kTransportOffersFileName), offers_before);

  // With no sessions file at all, finalise starts from an empty session list.
  fs::remove(a_ / mesh::kTransportSessionsFileName);
  auto done = as(true, mesh_transport_session_finalize_payload, args);
  ASSERT_TRUE(done.ok()) << done.error();
  // Finalising removes the offer it consumed.
  EXPECT_TRUE(mesh::load_mesh_transport_offers(a_)->offers.empty());
  auto sessions = mesh::load_mesh_transport_sessions(a_);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  const auto& session = sessions->sessions[0];
  EXPECT_EQ(session.role, "initiator");
  // The stored keys give the fingerprint both sides agreed on.
  auto key = mesh::mesh_transport_session_aead_key(session, mesh::kRequestKeyInfo);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->shared_secret_fingerprint, session.shared_secret_fingerprint);
  auto responder = mesh::load_mesh_transport_sessions(b_)->sessions[0];
  // Both sides derive the same request key from their own stored sessions.
  EXPECT_TRUE(mesh::mesh_transport_session_aead_key(responder, mesh::kRequestKeyInfo)->key == key->key);
}

}  // namespace
}  // namespace qv
