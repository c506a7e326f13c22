/*
 * Pins the behaviour of the key text helpers with literal inputs and exact error strings. The
 * helpers covered are hex encoding and decoding, signing keys made from a hex seed, and Ed25519
 * signature verification, including the order its checks run in. Trimmed environment reads and
 * public key fingerprints are covered too.
 */
#include "mesh/key_text.h"

#include <gtest/gtest.h>

namespace qv::mesh {
namespace {

// A seed, its public key and its signature of the empty message, used as the known-good inputs
// below.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(KeyText, EncodesLowerCase) {
  EXPECT_EQ(encode_hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(encode_hex(std::string()), "");
}

TEST(KeyText, DecodeArrayRefusesEveryFaultWithOneText) {
  const std::string good(kPublic1);
  // Every fault gives the same text: one hex digit short, one too many, a non-hex digit, a 0x
  // prefix, a leading space, and a two-byte character that keeps the byte length at 64.
  const std::string cases[] = {
      good.substr(1),
      good + "0",
      good.substr(0, 63) + "g",
      "0x" + good.substr(2),
      " " + good.substr(1),
      good.substr(0, 62) + "\xc3\xa9",
  };
  for (const auto& text : cases) {
    auto r = decode_hex_array(text, "source public_key", 32);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "source public_key must be a 64-character hex string");
  }
  auto nonce = decode_hex_array("00", "encryption_nonce", 12);
  ASSERT_FALSE(nonce.ok());
  // The length in the error text is twice the byte count asked for: 12 bytes need 24 hex
  // characters.
  EXPECT_EQ(nonce.error(), "encryption_nonce must be a 24-character hex string");
  // Upper-case hex decodes to the same bytes as lower-case.
  auto upper = decode_hex_array("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A",
                                "k", 32);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, *decode_hex_array(kPublic1, "k", 32));
}

TEST(KeyText, DecodeBytes) {
  // Any even length, including zero, is accepted; odd length and non-hex digits share one error
  // text.
  EXPECT_EQ(*decode_hex_bytes("", "ciphertext_hex"), "");
  EXPECT_EQ(*decode_hex_bytes("0aFf", "ciphertext_hex"), std::string("\x0a\xff", 2));
  for (const char* bad : {"abc", "0g12"}) {
    auto r = decode_hex_bytes(bad, "ciphertext_hex");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ciphertext_hex must be an even-length hex string");
  }
}

TEST(KeyText, SigningKeyFromHex) {
  auto key = signing_key_from_hex(kSeed1, "private_key_hex");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(encode_hex(key->public_key()), kPublic1);
  auto bad = signing_key_from_hex("abc", "private_key_hex");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "private_key_hex must be a 64-character hex string");
}

TEST(KeyText, VerificationChecksRunInOrder) {
  const std::string not_a_point = "0200000000000000000000000000000000000000000000000000000000000000";
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  std::string high_s(kSig1);
  // Replaces the last 64 of the 128 hex characters, the S half, with the value the case name calls
  // the order.
  high_s.replace(64, 64, "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string flipped(kSig1);
  flipped[0] = 'f';
  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    std::string message;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"rfc vector", kPublic1, kSig1, "", nullptr},
      {"upper-case key and signature", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A",
       "E5564300C360AC729086E2CC806E828A84877F1EB8E5D974D873E065224901555FB8821590A33BACC61E39701CF9B46"
       "BD25BF5F0595BBE24655141438E7A100B",
       "", nullptr},
      {"bad key and bad signature", "zz", "zz", "", "source public_key must be a 64-character hex string"},
      {"not a point and bad signature", not_a_point, "zz", "",
       "signature must be a 128-character hex string"},
      {"not a point", not_a_point, kSig1, "", "source public_key is not a valid Ed25519 verifying key"},
      {"small-order key", identity, identity + std::string(64, '0'), "x",
       "source public_key is not a valid Ed25519 verifying key"},
      {"S equal to the order", kPublic1, high_s, "", "signature does not verify manifest.revocations"},
      {"changed signature digit", kPublic1, flipped, "", "signature does not verify manifest.revocations"},
      {"other message", kPublic1, kSig1, "x", "signature does not verify manifest.revocations"},
  };
  // The cases show the check order: key text shape, then signature text shape, then whether the
  // key is a valid verifying key, and only then the signature itself. All three verification
  // failures share one text.
  for (const auto& c : cases) {
    auto r = verify_ed25519_hex_signature(c.key, c.sig, c.message);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(KeyText, EnvNonEmptyTrims) {
  // Values are trimmed; a whitespace-only value, a lone 0xff byte and an unset name all give
  // nullopt.
  const Environment env = Environment::fixed({{"A", "  abc  "}, {"B", " \t "}, {"C", "\xff"}});
  EXPECT_EQ(env_non_empty("A", env), "abc");
  EXPECT_EQ(env_non_empty("B", env), std::nullopt);
  EXPECT_EQ(env_non_empty("C", env), std::nullopt);
  EXPECT_EQ(env_non_empty("D", env), std::nullopt);
}

TEST(KeyText, FingerprintHashesTheLowerCaseHexText) {
  auto key = signing_key_from_hex(kSeed1, "k");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(public_key_fingerprint(key->public_key()),
            "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f");
}

}  // namespace
}  // namespace qv::mesh
