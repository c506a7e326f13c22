#pragma once
// Digests: SHA-256 (the one cryptographic digest of the system) and the
// SipHash-1-3 hash behind every stable identifier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/u128.h"

namespace qv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`. Cannot fail (aborts only if the crypto library is
// unusable, which is a broken installation).
Sha256Digest sha256(std::string_view bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters, two per byte in
// digest order, high nibble first.
std::string sha256_hex(std::string_view bytes);

// SipHash-1-3 with both key words zero over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

// Builds the byte stream of a stable identifier field by field and hashes it
// with SipHash-1-3 (all-zero key). Feeding rules:
//   text      its UTF-8 bytes followed by one byte 0xFF
//   number    its little-endian bytes at full width
//   optional  8 bytes little-endian holding 1 (present) or 0 (absent),
//             then the value when present
//   list      its length as 8 bytes little-endian, then its items
class StableIdHasher {
 public:
  StableIdHasher();

  void text(std::string_view value);
  void optional_text(const std::optional<std::string>& value);
  void optional_text(const std::optional<std::string_view>& value);
  void u8(std::uint8_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void u128(qv::u128 value);
  // The 8-byte tag of an optional value; the caller feeds the value after a
  // `true` tag.
  void option_tag(bool present);
  // The 8-byte length of a list; the caller feeds the items after it.
  void list_len(std::uint64_t count);
  // Bytes as they are, with no terminator.
  void raw(std::string_view bytes);

  // The hash of everything fed so far; feeding may go on afterwards.
  std::uint64_t finish() const;

 private:
  void le(std::uint64_t value, int width);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t tail_len_ = 0;    // number of pending bytes (0 to 7)
  std::uint64_t length_ = 0;    // total bytes fed
};

// 16 lower-case hexadecimal digits, zero-padded.
std::string hex_u64(std::uint64_t value);

// `prefix` followed by hex_u64(hash), as in "mem_73e71122e90a3f12".
std::string stable_id(std::string_view prefix, std::uint64_t hash);

}  // namespace qv
