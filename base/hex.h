#pragma once
// Hexadecimal text for byte strings: written lower-case, read in either case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::uint8_t* data, std::size_t size);

// Decodes `text` (upper- or lower-case digits) that must encode exactly
// `expected_bytes` bytes. Returns nothing when the length is not exactly
// 2 * expected_bytes or any character is not a hexadecimal digit.
std::optional<std::string> hex_decode(std::string_view text, std::size_t expected_bytes);

// The same check, decoding into a byte vector.
std::optional<std::vector<std::uint8_t>> hex_decode_bytes(std::string_view text,
                                                          std::size_t expected_bytes);

}  // namespace qv
