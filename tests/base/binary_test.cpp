/*
 * Pins the byte layout and failure behaviour of BinaryWriter and BinaryReader. The writer appends
 * little-endian fixed-width integers, length-prefixed text and one-byte option tags to a string or
 * byte vector, and the reader decodes the same stream when its calls come in the same order. The
 * error tests check the message prefix and also that a failed read leaves position() where it was.
 * The reservation tests bound how much memory an untrusted list count can make a caller reserve
 * before the input runs out.
 */
#include "base/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

TEST(BinaryWriter, WritesLittleEndianAtFullWidth) {
  std::string out;
  BinaryWriter w(out);
  w.write_u8(0xAB);
  w.write_u32(0x01020304);
  w.write_u64(0x0102030405060708ull);
  w.write_u128((static_cast<u128>(0x1112131415161718ull) << 64) | 0x0102030405060708ull);
  w.write_enum(2);
  w.write_option_tag(false);
  w.write_option_tag(true);
  w.write_count(3);
  w.write_text("hé");
  w.write_f32(1.0f);
  // Traced layout: the u8 is 1 byte; the u32 is 4 bytes, lowest first; the u64 is 8 bytes; the
  // u128 is its low 64 bits, then its high 64 bits, 16 bytes. The enum is a 4-byte u32, and each
  // option tag is one byte, 0 or 1. The count is 8 bytes. The text is an 8-byte count of its UTF-8
  // bytes (3 for "hé"), then those bytes. The f32 is its IEEE bits 0x3F800000, little-endian. That
  // makes 58 bytes in all.
  const std::string expected = std::string("\xAB", 1) + std::string("\x04\x03\x02\x01", 4) +
                               std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                               std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                               std::string("\x18\x17\x16\x15\x14\x13\x12\x11", 8) +
                               std::string("\x02\0\0\0", 4) + std::string("\0\x01", 2) +
                               std::string("\x03\0\0\0\0\0\0\0", 8) +
                               std::string("\x03\0\0\0\0\0\0\0h\xc3\xa9", 11) +
                               std::string("\0\0\x80\x3f", 4);
  EXPECT_EQ(out, expected);
  // size() must agree with the 58 bytes because out started empty.
  EXPECT_EQ(w.size(), expected.size());
}

// The writer appends after what the target already holds, so the leading 0xEE survives. Then come
// u32 1 and the text "a", written as length 1 in 8 bytes followed by 'a'.
TEST(BinaryWriter, AppendsToAByteVectorToo) {
  std::vector<std::uint8_t> out{0xEE};
  BinaryWriter w(out);
  w.write_u32(1);
  w.write_text("a");
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xEE, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a'}));
}

TEST(BinaryReader, RoundTripsExtremes) {
  std::string out;
  BinaryWriter w(out);
  w.write_u8(255);
  w.write_u32(0xFFFFFFFFu);
  w.write_u64(~0ull);
  w.write_u128(kU128Max);
  w.write_u128(0);
  w.write_f32(-0.0f);
  w.write_f32(std::numeric_limits<float>::infinity());
  w.write_f32(std::numeric_limits<float>::quiet_NaN());
  // Empty text and text with an embedded NUL must both survive the round trip, because the length
  // prefix, not a terminator, bounds the text.
  w.write_text("");
  w.write_text(std::string("nul\0inside", 10));
  w.write_option_tag(true);
  w.write_enum(8);

  BinaryReader r(out);
  EXPECT_EQ(*r.read_u8(), 255);
  EXPECT_EQ(*r.read_u32(), 0xFFFFFFFFu);
  EXPECT_EQ(*r.read_u64(), ~0ull);
  EXPECT_TRUE(*r.read_u128() == kU128Max);
  EXPECT_TRUE(*r.read_u128() == 0);
  const float neg_zero = *r.read_f32();
  EXPECT_TRUE(neg_zero == 0.0f && std::signbit(neg_zero));
  EXPECT_EQ(*r.read_f32(), std::numeric_limits<float>::infinity());
  // NaN never compares equal to itself, so only isnan can confirm it came back.
  EXPECT_TRUE(std::isnan(*r.read_f32()));
  EXPECT_EQ(*r.read_text(), "");
  EXPECT_EQ(*r.read_text(), std::string("nul\0inside", 10));
  EXPECT_TRUE(*r.read_option_tag());
  // The bound given to read_enum is exclusive: 8 is accepted under 9.
  EXPECT_EQ(*r.read_enum(9), 8u);
  // at_end confirms that the reads consumed exactly the bytes that were written, with nothing left
  // over.
  EXPECT_TRUE(r.at_end());
}

TEST(BinaryReader, MaxTimeIsTagThenSixteenFfBytes) {
  std::string out;
  BinaryWriter w(out);
  w.write_option_tag(true);
  w.write_u128(kU128Max);
  // Some(max) is the tag byte 1 followed by the full 16-byte width of u128, every byte 0xff.
  EXPECT_EQ(out, std::string("\x01", 1) + std::string(16, '\xff'));
}

template <typename R>
std::string error_of(R result) {
  // A read that unexpectedly succeeds yields "ok". That text matches no expected prefix, so the
  // case fails.
  return result.ok() ? std::string("ok") : result.error();
}

TEST(BinaryReader, ErrorTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string (*read)(BinaryReader&);
    std::string expected_prefix;
  };
  // An enum code equal to the bound is refused, and 0xffffffff is printed as unsigned decimal.
  // Option tags other than 0 and 1 are refused. Text must be valid UTF-8: a lead byte followed by
  // a non-continuation byte fails, and so does an encoded surrogate. Any shortfall of bytes gives
  // an "io error: " text, including a length prefix of 2^64-1.
  const Case cases[] = {
      {"state code 4 of 4", std::string("\x04\0\0\0", 4),
       [](BinaryReader& r) { return error_of(r.read_enum(4)); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"privacy code 5 of 5", std::string("\x05\0\0\0", 4),
       [](BinaryReader& r) { return error_of(r.read_enum(5)); },
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"huge enum code", std::string("\xff\xff\xff\xff", 4),
       [](BinaryReader& r) { return error_of(r.read_enum(9)); },
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 9"},
      {"option tag 2", std::string("\x02", 1),
       [](BinaryReader& r) { return error_of(r.read_option_tag()); },
       "tag for enum is not valid, found 2"},
      {"option tag 255", std::string("\xff", 1),
       [](BinaryReader& r) { return error_of(r.read_option_tag()); },
       "tag for enum is not valid, found 255"},
      {"invalid utf8", std::string("\x02\0\0\0\0\0\0\0\xc3\x28", 10),
       [](BinaryReader& r) { return error_of(r.read_text()); },
       "string is not valid utf8"},
      {"surrogate in text", std::string("\x03\0\0\0\0\0\0\0\xed\xa0\x80", 11),
       [](BinaryReader& r) { return error_of(r.read_text()); },
       "string is not valid utf8"},
      {"text length past the end", std::string("\x04\0\0\0\0\0\0\0abc", 11),
       [](BinaryReader& r) { return error_of(r.read_text()); },
       "io error: "},
      {"text length 2^64-1", std::string(8, '\xff') + "abc",
       [](BinaryReader& r) { return error_of(r.read_text()); },
       "io error: "},
      {"truncated text length", std::string("\x01\0\0", 3),
       [](BinaryReader& r) { return error_of(r.read_text()); },
       "io error: "},
      {"empty u8", "",
       [](BinaryReader& r) { return error_of(r.read_u8()); },
       "io error: "},
      {"three-byte u32", "abc",
       [](BinaryReader& r) { return error_of(r.read_u32()); },
       "io error: "},
      {"seven-byte u64", "abcdefg",
       [](BinaryReader& r) { return error_of(r.read_u64()); },
       "io error: "},
      {"fifteen-byte u128", std::string(15, 'x'),
       [](BinaryReader& r) { return error_of(r.read_u128()); },
       "io error: "},
      {"three-byte f32", "abc",
       [](BinaryReader& r) { return error_of(r.read_f32()); },
       "io error: "},
      {"missing option tag", "",
       [](BinaryReader& r) { return error_of(r.read_option_tag()); },
       "io error: "},
      {"missing enum", "\x01",
       [](BinaryReader& r) { return error_of(r.read_enum(2)); },
       "io error: "},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.bytes);
    const std::string got = c.read(r);
    // rfind at position 0 tests only for a prefix; for the io error cases only "io error: " is
    // fixed.
    EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << got;
    // Each case starts at position 0, so after the failure the reader must still be at 0.
    EXPECT_EQ(r.position(), 0u) << c.name << ": a failed read must not advance";
  }
}

TEST(BinaryReader, ExactEnumTextAndEndOfInputText) {
  BinaryReader r(std::string_view("\x09\0\0\0", 4));
  auto code = r.read_enum(9);
  ASSERT_FALSE(code.ok());
  // The reader's refusal must equal binary_variant_error(9, 9), the text built from the code and
  // the bound.
  EXPECT_EQ(code.error(), binary_variant_error(9, 9));
  EXPECT_EQ(code.error(), "invalid value: integer `9`, expected variant index 0 <= i < 9");
  EXPECT_EQ(binary_tag_error(7), "tag for enum is not valid, found 7");
  // Only the leading "io error: " of kBinaryEndOfInput is pinned.
  EXPECT_EQ(std::string(kBinaryEndOfInput).rfind("io error: ", 0), 0u);
}

TEST(BinaryReader, ModalityCodeEightIsInRange) {
  BinaryReader r(std::string_view("\x08\0\0\0", 4));
  // 8 is the largest code that bound 9 admits.
  EXPECT_EQ(*r.read_enum(9), 8u);
}

TEST(BinaryReader, ReservationIsCappedAtOneMebibyte) {
  // All the cases fit min(count, 1048576 / element size) with integer division: 1048576 / 100 =
  // 10485. An element size of 0 gives the full 1048576. The one-argument template form uses the
  // size of the type, so for u64 it gives 1048576 / 8 = 131072.
  EXPECT_EQ(capped_reservation(10, 8), 10u);
  EXPECT_EQ(capped_reservation(1000000000ull, 1), 1048576u);
  EXPECT_EQ(capped_reservation(1000000000ull, 100), 10485u);
  EXPECT_EQ(capped_reservation(~0ull, 0), 1048576u);
  EXPECT_EQ(capped_reservation<std::uint64_t>(~0ull), 131072u);
}

TEST(BinaryReader, LyingListCountFailsAtTheFirstMissingElement) {
  // A list that announces 10^9 u32 elements but carries one.
  std::string out;
  BinaryWriter w(out);
  w.write_count(1000000000ull);
  w.write_u32(7);
  BinaryReader r(out);
  const std::uint64_t count = *r.read_count();
  std::vector<std::uint32_t> items;
  // Honouring the announced count would mean reserving 4,000,000,000 bytes. The capped reservation
  // is 1048576 / 4 = 262144 elements, so memory stays bounded before the input is found to be
  // short.
  items.reserve(capped_reservation<std::uint32_t>(count));
  EXPECT_LE(items.capacity() * sizeof(std::uint32_t), kMaxListReservationBytes);
  std::string failure;
  // The loop reads until the first failure instead of trusting count, so it stops after the single
  // real element.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto item = r.read_u32();
    if (!item.ok()) {
      failure = item.error();
      break;
    }
    items.push_back(*item);
  }
  EXPECT_EQ(items, std::vector<std::uint32_t>{7});
  EXPECT_EQ(failure.rfind("io error: ", 0), 0u);
}

TEST(BinaryReader, RawBytesAndPosition) {
  BinaryReader r(std::string_view("abcdef"));
  EXPECT_EQ(*r.read_raw(2), "ab");
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(r.remaining(), 4u);
  // Five bytes with only four remaining must fail. Because a failed read does not advance, the
  // next read still starts at 'c'.
  EXPECT_FALSE(r.read_raw(5).ok());
  EXPECT_EQ(*r.read_raw(4), "cdef");
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace qv
