#pragma once
// Unsigned 128-bit integers: every time in records and files is one
// (milliseconds since the Unix epoch).

#include <optional>
#include <string>
#include <string_view>

namespace qv {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// a + b, or kU128Max when the sum does not fit: a time plus a delay.
inline constexpr u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// Plain decimal digits, no sign, no leading zeros ("0" for zero).
std::string u128_to_string(u128 value);

// Reads a plain run of decimal digits (no sign, no white space, at least one
// digit). Returns nothing when the text holds anything else or the value
// exceeds 2^128-1. Leading zeros are accepted.
std::optional<u128> parse_u128(std::string_view digits);

}  // namespace qv
