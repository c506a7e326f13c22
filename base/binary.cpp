/*
 * Decodes the compact binary encoding field by field from a BinaryReader cursor, and builds the
 * error texts that failed reads return. Each read goes through take_le or a bounds check on
 * remaining(), so no read runs past the end of the input. A read that fails after consuming bytes
 * resets pos_ to where the field started, so the caller sees the cursor still on the failed field.
 */
#include "base/binary.h"

#include "base/unicode.h"

namespace qv {

std::string binary_variant_error(std::uint64_t code, std::uint64_t count) {
  return "invalid value: integer `" + std::to_string(code) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

std::string binary_tag_error(std::uint64_t tag) {
  return "tag for enum is not valid, found " + std::to_string(tag);
}

// Assembles the value byte by byte, lowest first: bytes 34 12 with width 2 give 0x1234. On too few
// bytes it returns false without moving pos_ or touching out.
bool BinaryReader::take_le(int width, std::uint64_t& out) {
  if (remaining() < static_cast<std::size_t>(width)) return false;
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += static_cast<std::size_t>(width);
  out = v;
  return true;
}

Result<std::uint8_t, std::string> BinaryReader::read_u8() {
  std::uint64_t v;
  if (!take_le(1, v)) return err(std::string(kBinaryEndOfInput));
  return static_cast<std::uint8_t>(v);
}

Result<std::uint32_t, std::string> BinaryReader::read_u32() {
  std::uint64_t v;
  if (!take_le(4, v)) return err(std::string(kBinaryEndOfInput));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t, std::string> BinaryReader::read_u64() {
  std::uint64_t v;
  if (!take_le(8, v)) return err(std::string(kBinaryEndOfInput));
  return v;
}

Result<u128, std::string> BinaryReader::read_u128() {
  // Checking all 16 bytes up front means both halves succeed or neither runs, so a short input
  // leaves the cursor unmoved.
  if (remaining() < 16) return err(std::string(kBinaryEndOfInput));
  std::uint64_t low = 0, high = 0;
  take_le(8, low);
  take_le(8, high);
  return (static_cast<u128>(high) << 64) | low;
}

Result<float, std::string> BinaryReader::read_f32() {
  std::uint64_t v;
  if (!take_le(4, v)) return err(std::string(kBinaryEndOfInput));
  const auto bits = static_cast<std::uint32_t>(v);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

Result<std::uint32_t, std::string> BinaryReader::read_enum(std::uint32_t count) {
  const std::size_t start = pos_;
  std::uint64_t v;
  if (!take_le(4, v)) return err(std::string(kBinaryEndOfInput));
  // The four bytes are already consumed when the range is checked, so pos_ is put back; with count
  // 3 an index of 5 fails, and the message names 5.
  if (v >= count) {
    pos_ = start;
    return err(binary_variant_error(v, count));
  }
  return static_cast<std::uint32_t>(v);
}

Result<std::string, std::string> BinaryReader::read_text() {
  const std::size_t start = pos_;
  std::uint64_t len;
  if (!take_le(8, len)) return err(std::string(kBinaryEndOfInput));
  // Checked before any allocation: a damaged length must not reserve memory.
  if (len > remaining()) {
    pos_ = start;
    return err(std::string(kBinaryEndOfInput));
  }
  const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(len));
  const std::size_t valid = utf8_valid_prefix(bytes);
  if (valid != bytes.size()) {
    pos_ = start;
    return err("string is not valid utf8: invalid byte sequence after " + std::to_string(valid) +
               " valid bytes");
  }
  pos_ += bytes.size();
  return std::string(bytes);
}

Result<bool, std::string> BinaryReader::read_option_tag() {
  const std::size_t start = pos_;
  std::uint64_t v;
  if (!take_le(1, v)) return err(std::string(kBinaryEndOfInput));
  // Only 0 and 1 are tags; any other byte, such as 2, is put back and reported in the error.
  if (v > 1) {
    pos_ = start;
    return err(binary_tag_error(v));
  }
  return v == 1;
}

Result<std::uint64_t, std::string> BinaryReader::read_count() { return read_u64(); }

// The view points into the reader's input rather than a copy, so it is usable only while those
// bytes live.
Result<std::string_view, std::string> BinaryReader::read_raw(std::size_t n) {
  if (remaining() < n) return err(std::string(kBinaryEndOfInput));
  const std::string_view bytes = data_.substr(pos_, n);
  pos_ += n;
  return bytes;
}

}  // namespace qv
