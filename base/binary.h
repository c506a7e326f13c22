#pragma once
// The compact binary encoding of the store's binary files: fixed-width
// little-endian integers, texts and lists prefixed by a 64-bit length or
// count, optional values behind one tag byte, enumerations as a 32-bit index,
// records as their fields in declaration order with nothing in between.
// Byte order is fixed by shifts, never by the host's layout.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/u128.h"

namespace qv {

// Appends building blocks to a byte buffer (a std::string or a byte vector
// that the caller owns and that outlives the writer). Writing cannot fail.
class BinaryWriter {
 public:
  explicit BinaryWriter(std::string& out) : str_(&out) {}
  explicit BinaryWriter(std::vector<std::uint8_t>& out) : vec_(&out) {}

  void write_u8(std::uint8_t v) { put(&v, 1); }
  void write_u32(std::uint32_t v) { put_le(v, 4); }
  void write_u64(std::uint64_t v) { put_le(v, 8); }
  // Low 64 bits first, then the high 64 bits.
  void write_u128(u128 v) {
    write_u64(static_cast<std::uint64_t>(v));
    write_u64(static_cast<std::uint64_t>(v >> 64));
  }
  // The IEEE 754 single-precision bits, little-endian.
  void write_f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    write_u32(bits);
  }
  // An enumeration value's index in declaration order.
  void write_enum(std::uint32_t index) { write_u32(index); }
  // Byte length as u64, then the bytes, no terminator.
  void write_text(std::string_view text) {
    write_u64(text.size());
    put(text.data(), text.size());
  }
  // 0 for an absent optional value, 1 for a present one (the value follows).
  void write_option_tag(bool present) { write_u8(present ? 1 : 0); }
  // Element count of a list or entry count of a map.
  void write_count(std::uint64_t count) { write_u64(count); }
  // Bytes as they are, with no length.
  void write_raw(std::string_view bytes) { put(bytes.data(), bytes.size()); }

  // Bytes in the buffer so far (including what was there before).
  std::size_t size() const { return str_ ? str_->size() : vec_->size(); }

 private:
  void put(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    if (str_) {
      str_->append(p, n);
    } else {
      vec_->insert(vec_->end(), reinterpret_cast<const std::uint8_t*>(p),
                   reinterpret_cast<const std::uint8_t*>(p) + n);
    }
  }
  void put_le(std::uint64_t v, int width) {
    unsigned char b[8];
    for (int i = 0; i < width; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    put(b, static_cast<std::size_t>(width));
  }

  std::string* str_ = nullptr;
  std::vector<std::uint8_t>* vec_ = nullptr;
};

// The error text of a read that ran out of bytes.
inline constexpr std::string_view kBinaryEndOfInput = "io error: unexpected end of file";

// "invalid value: integer `<code>`, expected variant index 0 <= i < <count>"
std::string binary_variant_error(std::uint64_t code, std::uint64_t count);
// "tag for enum is not valid, found <tag>"
std::string binary_tag_error(std::uint64_t tag);

// The most memory a reader reserves up front for one list or map.
inline constexpr std::size_t kMaxListReservationBytes = 1024 * 1024;

// How many elements of `element_size` bytes to reserve for a list that
// announces `count` elements: never more than 1 MiB worth, since a damaged
// count must not make the reader allocate what the input does not back.
inline std::size_t capped_reservation(std::uint64_t count, std::size_t element_size) {
  const std::size_t cap = kMaxListReservationBytes / (element_size == 0 ? 1 : element_size);
  return count < cap ? static_cast<std::size_t>(count) : cap;
}
template <typename T>
std::size_t capped_reservation(std::uint64_t count) {
  return capped_reservation(count, sizeof(T));
}

// A cursor over bytes in memory (not owned: they must outlive the reader).
// Every read either yields its value and advances past it, or yields the
// error text and leaves the cursor where the failed field started.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : data_(bytes) {}
  BinaryReader(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data), size) {}

  Result<std::uint8_t, std::string> read_u8();
  Result<std::uint32_t, std::string> read_u32();
  Result<std::uint64_t, std::string> read_u64();
  Result<u128, std::string> read_u128();
  Result<float, std::string> read_f32();
  // An enumeration index below `count`; a larger one fails with
  // binary_variant_error.
  Result<std::uint32_t, std::string> read_enum(std::uint32_t count);
  // A length-prefixed text. The length is checked against the remaining
  // bytes before anything is copied; invalid UTF-8 fails with a text that
  // begins "string is not valid utf8".
  Result<std::string, std::string> read_text();
  // An optional value's tag: true for 1, false for 0; anything else fails
  // with binary_tag_error.
  Result<bool, std::string> read_option_tag();
  // A list or map count, taken as announced (see capped_reservation).
  Result<std::uint64_t, std::string> read_count();
  // `n` bytes as they are.
  Result<std::string_view, std::string> read_raw(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  // Little-endian unsigned integer of `width` bytes (at most 8).
  bool take_le(int width, std::uint64_t& out);

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace qv
