/*
 * Converts 128-bit values to and from decimal text. Output peels off low digits and reverses them,
 * and parsing builds the value digit by digit.
 */
#include "base/u128.h"

#include <algorithm>

namespace qv {

std::string u128_to_string(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<u128> parse_u128(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying: value*10+d fits exactly when value <= (kU128Max-d)/10.
    if (value > (kU128Max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace qv
