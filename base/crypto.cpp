/*
 * Wraps OpenSSL libcrypto calls behind the functions and key class of base/crypto.h, giving each
 * library object a unique_ptr owner so that every early return frees it. Algorithm implementations
 * are fetched once into function-local statics and shared by all later calls. Ed25519 verification
 * adds its own encoding checks before the library's verify: it rejects non-canonical and
 * small-order keys, out-of-range S and small-order R. When the library refuses, a point-decoding
 * test written with BIGNUM arithmetic decides which of the two failures to report. Failures that
 * only a broken installation can cause abort the process instead of returning.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv::crypto {

namespace {

// Deleters that let unique_ptr release each kind of OpenSSL object with its matching free
// function.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Implementations fetched once for the process rather than looked up again
// on every call.
const EVP_MD* sha512_method() {
  // The static is initialised once, on the first call, even when several threads call at once; a
  // failed fetch leaves it null for good, so callers test for null.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return method;
}
EVP_CIPHER* chacha_method() {
  static EVP_CIPHER* const method = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return method;
}
EVP_KDF* hkdf_method() {
  static EVP_KDF* const method = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return method;
}

// The error text is the step name plus " failed", for example "hkdf failed".
Err<CryptoError> failure(const char* what) { return err(CryptoError{std::string(what) + " failed"}); }

// Views the same bytes as unsigned char for the library's parameters; nothing is copied.
const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- Point encodings ----

// The y coordinates (sign bit cleared) of the eight points of small order,
// canonical and not: 0, 1, the two order-8 values, p - 1, p and p + 1.
constexpr std::uint8_t kSmallOrderY[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// The group order L, little-endian.
constexpr std::uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// a < b for 32-byte little-endian integers.
bool less_le(const std::uint8_t* a, const std::uint8_t* b) {
  // Compares from index 31, the most significant byte, downwards, so the first differing byte
  // decides; equal numbers give false.
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// y (sign bit cleared) < p = 2^255 - 19.
bool y_is_canonical(const std::uint8_t* enc) {
  // A value below p has a masked top byte other than 0x7f, a middle byte other than 0xff, or a low
  // byte below 0xed. A low byte of 0xed is p itself, and 0xee through 0xff exceed it.
  if ((enc[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (enc[i] != 0xff) return true;
  }
  return enc[0] < 0xed;
}

// The field constants as big numbers, made once.
struct Field {
  BIGNUM* p = nullptr;
  BIGNUM* d = nullptr;
  // BN_hex2bn allocates each number into the null pointer it is given; the single Field from
  // field() keeps both for every later decoding.
  Field() {
    BN_hex2bn(&p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  }
};
const Field& field() {
  // One Field for the process, built on first use under the language's thread-safe static
  // initialisation.
  static const Field f;
  return f;
}

}  // namespace

void cleanse(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool equal_in_constant_time(const void* a, const void* b, std::size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

Status<CryptoError> random_bytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without calling the library.
  if (out.empty()) return Unit{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return failure("random bytes");
  return Unit{};
}

Sha512Digest sha512(std::string_view bytes) {
  Sha512Digest out{};
  unsigned int len = 0;
  const EVP_MD* method = sha512_method();
  // The written length is checked as well as the return code, so a digest is never returned with
  // fewer than 64 filled bytes.
  if (method == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, method, nullptr) != 1 ||
      len != out.size()) {
    // Only a broken crypto installation gets here.
    std::abort();
  }
  return out;
}

// ---- Ed25519 ----

Result<Ed25519SigningKey, CryptoError> Ed25519SigningKey::from_seed(
    std::span<const std::uint8_t, 32> seed) {
  // The seed is copied into the key first, so the library reads it from storage that is wiped on
  // drop. If a later step fails, the half-built key is dropped: its destructor frees whatever
  // pkey_ holds, and its seed is wiped.
  Ed25519SigningKey key;
  key.seed_ = Secret32(seed);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed_.data(), 32);
  if (pkey == nullptr) return failure("ed25519 key");
  key.pkey_ = pkey;
  std::size_t len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, key.public_key_.data(), &len) != 1 || len != 32) {
    return failure("ed25519 public key");
  }
  return key;
}

Result<Ed25519SigningKey, CryptoError> Ed25519SigningKey::generate() {
  Secret32 seed;
  // This local seed is wiped when the function returns, after from_seed has copied it.
  if (auto r = random_bytes(std::span<std::uint8_t>(seed.data(), seed.size())); !r) {
    return err(r.error());
  }
  return from_seed(seed.span());
}

// Ownership of the EVP_PKEY moves over and the source pointer is nulled, so only one destructor
// frees it; the source seed is overwritten with zeros, leaving one live copy of the secret.
Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_), pkey_(other.pkey_) {
  other.seed_ = Secret32();
  other.pkey_ = nullptr;
}

Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&& other) noexcept {
  if (this != &other) {
    // The key being replaced is freed first. The other's fields are then taken over, and the other
    // is cleared as in the move constructor.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    pkey_ = other.pkey_;
    other.seed_ = Secret32();
    other.pkey_ = nullptr;
  }
  return *this;
}

// The library wipes its own copy of the private key when the EVP_PKEY goes.
Ed25519SigningKey::~Ed25519SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const {
  Ed25519Signature sig{};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  // ctx is released by its unique_ptr on every path. Ed25519 signs the whole message in one shot
  // with no separate digest, hence the null digest arguments.
  if (ctx == nullptr || pkey_ == nullptr ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, uchars(message), message.size()) != 1 ||
      len != sig.size()) {
    // Signing with a valid key cannot fail short of a broken installation.
    std::abort();
  }
  return sig;
}

bool ed25519_is_small_order_encoding(const Bytes32& encoded) {
  // Compares the first 31 bytes directly and the last byte with its top (sign) bit masked off, so
  // both signs of each listed y match.
  for (const auto& y : kSmallOrderY) {
    if (std::memcmp(y, encoded.data(), 31) == 0 && y[31] == (encoded[31] & 0x7f)) return true;
  }
  return false;
}

bool ed25519_point_decodes(const Bytes32& encoded) {
  // A non-canonical y is refused before any arithmetic, so the computation below always works on y
  // < p.
  if (!y_is_canonical(encoded.data())) return false;
  const Field& f = field();
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx == nullptr) std::abort();
  // BN_CTX_start and BN_CTX_end bracket the temporaries taken with BN_CTX_get. Checking only the
  // last one, uv, is enough, because once a get fails the later ones fail too.
  BN_CTX_start(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* yy = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* uv = BN_CTX_get(ctx.get());
  if (uv == nullptr) std::abort();
  std::uint8_t buf[32];
  std::memcpy(buf, encoded.data(), 32);
  // The top bit is the sign of x, not part of y, so it is cleared before y is read as a
  // little-endian number.
  buf[31] &= 0x7f;
  const bool sign = (encoded[31] & 0x80) != 0;
  // From the curve equation -x^2 + y^2 = 1 + d x^2 y^2, it computes u = y^2 - 1 and v = d y^2 + 1
  // modulo p, so that x^2 = u / v.
  bool ok = BN_lebin2bn(buf, 32, y) != nullptr && BN_mod_sqr(yy, y, f.p, ctx.get()) == 1 &&
            BN_mod_sub(u, yy, BN_value_one(), f.p, ctx.get()) == 1 &&
            BN_mod_mul(v, yy, f.d, f.p, ctx.get()) == 1 &&
            BN_mod_add(v, v, BN_value_one(), f.p, ctx.get()) == 1 &&
            BN_mod_mul(uv, u, v, f.p, ctx.get()) == 1;
  if (!ok) std::abort();
  bool decodes;
  // u = 0 means y^2 = 1, so y is 1 or p - 1 and x must be 0.
  if (BN_is_zero(u)) {
    // x = 0 has no negative form.
    decodes = !sign;
  } else {
    // x^2 = u / v has a root exactly when u * v is a square (v is never 0).
    decodes = BN_kronecker(uv, f.p, ctx.get()) == 1;
  }
  // Releases the temporaries before returning; ctx itself is freed afterwards by its unique_ptr.
  BN_CTX_end(ctx.get());
  return decodes;
}

Status<Ed25519VerifyFailure> ed25519_verify(const Bytes32& public_key,
                                            const Ed25519Signature& signature,
                                            std::string_view message) {
  // The cheap byte checks on the key come first; they reject y >= p and every small-order encoding
  // without any library work.
  if (!y_is_canonical(public_key.data()) || ed25519_is_small_order_encoding(public_key)) {
    return err(Ed25519VerifyFailure::InvalidPublicKey);
  }
  // A key that is not a point fails before the signature is looked at. The
  // library refuses such a key too, so the costlier decoding test only has
  // to run when something failed, to tell the two faults apart.
  auto refuse = [&]() -> Status<Ed25519VerifyFailure> {
    return err(ed25519_point_decodes(public_key) ? Ed25519VerifyFailure::BadSignature
                                                 : Ed25519VerifyFailure::InvalidPublicKey);
  };
  // R is the first 32 signature bytes and S the last 32. S must be below L, compared as a
  // little-endian integer, and R must not be a small-order encoding.
  Bytes32 r{};
  std::memcpy(r.data(), signature.data(), 32);
  if (!less_le(signature.data() + 32, kOrderL) || ed25519_is_small_order_encoding(r)) return refuse();
  // The library encodes [S]B - [k]A and compares it with R, so a
  // non-canonical R never verifies.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Any library failure, including a refused key or a plain mismatch, goes through refuse, so the
  // caller learns which of the two faults it was.
  if (pkey == nullptr || ctx == nullptr ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), uchars(message),
                       message.size()) != 1) {
    return refuse();
  }
  return Unit{};
}

// ---- X25519 ----

namespace {

// Returns an empty pointer when the library cannot build the key; each caller checks for that.
PkeyPtr x25519_private_pkey(const Secret32& private_key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
}

}  // namespace

Result<Bytes32, CryptoError> x25519_public_key(const Secret32& private_key) {
  PkeyPtr pkey = x25519_private_pkey(private_key);
  Bytes32 out{};
  // len carries the buffer size in and the written size out; any length other than 32 counts as
  // failure.
  std::size_t len = out.size();
  if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 ||
      len != 32) {
    return failure("x25519 public key");
  }
  return out;
}

Result<Secret32, CryptoError> x25519_generate() {
  Secret32 key;
  // Any 32 random bytes serve as the private key, since X25519 clamps the scalar when it is used.
  if (auto r = random_bytes(std::span<std::uint8_t>(key.data(), key.size())); !r) {
    return err(r.error());
  }
  return key;
}

Result<Secret32, CryptoError> x25519_shared_secret(const Secret32& private_key,
                                                   const Bytes32& peer_public_key) {
  PkeyPtr own = x25519_private_pkey(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  if (own == nullptr || peer == nullptr) return failure("x25519 derive");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  Secret32 out;
  std::size_t len = out.size();
  // The library refuses an all-zero result, which a small-order peer key gives.
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return failure("x25519 derive");
  }
  return out;
}

// ---- HKDF-SHA256 ----

Status<CryptoError> hkdf_sha256(std::string_view salt, std::span<const std::uint8_t> ikm,
                                std::string_view info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_method();
  // 255 * 32 = 8160 bytes is the most HKDF can expand with a 32-byte hash; larger requests fail
  // before a context is made.
  if (kdf == nullptr || out.size() > 255 * 32) return failure("hkdf");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (ctx == nullptr) return failure("hkdf");
  // The digest name sits in a writable array because OSSL_PARAM takes a non-const pointer; a
  // length of 0 lets the library measure the string itself.
  char digest[] = "SHA256";
  // Five slots cover the digest, the key, the optional salt, the info and the end marker.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // An absent salt and an empty one are the same for HMAC (zero-padded key).
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  // The parameters are set on the context and the output is filled in this one call; the context
  // is freed on return.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return failure("hkdf");
  return Unit{};
}

// ---- ChaCha20-Poly1305 ----

namespace {

// The Poly1305 tag length: seal appends a tag after the ciphertext, and open splits it off the
// end.
constexpr std::size_t kTagSize = 16;

}  // namespace

Result<std::string, CryptoError> chacha20_poly1305_seal(const Secret32& key,
                                                        const ChaChaNonce& nonce,
                                                        std::string_view aad,
                                                        std::string_view plaintext) {
  EVP_CIPHER* cipher = chacha_method();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failure("chacha20-poly1305 seal");
  }
  // One buffer holds the ciphertext and then the tag: 5 plaintext bytes give 21 output bytes, with
  // the tag at offset 5.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Additional data is fed with a null output buffer and must go in before any plaintext; an empty
  // one is skipped.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, uchars(aad), static_cast<int>(aad.size())) != 1) {
    return failure("chacha20-poly1305 seal");
  }
  int written = 0;
  // An empty plaintext skips the update and leaves written at 0, so the tag starts at offset 0.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, uchars(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return failure("chacha20-poly1305 seal");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    return failure("chacha20-poly1305 seal");
  }
  written += len;
  // The stream cipher emits exactly as many bytes as it takes in. The check confirms this, so the
  // tag lands directly after the ciphertext.
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, o + written) != 1) {
    return failure("chacha20-poly1305 seal");
  }
  return out;
}

Result<std::string, CryptoError> chacha20_poly1305_open(const Secret32& key,
                                                        const ChaChaNonce& nonce,
                                                        std::string_view aad,
                                                        std::string_view sealed) {
  // Anything shorter than a tag cannot be authentic, and it fails with the same text as a tag
  // mismatch.
  if (sealed.size() < kTagSize) return err(CryptoError{"authentication failed"});
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  unsigned char tag[kTagSize];
  // The tag is the last 16 bytes; a copy of it is handed to the library after the body is
  // decrypted.
  std::memcpy(tag, sealed.data() + body.size(), kTagSize);
  EVP_CIPHER* cipher = chacha_method();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || ctx == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return failure("chacha20-poly1305 open");
  }
  // Decryption writes plaintext into out before the tag is checked, which is why out is wiped when
  // the check fails.
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, uchars(aad), static_cast<int>(aad.size())) != 1) {
    return failure("chacha20-poly1305 open");
  }
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, uchars(body), static_cast<int>(body.size())) != 1) {
      return failure("chacha20-poly1305 open");
    }
    written = len;
  }
  // The expected tag must be set before the final call, which is where the comparison happens.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    return failure("chacha20-poly1305 open");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    // Release nothing of a forged message.
    OPENSSL_cleanse(out.data(), out.size());
    return err(CryptoError{"authentication failed"});
  }
  return out;
}

}  // namespace qv::crypto
