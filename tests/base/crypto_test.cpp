/*
 * Checks the crypto layer against fixed known vectors and against inputs that a verifier must
 * refuse. It covers Ed25519 signing and strict verification, SHA-512, X25519 key agreement,
 * HKDF-SHA256, ChaCha20-Poly1305 sealing and the random source. The small helpers at the top turn
 * lower-case hex into arrays, byte strings or secrets, so each test compares hex_encode output
 * directly with the expected text. Ed25519 failures are checked by kind, which separates a refused
 * public key from a bad signature.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"

namespace qv::crypto {
namespace {

// Decodes exactly N bytes of hex. A malformed text fails the current test through EXPECT but still
// returns a value-initialized array, so the test body keeps running.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  auto bytes = hex_decode_bytes(hex, N);
  EXPECT_TRUE(bytes.has_value()) << hex;
  std::array<std::uint8_t, N> out{};
  if (bytes) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Hex to a byte string. Empty hex gives the empty message; malformed hex gives "?", which matches
// no vector.
std::string bytes(std::string_view hex) { return hex_decode(hex, hex.size() / 2).value_or("?"); }

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return hex_encode(a.data(), a.size());
}

// Copies the decoded bytes into a SecretBytes, the secret type that the X25519 and AEAD calls
// take.
template <std::size_t N>
SecretBytes<N> secret(std::string_view h) {
  const auto a = arr<N>(h);
  return SecretBytes<N>(std::span<const std::uint8_t, N>(a));
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Signing is deterministic, so each vector pins both the derived public key and the exact
// signature. The three messages are 0, 1 and 2 bytes long.
TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& c : kRfc8032) {
    const auto seed = arr<32>(c.seed);
    auto key = Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex(key->public_key()), c.public_key);
    const std::string msg = bytes(c.message);
    EXPECT_EQ(hex(key->sign(msg)), c.signature);
    EXPECT_TRUE(ed25519_verify(arr<32>(c.public_key), arr<64>(c.signature), msg).ok());
  }
}

TEST(Ed25519, AnyFlippedBitFailsAsBadSignature) {
  const auto& c = kRfc8032[2];
  const auto pk = arr<32>(c.public_key);
  const auto sig = arr<64>(c.signature);
  const std::string msg = bytes(c.message);
  for (std::size_t bit = 0; bit < 8 * msg.size(); ++bit) {
    std::string m = msg;
    // Flips message bit `bit`, in byte bit / 8 at position bit % 8. The two-byte message gives 16
    // trials.
    m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
    auto r = ed25519_verify(pk, sig, m);
    ASSERT_FALSE(r.ok()) << "message bit " << bit;
    EXPECT_EQ(r.error(), Ed25519VerifyFailure::BadSignature);
  }
  // All 512 signature bits are flipped in turn. Each result must be BadSignature, never
  // InvalidPublicKey, because the key itself is untouched.
  for (std::size_t bit = 0; bit < 512; ++bit) {
    auto s = sig;
    s[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    auto r = ed25519_verify(pk, s, msg);
    ASSERT_FALSE(r.ok()) << "signature bit " << bit;
    EXPECT_EQ(r.error(), Ed25519VerifyFailure::BadSignature) << "signature bit " << bit;
  }
}

TEST(Ed25519, SignatureWithSAtOrAboveTheOrderFails) {
  // S + L has the same value modulo L; a lenient verifier would accept it.
  const auto& c = kRfc8032[0];
  auto sig = arr<64>(c.signature);
  const auto order = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the 32 bytes of order to S, the second half of the signature, least significant byte
  // first and carrying between bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A zero final carry means S + L still fits the 32-byte field. The encoding is then well formed,
  // so only a range check on S can reject it.
  ASSERT_EQ(carry, 0u);
  auto r = ed25519_verify(arr<32>(c.public_key), sig, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Ed25519VerifyFailure::BadSignature);

  // S equal to the order itself must also be refused.
  auto s_is_l = arr<64>(c.signature);
  std::copy(order.begin(), order.end(), s_is_l.begin() + 32);
  r = ed25519_verify(arr<32>(c.public_key), s_is_l, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Ed25519VerifyFailure::BadSignature);
}

// The encodings of the small-order points, and y values at and above p.
constexpr const char* kSmallOrderEncodings[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Ed25519, SmallOrderPublicKeysAreRefused) {
  for (const char* enc : kSmallOrderEncodings) {
    const auto pk = arr<32>(enc);
    EXPECT_TRUE(ed25519_is_small_order_encoding(pk)) << enc;
    // A signature that a cofactorless check would accept for the identity
    // key with R = identity and S = 0 on any message.
    Ed25519Signature sig{};
    // sig is value-initialized and only its first 32 bytes are set to the key, so R is the key's
    // own encoding and S is zero.
    std::copy(pk.begin(), pk.end(), sig.begin());
    auto r = ed25519_verify(pk, sig, "any message");
    ASSERT_FALSE(r.ok()) << enc;
    // For every encoding in the table, the failure kind must be InvalidPublicKey.
    EXPECT_EQ(r.error(), Ed25519VerifyFailure::InvalidPublicKey) << enc;
  }
}

// The same encodings are used here as R under a valid key. The key is acceptable, so each failure
// must be reported as BadSignature.
TEST(Ed25519, SmallOrderRIsABadSignature) {
  const auto& c = kRfc8032[0];
  for (const char* enc : kSmallOrderEncodings) {
    auto sig = arr<64>(c.signature);
    const auto r_bytes = arr<32>(enc);
    std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
    auto r = ed25519_verify(arr<32>(c.public_key), sig, "");
    ASSERT_FALSE(r.ok()) << enc;
    EXPECT_EQ(r.error(), Ed25519VerifyFailure::BadSignature) << enc;
  }
}

// The cases expect ed25519_point_decodes to refuse a y with no matching x, any y at or above p,
// and x = 0 with the sign bit set, while the identity and the base point decode.
TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* name;
    const char* encoding;
    bool decodes;
  } cases[] = {
      {"rfc key", kRfc8032[0].public_key, true},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_point_decodes(arr<32>(c.encoding)), c.decodes) << c.name;
  }
  // cases[3] is the "y = 2 has no x" encoding. A key that does not decode must be refused as
  // InvalidPublicKey.
  auto r = ed25519_verify(arr<32>(cases[3].encoding), arr<64>(kRfc8032[0].signature), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Ed25519VerifyFailure::InvalidPublicKey);
}

TEST(Ed25519, MovedKeyKeepsSigningAndSourceIsWiped) {
  auto key = Ed25519SigningKey::from_seed(arr<32>(kRfc8032[1].seed));
  ASSERT_TRUE(key.ok());
  Ed25519SigningKey moved = std::move(*key);
  EXPECT_EQ(hex(moved.sign(bytes("72"))), kRfc8032[1].signature);
  // After the move, the source's seed must compare equal to a default Secret32, so the moved-from
  // key no longer holds the seed.
  EXPECT_EQ(key->seed(), Secret32());
}

TEST(Ed25519, GeneratedKeysDifferAndVerify) {
  auto a = Ed25519SigningKey::generate();
  auto b = Ed25519SigningKey::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_TRUE(ed25519_verify(a->public_key(), a->sign("m"), "m").ok());
  // A signature made by a must not verify under b's public key.
  EXPECT_FALSE(ed25519_verify(b->public_key(), a->sign("m"), "m").ok());
}

// SHA-512 of "abc" and of the empty input.
TEST(Sha512, FipsVectors) {
  EXPECT_EQ(hex(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(sha512("")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

// Each side derives the shared secret from its own secret and the other side's public key. The two
// results must be equal, and the first is also pinned to the expected hex.
TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob = secret<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  auto alice_pub = x25519_public_key(alice);
  auto bob_pub = x25519_public_key(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519_shared_secret(alice, *bob_pub);
  auto k2 = x25519_shared_secret(bob, *alice_pub);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(hex_encode(k1->data(), 32),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(X25519, SmallOrderPeerKeyIsRefused) {
  auto own = x25519_generate();
  ASSERT_TRUE(own.ok());
  // The peer key is Bytes32{}. x25519_shared_secret must fail on it rather than return a secret.
  EXPECT_FALSE(x25519_shared_secret(*own, Bytes32{}).ok());
}

TEST(Hkdf, Rfc5869Vectors) {
  const std::string ikm(22, '\x0b');
  const auto ikm_span = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(ikm.data()), ikm.size());
  // Both vectors write into the same 42-byte okm, so the second derivation fully overwrites the
  // first.
  std::array<std::uint8_t, 42> okm{};
  ASSERT_TRUE(hkdf_sha256(bytes("000102030405060708090a0b0c"), ikm_span,
                          bytes("f0f1f2f3f4f5f6f7f8f9"), okm)
                  .ok());
  EXPECT_EQ(hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  // The second vector uses an empty salt and an empty info.
  ASSERT_TRUE(hkdf_sha256("", ikm_span, "", okm).ok());
  EXPECT_EQ(hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
}

TEST(ChaCha20Poly1305, Rfc8439SealAndOpen) {
  const auto key = secret<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const auto nonce = arr<12>("070000004041424344454647");
  const std::string aad = bytes("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The sealed output is compared as one hex text: the ciphertext with the 16-byte tag after it.
  auto sealed = chacha20_poly1305_seal(key, nonce, aad, plain);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex_encode(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  // Opening with the same key, nonce and aad must return the original plaintext exactly.
  auto opened = chacha20_poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);
}

TEST(ChaCha20Poly1305, TamperingFailsAuthentication) {
  const auto key = secret<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const auto nonce = arr<12>("070000004041424344454647");
  auto sealed = chacha20_poly1305_seal(key, nonce, "aad", "hello");
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    std::string aad;
    std::string sealed;
  } cases[] = {
      {"other aad", "aae", *sealed},
      {"flipped body byte", "aad", std::string(1, static_cast<char>((*sealed)[0] ^ 1)) + sealed->substr(1)},
      {"flipped tag byte", "aad", sealed->substr(0, sealed->size() - 1) + static_cast<char>(sealed->back() ^ 1)},
      {"shorter than a tag", "aad", sealed->substr(0, 15)},
      {"tag removed", "aad", sealed->substr(0, 5)},
  };
  // Every change gives the same "authentication failed" text: a different aad, a flipped body
  // byte, a flipped tag byte, or an input shorter than a tag.
  for (const auto& c : cases) {
    auto r = chacha20_poly1305_open(key, nonce, c.aad, c.sealed);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, "authentication failed") << c.name;
  }
  auto empty = chacha20_poly1305_seal(key, nonce, "", "");
  ASSERT_TRUE(empty.ok());
  // An empty plaintext seals to the 16-byte tag alone, and it opens back to the empty string.
  EXPECT_EQ(empty->size(), 16u);
  auto back = chacha20_poly1305_open(key, nonce, "", *empty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  // Two 32-byte draws must differ. A chance repeat has probability 2^-256, so equal buffers point
  // to the source not filling them.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv::crypto
