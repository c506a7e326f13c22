// Offer and session files, ephemeral keys, the session key derivation
// (checked against OpenSSL called directly here) and session selection.

#include "mesh/transport_sessions.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <string>

#include "base/digest.h"
#include "mesh/key_text.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::mesh {
namespace {

using testing::mode_of;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// RFC 7748 section 6.1 keys.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Decodes hex through the library's own decoder. Any failure to decode gives an empty string
// rather than a test failure.
std::string unhex(const std::string& hex) {
  auto b = decode_hex_bytes(hex, "x");
  return b ? *b : std::string();
}

// X25519 and HKDF-SHA256 through EVP directly, apart from the code under test.
std::string evp_x25519(const std::string& priv_hex, const std::string& pub_hex) {
  // The reference X25519 agreement: the first hex value becomes a raw private key and the second a
  // raw public key. The 32 derived bytes are returned after the context and both keys are freed.
  const std::string priv = unhex(priv_hex), pub = unhex(pub_hex);
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  std::string out(32, '\0');
  std::size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, b);
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

std::string evp_hkdf(const std::string& salt, const std::string& ikm, const std::string& info) {
  // HKDF is left in its default extract-then-expand mode with SHA-256, giving 32 bytes. The
  // parameter array goes straight to EVP_KDF_derive, so no separate set-params call is needed.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string("key", const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), 32, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

MeshTransportSessionRecord session_of(const std::string& priv, const std::string& peer_pub) {
  // Alice's and Bob's records are built by this one helper, so they share every salt input. The
  // four hash fields are runs of '1' to '4', and the fingerprint is sha256_hex(kShared); the
  // records differ only in their two ephemeral keys.
  MeshTransportSessionRecord s;
  s.session_id = "mesh_session_0000000000000001";
  s.role = "initiator";
  s.peer_device_id = "dev-b";
  s.peer_public_key_fingerprint = std::string(64, 'b');
  s.transport_session_offer_hash = std::string(64, '1');
  s.transport_session_plan_hash = std::string(64, '2');
  s.preflight_envelope_hash = std::string(64, '3');
  s.session_nonce_hash = std::string(64, '4');
  s.local_ephemeral_private_key = priv;
  s.peer_ephemeral_public_key = peer_pub;
  s.shared_secret_fingerprint = sha256_hex(kShared);
  s.intent = "query_without_copy";
  s.result_limit = 5;
  s.privacy_ceiling = "internal";
  s.issued_at_unix_ms = 100;
  s.expires_at_unix_ms = 1000;
  return s;
}

TEST(TransportSessionKey, MatchesOpenSslOnBothSidesAndPerDirection) {
  // The OpenSSL reference is first pinned to the known shared secret, so any later mismatch points
  // at the code under test rather than the helper.
  ASSERT_EQ(mesh::encode_hex(evp_x25519(kAlicePrivate, kBobPublic)), kShared);
  const MeshTransportSessionRecord alice = session_of(kAlicePrivate, kBobPublic);
  const MeshTransportSessionRecord bob = session_of(kBobPrivate, kAlicePublic);
  // The salt text joins the label with colons, then the offer, plan, envelope and nonce hashes and
  // the secret fingerprint. These are the '1' to '4' runs and the fingerprint set by session_of,
  // in that order.
  const std::string salt_text = "quorvalent-mesh-transport-session-v1:" + std::string(64, '1') + ":" +
                                std::string(64, '2') + ":" + std::string(64, '3') + ":" + std::string(64, '4') +
                                ":" + sha256_hex(kShared);
  const Sha256Digest salt = sha256(salt_text);
  // The 32 raw digest bytes, not their hex text, are the HKDF salt.
  const std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), 32);
  for (const char* info : {kRequestKeyInfo, kResponseKeyInfo}) {
    const std::string expected = evp_hkdf(salt_bytes, unhex(kShared), info);
    // Both sides reach the same 32-byte key for each info label, because each side pairs its own
    // private key with the other's public key and gets the same secret.
    auto a = mesh_transport_session_aead_key(alice, info);
    auto b = mesh_transport_session_aead_key(bob, info);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->key.data()), 32), expected) << info;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->key.data()), 32), expected) << info;
    EXPECT_EQ(a->shared_secret_fingerprint, sha256_hex(kShared));
  }
  auto req = mesh_transport_session_aead_key(alice, kRequestKeyInfo);
  auto resp = mesh_transport_session_aead_key(alice, kResponseKeyInfo);
  // Request and response labels must give different keys, so each direction has its own key.
  EXPECT_FALSE(req->key == resp->key);

  // Upper-case stored keys decode to the same key; a changed hash changes it.
  auto upper = alice;
  // Only the private key is upper-cased. Decoding must accept either hex case and yield the same
  // bytes, hence the same key.
  for (char& c : upper.local_ephemeral_private_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(mesh_transport_session_aead_key(upper, kRequestKeyInfo)->key == req->key);
  auto other = alice;
  // Changing one salt input, here the nonce hash, must change the key, so every hash in the salt
  // is bound into it.
  other.session_nonce_hash = std::string(64, '5');
  EXPECT_FALSE(mesh_transport_session_aead_key(other, kRequestKeyInfo)->key == req->key);
}

TEST(TransportSessionKey, MalformedKeysAndSmallOrderPeerAreRefused) {
  // A 65-character local key fails the length check. The exact error text is compared, so
  // rewording the message breaks this test.
  auto bad_local = session_of(std::string(kAlicePrivate) + "0", kBobPublic);
  EXPECT_EQ(mesh_transport_session_aead_key(bad_local, kRequestKeyInfo).error(),
            "session.local_ephemeral_private_key must be a 64-character hex string");
  // Dropping the first character and prepending a blank keeps the length at 64, so only the
  // character set is at fault.
  auto bad_peer = session_of(kAlicePrivate, " " + std::string(kBobPublic).substr(1));
  EXPECT_EQ(mesh_transport_session_aead_key(bad_peer, kRequestKeyInfo).error(),
            "session.peer_ephemeral_public_key must be a 64-character hex string");
  auto zero_peer = session_of(kAlicePrivate, std::string(64, '0'));
  EXPECT_EQ(mesh_transport_session_aead_key(zero_peer, kRequestKeyInfo).error(),
            "transport session peer ephemeral public key is of small order (all-zero shared secret)");
}

TEST(TransportSessionKey, EphemeralPublicKeyIsTheBasePointProduct) {
  // A generated secret must yield a 64-character public key in hex. The known pair then pins
  // x25519_public_key_hex to the listed public key, and x25519_shared_secret_fingerprint to the
  // hash of the known shared secret.
  auto secret = generate_x25519_static_secret();
  ASSERT_TRUE(secret.ok());
  const std::string hex = mesh::encode_hex(secret->data(), 32);
  EXPECT_EQ(x25519_public_key_hex(*secret).size(), 64u);
  // The public key agrees with the peer side of a known key pair.
  crypto::Secret32 alice;
  const std::string a = unhex(kAlicePrivate);
  // The 32 decoded bytes are copied over the whole secret, so no byte keeps an indeterminate
  // value.
  std::copy(a.begin(), a.end(), alice.data());
  EXPECT_EQ(x25519_public_key_hex(alice), kAlicePublic);
  crypto::Bytes32 bob{};
  const std::string b = unhex(kBobPublic);
  std::copy(b.begin(), b.end(), bob.begin());
  EXPECT_EQ(*x25519_shared_secret_fingerprint(alice, bob), sha256_hex(kShared));
  EXPECT_NE(hex, std::string(64, '0'));
}

MeshTransportOfferRecord offer(std::string id, std::string peer, u128 issued, u128 expires) {
  // Only the id, peer and two times are set; every other field keeps its default, which is all the
  // save, prune and sort checks read.
  MeshTransportOfferRecord o;
  o.offer_id = std::move(id);
  o.peer_device_id = std::move(peer);
  o.issued_at_unix_ms = issued;
  o.expires_at_unix_ms = expires;
  return o;
}

TEST(TransportFiles, SavePrunesAtItsTimeSortsAndWritesPrivately) {
  // Saving at time 1000 drops o2, which expires exactly at 1000, and "used", which is consumed
  // even though it expires at 5000. The three survivors must come back as o0, o1, o3, which
  // differs from insertion order, and the file must have mode 0600.
  TempDir dir;
  const auto store = dir.path() / "store";
  MeshTransportOffersSnapshot snap;
  snap.offers = {offer("o3", "peer-b", 5, 1001), offer("o2", "peer-a", 9, 1000), offer("o1", "peer-b", 5, 2000),
                 offer("o0", "peer-a", 1, 3000)};
  snap.offers.push_back(offer("used", "peer-a", 1, 5000));
  snap.offers.back().consumed_at_unix_ms = 10;
  ASSERT_TRUE(save_mesh_transport_offers(store, snap, 1000).ok());
  EXPECT_EQ(mode_of(store / kTransportOffersFileName), 0600u);
  auto loaded = load_mesh_transport_offers(store);
  ASSERT_TRUE(loaded.ok());
  std::vector<std::string> ids;
  for (const auto& o : loaded->offers) ids.push_back(o.offer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"o0", "o1", "o3"}));
  const std::string text = read_all(store / kTransportOffersFileName);
  // Output is indented by two spaces, and keys appear in sorted order: offers before version,
  // consumed_at before expires_at. An unset consumption is written as an explicit null.
  EXPECT_EQ(text.substr(0, 15), "{\n  \"offers\": [");
  EXPECT_NE(text.find("\"consumed_at_unix_ms\": null,\n      \"expires_at_unix_ms\": 3000,"), std::string::npos)
      << text;
  const std::string end = "\n  ],\n  \"version\": 1\n}";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(TransportFiles, ReadingRules) {
  TempDir dir;
  const auto store = dir.path() / "store";
  // A missing store reads as version 1 with no sessions, and loading must not create the
  // directory.
  auto missing = load_mesh_transport_sessions(store);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->version, 1u);
  EXPECT_TRUE(missing->sessions.empty());
  EXPECT_FALSE(std::filesystem::exists(store));

  write_all(store / kTransportOffersFileName, "{}\n");
  // An empty object is accepted and gives no offers.
  EXPECT_TRUE(load_mesh_transport_offers(store)->offers.empty());
  write_all(store / kTransportOffersFileName, R"({"version": 7, "offers": [], "extra": 1})");
  // The version is returned as written rather than checked, and the unknown top-level key "extra"
  // is ignored.
  EXPECT_EQ(load_mesh_transport_offers(store)->version, 7u);

  // The record text is left open, without its closing brace. Each use appends either "}" alone or
  // the offer_id field and then the brace; the unknown field inside it must be ignored.
  const std::string record =
      R"({"peer_device_id":"p","peer_public_key_fingerprint":"f","local_ephemeral_public_key":"k",)"
      R"("local_ephemeral_private_key":"s","local_ephemeral_public_key_fingerprint":"e",)"
      R"("transport_session_plan_hash":"h","preflight_envelope_hash":"h","session_nonce_hash":"h",)"
      R"("intent":"query_without_copy","result_limit":5,"privacy_ceiling":"internal",)"
      R"("issued_at_unix_ms":1,"expires_at_unix_ms":2,"unknown":true)";
  write_all(store / kTransportOffersFileName, R"({"offers":[)" + record + "}]}");
  auto no_id = load_mesh_transport_offers(store);
  ASSERT_FALSE(no_id.ok());
  // A record without offer_id is refused, and the error must name the missing field.
  EXPECT_NE(no_id.error().find("missing field `offer_id`"), std::string::npos) << no_id.error();
  write_all(store / kTransportOffersFileName, R"({"offers":[)" + record + R"(,"offer_id":"x"}]})");
  auto ok = load_mesh_transport_offers(store);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // consumed_at_unix_ms is absent from the record, so it reads as empty rather than failing.
  EXPECT_FALSE(ok->offers[0].consumed_at_unix_ms.has_value());
  // Duplicate keys are refused even when both values are valid.
  write_all(store / kTransportOffersFileName, R"({"offers":[],"offers":[]})");
  EXPECT_FALSE(load_mesh_transport_offers(store).ok());
  // Text after the closing brace is refused.
  write_all(store / kTransportOffersFileName, R"({"offers":[]} x)");
  EXPECT_FALSE(load_mesh_transport_offers(store).ok());
}

TEST(TransportSelection, NewestMatchingUnexpiredUnconsumed) {
  // Every candidate copies one base record, so peer and fingerprint match the filter; only id,
  // role, times and consumption vary.
  auto base = session_of(kAlicePrivate, kBobPublic);
  std::vector<MeshTransportSessionRecord> all;
  auto add = [&](std::string id, std::string role, u128 issued, u128 expires, bool consumed = false) {
    auto s = base;
    s.session_id = std::move(id);
    s.role = std::move(role);
    s.issued_at_unix_ms = issued;
    s.expires_at_unix_ms = expires;
    if (consumed) s.consumed_at_unix_ms = 1;
    all.push_back(s);
  };
  add("mesh_session_a", "initiator", 10, 500);
  add("mesh_session_c", "initiator", 20, 500);
  add("mesh_session_b", "initiator", 20, 500);
  add("mesh_session_z", "responder", 90, 500);
  add("mesh_session_y", "initiator", 95, 500, true);
  add("mesh_session_x", "initiator", 99, 400);
  TransportSessionFilter f;
  f.role = "initiator";
  f.peer_device_id = base.peer_device_id;
  f.peer_public_key_fingerprint = base.peer_public_key_fingerprint;
  // At 300, z is excluded for its responder role and y for being consumed, so x, the newest issued
  // at 99, wins.
  EXPECT_EQ(select_active_transport_session(all, f, 300)->session_id, "mesh_session_x");
  // At 400, x is dropped because its expiry equals now. c and b tie at issued 20, and c is
  // expected.
  EXPECT_EQ(select_active_transport_session(all, f, 400)->session_id, "mesh_session_c");
  f.session_id = "mesh_session_a";
  // A session_id filter picks a even though newer matches exist.
  EXPECT_EQ(select_active_transport_session(all, f, 400)->session_id, "mesh_session_a");
  f.session_id.reset();
  f.session_nonce_hash = std::string(64, '9');
  // No record carries the '9' nonce hash, so nothing is selected.
  EXPECT_FALSE(select_active_transport_session(all, f, 400).has_value());
  TransportSessionFilter expired = f;
  expired.session_nonce_hash.reset();
  // At 500 every remaining record has reached its expiry, so nothing is left.
  EXPECT_FALSE(select_active_transport_session(all, expired, 500).has_value());
  expired.check_expiry = false;
  // With expiry checks off, x is the newest again; y stays excluded for being consumed and z for
  // its role.
  EXPECT_EQ(select_active_transport_session(all, expired, 500)->session_id, "mesh_session_x");
}

TEST(TransportSelection, EnvelopeOutlivesItsExpiryMillisecondButASessionDoesNot) {
  // The two rules differ only at the expiry millisecond. At offset 0 an envelope still counts as
  // live, while a session record is already dropped; from offset 1 both agree that the item has
  // expired.
  struct Case {
    int offset_ms;  // now minus the expiry
    bool envelope_expired;
    bool session_kept;
  };
  const Case cases[] = {
      {-1000, false, true}, {-1, false, true}, {0, false, false}, {1, true, false}, {1000, true, false},
  };
  // The large expiry keeps expiry - 1000 far from zero in the unsigned u128.
  const u128 expiry = 1'700'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    const u128 now =
        c.offset_ms < 0 ? expiry - static_cast<u128>(-c.offset_ms) : expiry + static_cast<u128>(c.offset_ms);
    EXPECT_EQ(peer_rpc_envelope_expired(expiry, now), c.envelope_expired);
    // Passing no consumption time leaves expiry as the only thing that decides whether the record
    // is kept.
    EXPECT_EQ(transport_record_kept_at(std::nullopt, expiry, now), c.session_kept);
  }
}

}  // namespace
}  // namespace qv::mesh
