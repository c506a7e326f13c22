#pragma once
// Byte-scanning helpers shared by the JSON reader and writers.

#include <cstdint>

namespace qv::json::bytes {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes of `w` is a quote, a backslash or a control
// character: the bytes that end a plain run inside a JSON string.
inline bool has_string_stop(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t zq = (quote - kOnes) & ~quote;
  const std::uint64_t zs = (slash - kOnes) & ~slash;
  const std::uint64_t lt = (w - kOnes * 0x20) & ~w;
  return ((zq | zs | lt) & kHighs) != 0;
}

inline bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace qv::json::bytes
