#pragma once
// The system's cryptography, all of it from OpenSSL 3 libcrypto through this
// one thin layer: Ed25519 signing and verification, SHA-512, X25519,
// HKDF-SHA256, ChaCha20-Poly1305 and the operating system's random bytes.
// (SHA-256 lives in base/digest.h, the digest every other module uses.)
//
// Secret material (seeds, private keys, shared secrets, derived keys) is held
// in SecretBytes, which wipes itself with OPENSSL_cleanse when dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using ChaChaNonce = std::array<std::uint8_t, 12>;

// A failed library call, named by what was being done ("random bytes",
// "x25519 derive", ...). Only a broken installation or an exhausted random
// source gives one, except where an operation says otherwise.
struct CryptoError {
  std::string text;
  bool operator==(const CryptoError&) const = default;
};

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void cleanse(void* p, std::size_t n);

// Compares `n` bytes in time that does not depend on where they differ.
bool equal_in_constant_time(const void* a, const void* b, std::size_t n);

// N secret bytes, wiped when dropped or overwritten by assignment.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { cleanse(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }

  bool operator==(const SecretBytes& other) const {
    return equal_in_constant_time(bytes_.data(), other.bytes_.data(), N);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Secret32 = SecretBytes<32>;

// ---- Random ----------------------------------------------------------------

// Fills `out` from the operating system's cryptographic random source.
Status<CryptoError> random_bytes(std::span<std::uint8_t> out);

// ---- SHA-512 -----------------------------------------------------------------

Sha512Digest sha512(std::string_view bytes);

// ---- Ed25519 -----------------------------------------------------------------

// An Ed25519 key pair held as its 32-byte seed and the public key derived
// from it (RFC 8032 key generation). Any 32 bytes form a valid seed. Move
// only; the seed is wiped when the key is dropped.
class Ed25519SigningKey {
 public:
  // The key of `seed`. Fails only when the library is unusable.
  static Result<Ed25519SigningKey, CryptoError> from_seed(std::span<const std::uint8_t, 32> seed);
  // A key from a fresh random seed.
  static Result<Ed25519SigningKey, CryptoError> generate();

  Ed25519SigningKey(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&& other) noexcept;
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;
  ~Ed25519SigningKey();

  const Secret32& seed() const { return seed_; }
  const Bytes32& public_key() const { return public_key_; }

  // The deterministic RFC 8032 signature of `message`.
  Ed25519Signature sign(std::string_view message) const;

 private:
  Ed25519SigningKey() = default;
  Secret32 seed_;
  Bytes32 public_key_{};
  void* pkey_ = nullptr;  // EVP_PKEY*, owned
};

enum class Ed25519VerifyFailure {
  // The public key is not the canonical encoding of a curve point (y >= p,
  // no x for y, or x = 0 with the sign bit set), or it is a point of small
  // order.
  InvalidPublicKey,
  // The signature does not verify: S >= L, R encodes a small-order point or
  // is not canonical, or [S]B - [k]A does not encode to R.
  BadSignature,
};

// Cofactorless RFC 8032 verification of `signature` over `message` under
// `public_key`, with non-canonical encodings and small-order keys and R
// values refused.
Status<Ed25519VerifyFailure> ed25519_verify(const Bytes32& public_key,
                                            const Ed25519Signature& signature,
                                            std::string_view message);

// True when `encoded` is a canonical point encoding of the curve (the public
// key check of ed25519_verify without the small-order test).
bool ed25519_point_decodes(const Bytes32& encoded);

// True when `encoded`, with the sign bit ignored, is one of the encodings of
// the eight points of small order (canonical or not).
bool ed25519_is_small_order_encoding(const Bytes32& encoded);

// ---- X25519 ------------------------------------------------------------------

// The public key of an X25519 private key (RFC 7748).
Result<Bytes32, CryptoError> x25519_public_key(const Secret32& private_key);

// A fresh random X25519 private key.
Result<Secret32, CryptoError> x25519_generate();

// The shared secret of `private_key` and `peer_public_key`. Fails when the
// result would be all zeros (a small-order peer key).
Result<Secret32, CryptoError> x25519_shared_secret(const Secret32& private_key,
                                                   const Bytes32& peer_public_key);

// ---- HKDF-SHA256 ---------------------------------------------------------------

// RFC 5869 extract-and-expand into `out` (at most 255 * 32 bytes).
Status<CryptoError> hkdf_sha256(std::string_view salt, std::span<const std::uint8_t> ikm,
                                std::string_view info, std::span<std::uint8_t> out);

// ---- ChaCha20-Poly1305 -----------------------------------------------------------

// RFC 8439 AEAD: the ciphertext followed by the 16-byte tag.
Result<std::string, CryptoError> chacha20_poly1305_seal(const Secret32& key,
                                                        const ChaChaNonce& nonce,
                                                        std::string_view aad,
                                                        std::string_view plaintext);

// Opens ciphertext-and-tag; fails ("authentication failed") when the input is
// shorter than the tag or the tag does not match.
Result<std::string, CryptoError> chacha20_poly1305_open(const Secret32& key,
                                                        const ChaChaNonce& nonce,
                                                        std::string_view aad,
                                                        std::string_view sealed);

}  // namespace qv::crypto
