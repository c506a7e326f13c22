/*
 * Converts bytes to lower-case hexadecimal text and back. Both decoders share one template that
 * checks the length before any digit, then decodes pair by pair, so the string and vector forms
 * accept and reject exactly the same texts.
 */
#include "base/hex.h"

namespace qv {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Value of one hexadecimal digit in either case, or -1 for any other character; for example 'B'
// gives 11 and 'g' gives -1.
inline int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Out>
bool decode_into(std::string_view text, std::size_t expected_bytes, Out& out) {
  // Compared without multiplying, so a huge expected size cannot overflow.
  if (text.size() % 2 != 0 || text.size() / 2 != expected_bytes) return false;
  // The output is sized before the digits are checked; on a bad digit the caller drops it and
  // returns nothing, so a half-filled result is never seen.
  out.resize(expected_bytes);
  for (std::size_t i = 0; i < expected_bytes; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // High digit first: "1F" gives hi 1 and lo 15, so the byte is 0x1F.
    out[i] = static_cast<typename Out::value_type>((hi << 4) | lo);
  }
  return true;
}

}  // namespace

std::string hex_encode(const std::uint8_t* data, std::size_t size) {
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  // Read as unsigned bytes so that values above 0x7F index the digit table by their shifted value
  // rather than through a signed char.
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view text, std::size_t expected_bytes) {
  std::string out;
  if (!decode_into(text, expected_bytes, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode_bytes(std::string_view text,
                                                          std::size_t expected_bytes) {
  std::vector<std::uint8_t> out;
  if (!decode_into(text, expected_bytes, out)) return std::nullopt;
  return out;
}

}  // namespace qv
