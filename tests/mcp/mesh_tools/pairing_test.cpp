// The token check's rules and their order, called directly with tokens signed
// by the RFC 8032 test-1 key.

#include "mcp/mesh_tools/pairing.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "base/clock.h"
#include "base/digest.h"
#include "base/hex.h"
#include "mesh/key_text.h"
#include "mesh/pairing_text.h"

namespace qv {
namespace {

using json::Value;

constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kFingerprint1 = "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f";
// Exactly 16 characters, the shortest challenge the check accepts.
constexpr const char* kChallenge = "0123456789abcdef";

std::uint64_t now_ms() { return static_cast<std::uint64_t>(unix_ms_now()); }

// A token signed by the test-1 key over the given times.
Value signed_token(std::uint64_t issued, std::uint64_t expires) {
  // The signing key is parsed from the test-1 seed, the same key whose public half is kPublic1.
  auto key = mesh::signing_key_from_hex(kSeed1, "k");
  const std::string hash = sha256_hex(kChallenge);
  // The signed text comes from the library's own payload builder, so this test follows any change
  // to the canonical text.
  const std::string text = mesh::mesh_pairing_token_signature_payload("dev-a", kFingerprint1, hash, issued, expires);
  return json::Object{
      {"version", 1},
      {"kind", "quorvalent_mesh_pairing_token"},
      {"source_device_id", "dev-a"},
      {"source_public_key_fingerprint", kFingerprint1},
      {"challenge_hash", hash},
      {"issued_at_unix_ms", issued},
      {"expires_at_unix_ms", expires},
      {"signature_algorithm", "ed25519"},
      {"signature", mesh::encode_hex(key->sign(text))},
  };
}

Result<Value, std::string> verify(Value token, json::Object extra = {}) {
  extra["token"] = std::move(token);
  // The default key is used only when a case does not supply one, so a case can set public_key to
  // a wrong type.
  if (!extra.count("public_key")) extra["public_key"] = kPublic1;
  return mesh_pairing_token_verify_payload(Value(std::move(extra)));
}

TEST(PairingTokenVerify, RefusalsInTheirOrder) {
  const std::uint64_t now = now_ms();
  // The good token lives for ten minutes, so no case is refused for expiry.
  const Value good = signed_token(now, now + 600000);
  // Each case edits its own copy of the good token, so every case differs from it in just the
  // shown way.
  auto with = [&](std::function<void(Value&)> change) {
    Value t = good;
    change(t);
    return t;
  };
  // Each case is built to break an early rule, and some also break a later one, so the expected
  // message shows which check runs first.
  struct Case {
    const char* name;
    Value token;
    json::Object extra;
    const char* error;
  } cases[] = {
      {"version 1.0", with([](Value& t) { t["version"] = 1.0; }), {}, "token.version must be 1"},
      {"version text, kind wrong too", with([](Value& t) { t["version"] = "1"; t["kind"] = "x"; }), {},
       "token.version must be 1"},
      {"token not an object", Value("x"), {}, "token.version must be 1"},
      {"kind absent", with([](Value& t) { t.as_object()->erase("kind"); }), {},
       "token.kind must be quorvalent_mesh_pairing_token"},
      {"device id a number", with([](Value& t) { t["source_device_id"] = 5; }), {},
       "missing string field: source_device_id"},
      {"device id blank", with([](Value& t) { t["source_device_id"] = "  "; }), {},
       "token.source_device_id must not be empty"},
      {"fingerprint short", with([](Value& t) { t["source_public_key_fingerprint"] = "abc"; }), {},
       "token.source_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"challenge hash with a g", with([](Value& t) { (*t["challenge_hash"].as_string())[0] = 'g'; }), {},
       "token.challenge_hash must be a 64-character SHA-256 hex string"},
      {"issue time negative", with([](Value& t) { t["issued_at_unix_ms"] = -1; }), {},
       "missing integer field: issued_at_unix_ms"},
      {"equal times", with([&](Value& t) { t["expires_at_unix_ms"] = t["issued_at_unix_ms"]; }), {},
       "token.expires_at_unix_ms must be after issued_at_unix_ms"},
      {"algorithm upper case", with([](Value& t) { t["signature_algorithm"] = "ED25519"; }), {},
       "token.signature_algorithm must be ed25519"},
      {"algorithm padded", with([](Value& t) { t["signature_algorithm"] = " ed25519 "; }), {},
       "token.signature_algorithm must be ed25519"},
      {"unsigned token", with([](Value& t) { t["signature"] = nullptr; }), {}, "missing string field: signature"},
      {"signature short", with([](Value& t) { t["signature"] = "abcd"; }), {},
       "token.signature must be a 128-character Ed25519 hex signature"},
      {"public key missing", good, {{"public_key", 5}}, "missing string field: public_key"},
      {"wrong key before a malformed expected fingerprint", good,
       {{"public_key", std::string(64, 'a')}, {"expected_public_key_fingerprint", "zz"}},
       "public_key fingerprint does not match token source fingerprint"},
      {"expected fingerprint malformed", good, {{"expected_public_key_fingerprint", "zz"}},
       "expected_public_key_fingerprint must be a 64-character SHA-256 hex string"},
      {"expected fingerprint other", good, {{"expected_public_key_fingerprint", std::string(64, 'a')}},
       "expected_public_key_fingerprint does not match token source fingerprint"},
      {"challenge of 15 characters", good, {{"challenge", "123456789012345"}},
       "challenge must be at least 16 characters"},
      {"other challenge", good, {{"challenge", "fedcba9876543210"}},
       "challenge hash does not match token challenge_hash"},
  };
  // ASSERT stops the loop at the first case that is accepted, naming it.
  for (const auto& c : cases) {
    auto r = verify(c.token, c.extra);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // When there is no token member at all, the check refuses before reading anything else.
  auto absent = mesh_pairing_token_verify_payload(json::Object{{"public_key", kPublic1}});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "token is required");
}

TEST(PairingTokenVerify, NormalisesFieldsButHashesTheTokenAsGiven) {
  const std::uint64_t now = now_ms();
  Value token = signed_token(now, now + 600000);
  // The fingerprint is padded and upper-cased, yet it is expected to be normalised before the
  // signature text is rebuilt, so the signature still verifies.
  std::string padded_fp = std::string("  ") + kFingerprint1 + " ";
  for (char& c : padded_fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  token["source_public_key_fingerprint"] = padded_fp;
  // An absent signature_algorithm is accepted, while the earlier cases show that a present one
  // must be exactly ed25519.
  token.as_object()->erase("signature_algorithm");
  token["extra_member"] = "counts in the hash";
  // A blank expected fingerprint and a blank challenge are treated as absent, not as malformed or
  // too short.
  auto r = verify(token, {{"expected_public_key_fingerprint", " "}, {"challenge", "   "}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r->find("source_public_key_fingerprint"), Value(kFingerprint1));
  // The hash covers the token as given, including the extra member and the padded fingerprint, not
  // the normalised fields.
  EXPECT_EQ(*r->find("token_hash"), Value(sha256_hex(json::to_compact(token))));
  // The result has 14 members.
  EXPECT_EQ(r->as_object()->size(), 14u);
}

TEST(PairingTokenVerify, ExpiryAgainstTheClock) {
  const std::uint64_t now = now_ms();
  // The token expired a minute ago and lived for one minute.
  const Value expired = signed_token(now - 120000, now - 60000);
  auto refused = verify(expired);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "pairing token expired");
  // Only the JSON boolean true allows expiry; the string "true" is refused the same way as no
  // flag.
  auto as_text = verify(expired, {{"allow_expired", "true"}});
  ASSERT_FALSE(as_text.ok());
  EXPECT_EQ(as_text.error(), "pairing token expired");
  auto allowed = verify(expired, {{"allow_expired", true}});
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  EXPECT_EQ(*allowed->find("token_expired"), Value(true));

  // Corrupting the signature of an expired token still yields the expiry message, so expiry is
  // checked before the signature.
  Value bad_signature = expired;
  char& digit = (*bad_signature["signature"].as_string())[0];
  digit = digit == '0' ? '1' : '0';
  auto expired_first = verify(bad_signature);
  ASSERT_FALSE(expired_first.ok());
  EXPECT_EQ(expired_first.error(), "pairing token expired");
}

}  // namespace
}  // namespace qv
