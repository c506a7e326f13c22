/*
 * Pins the digests and stable identifiers built in base/digest.h: sha256 against fixed vectors,
 * and StableIdHasher against the exact byte stream its feeding calls produce. The local
 * content_hash and record_id helpers fix a feeding order so their pinned values catch any change
 * in how text, optional text, numbers or list lengths turn into bytes. The later tests show that
 * splitting bytes across calls, calling finish more than once and feeding every length from 0 to
 * 24 bytes all give the same siphash13 result as one whole buffer.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is the byte form of the hex text above it: its first and last bytes match the
  // first and last hex pairs.
  const Sha256Digest raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// The input is built with an explicit length, so the hash must cover the NUL and the byte after
// it.
TEST(Sha256, HashesBytesPastNul) {
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  EXPECT_EQ(sha256_hex(with_nul).size(), 64u);
}

// content_hash(content, tenant) feeds the content as a text and the tenant as
// an optional text.
std::uint64_t content_hash(std::string_view content, const std::optional<std::string>& tenant) {
  StableIdHasher h;
  h.text(content);
  h.optional_text(tenant);
  return h.finish();
}

// Feeds content, wing, room and then tenant in that order; stable_id prefixes "mem_" to the 16 hex
// digits of the hash.
std::string record_id(std::string_view content, std::string_view wing, std::string_view room,
                      const std::optional<std::string>& tenant) {
  StableIdHasher h;
  h.text(content);
  h.text(wing);
  h.text(room);
  h.optional_text(tenant);
  return stable_id("mem_", h.finish());
}

TEST(StableIdHasher, PinsTheContentHashOfAbc) {
  EXPECT_EQ(content_hash("abc", std::nullopt), 0x55f5729fabebe13full);
}

TEST(StableIdHasher, PinsRecordIds) {
  EXPECT_EQ(record_id("abc", "w", "r", std::nullopt), "mem_73e71122e90a3f12");
  // Only the tenant differs between the two calls, so a present tenant must change the id.
  EXPECT_EQ(record_id("abc", "w", "r", std::string("t")), "mem_74125bb9fb1c7d0e");
}

TEST(StableIdHasher, FeedingRulesAreTheByteStream) {
  // The same bytes give the same hash however they are split across calls.
  const std::string stream = std::string("abc") + '\xff' + std::string(8, '\0');
  EXPECT_EQ(siphash13(stream), 0x55f5729fabebe13full);

  // The same bytes in uneven pieces: three zeros from raw, four from u32(0) and one from u8(0)
  // again make eight.
  StableIdHasher split;
  split.raw("a");
  split.raw("bc\xff");
  split.raw(std::string(3, '\0'));
  split.u32(0);
  split.u8(0);
  EXPECT_EQ(split.finish(), 0x55f5729fabebe13full);

  StableIdHasher list;
  // list_len writes its count as eight little-endian bytes, and each text ends with 0xff.
  list.list_len(2);
  list.text("x");
  list.text("y");
  EXPECT_EQ(list.finish(), siphash13(std::string("\x02\0\0\0\0\0\0\0x\xffy\xff", 12)));

  StableIdHasher numbers;
  numbers.u64(0x0102030405060708ull);
  // u128 is fed as its low 64 bits and then its high 64 bits, each little-endian.
  numbers.u128((static_cast<u128>(1) << 64) | 2);
  std::string expected = "\x08\x07\x06\x05\x04\x03\x02\x01";
  expected += std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(numbers.finish(), siphash13(expected));
}

TEST(StableIdHasher, FinishDoesNotConsumeTheState) {
  StableIdHasher h;
  h.text("abc");
  const std::uint64_t first = h.finish();
  EXPECT_EQ(h.finish(), first);
  // Hashing goes on after finish: adding option_tag(false) gives the same value as
  // content_hash("abc", nullopt).
  h.option_tag(false);
  EXPECT_EQ(h.finish(), 0x55f5729fabebe13full);
}

TEST(SipHash13, LengthsAroundTheBlockSize) {
  // Every length from 0 to 24 bytes hashes differently and equals the
  // hash fed one byte at a time (tail handling and the length byte).
  std::string data;
  std::uint64_t previous = 0;
  // Lengths 0 to 24 reach three full 8-byte blocks, so each possible tail length is met.
  for (int len = 0; len <= 24; ++len) {
    StableIdHasher bytewise;
    for (char c : data) bytewise.raw(std::string_view(&c, 1));
    const std::uint64_t whole = siphash13(data);
    EXPECT_EQ(bytewise.finish(), whole) << len;
    if (len > 0) {
      EXPECT_NE(whole, previous) << len;
    }
    previous = whole;
    // The byte added is the previous length, so data of length n holds the bytes 0 to n-1.
    data.push_back(static_cast<char>(len));
  }
}

// hex_u64 writes lower-case hex, padded with zeros to 16 digits.
TEST(StableId, PadsToSixteenDigits) {
  EXPECT_EQ(hex_u64(0), "0000000000000000");
  EXPECT_EQ(hex_u64(0xABCull), "0000000000000abc");
  EXPECT_EQ(stable_id("tun_", ~0ull), "tun_ffffffffffffffff");
}

}  // namespace
}  // namespace qv
