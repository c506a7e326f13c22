/*
 * Computes SHA-256 through OpenSSL's EVP interface, and SipHash-1-3 through an incremental hasher.
 * Every typed StableIdHasher feeder ends in le or raw. raw packs bytes into little-endian 64-bit
 * words, compresses each full word with one sip_round, and keeps up to seven pending bytes in
 * tail_. finish works on copies of the state, so feeding may go on after it. siphash13 and
 * stable_id are thin wrappers over the hasher and hex_u64.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace qv {

namespace {

// Fetched once for the process: handing EVP_Digest the bare EVP_sha256()
// makes it look the implementation up again on every call.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  const EVP_MD* method = sha256_method();
  // A digest of any length other than exactly 32 bytes is treated like a failed call.
  if (method == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, method, nullptr) != 1 ||
      len != out.size()) {
    // Only a broken crypto installation gets here; the digest cannot fail.
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest d = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {

// Only ever called with 13, 16, 17, 21 and 32, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Initial state for the all-zero key.
constexpr std::uint64_t kV0 = 0x736f6d6570736575ull;
constexpr std::uint64_t kV1 = 0x646f72616e646f6dull;
constexpr std::uint64_t kV2 = 0x6c7967656e657261ull;
constexpr std::uint64_t kV3 = 0x7465646279746573ull;

}  // namespace

StableIdHasher::StableIdHasher() : v0_(kV0), v1_(kV1), v2_(kV2), v3_(kV3) {}

void StableIdHasher::raw(std::string_view bytes) {
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  // Top up the pending partial word first.
  while (tail_len_ != 0 && i < n) {
    tail_ |= std::uint64_t(p[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // The bytes are assembled explicitly, so the word is little-endian on any host.
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(p[i + k]) << (8 * k);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  for (; i < n; ++i) {
    tail_ |= std::uint64_t(p[i]) << (8 * tail_len_);
    ++tail_len_;
  }
}

void StableIdHasher::le(std::uint64_t value, int width) {
  unsigned char b[8];
  for (int i = 0; i < width; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  // width must be 1 to 8; the bytes go least significant first.
  raw(std::string_view(reinterpret_cast<const char*>(b), static_cast<std::size_t>(width)));
}

void StableIdHasher::text(std::string_view value) {
  raw(value);
  // 0xFF never occurs in valid UTF-8, so the terminator keeps "ab" then "c" apart from "a" then
  // "bc".
  const char terminator = static_cast<char>(0xFF);
  raw(std::string_view(&terminator, 1));
}

void StableIdHasher::optional_text(const std::optional<std::string>& value) {
  option_tag(value.has_value());
  if (value) text(*value);
}

void StableIdHasher::optional_text(const std::optional<std::string_view>& value) {
  option_tag(value.has_value());
  if (value) text(*value);
}

void StableIdHasher::u8(std::uint8_t value) { le(value, 1); }
void StableIdHasher::u32(std::uint32_t value) { le(value, 4); }
void StableIdHasher::u64(std::uint64_t value) { le(value, 8); }
void StableIdHasher::i64(std::int64_t value) { le(static_cast<std::uint64_t>(value), 8); }
void StableIdHasher::u128(qv::u128 value) {
  le(static_cast<std::uint64_t>(value), 8);
  le(static_cast<std::uint64_t>(value >> 64), 8);
}
void StableIdHasher::option_tag(bool present) { le(present ? 1 : 0, 8); }
void StableIdHasher::list_len(std::uint64_t count) { le(count, 8); }

std::uint64_t StableIdHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block holds the low byte of the total length in its top byte and the pending bytes
  // below it. For example, 11 bytes fed leave 3 pending and put 0x0B in the top byte.
  const std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // XOR with 0xFF into v2 starts finalization, which is followed by the three rounds of
  // SipHash-1-3.
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes) {
  StableIdHasher h;
  h.raw(bytes);
  return h.finish();
}

std::string hex_u64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits are filled from the right, so 0x1f becomes fourteen zeros followed by "1f".
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::string stable_id(std::string_view prefix, std::uint64_t hash) {
  std::string out(prefix);
  out += hex_u64(hash);
  return out;
}

}  // namespace qv
