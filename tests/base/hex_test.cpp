/*
 * Checks the hex helpers: hex_encode writes two lower-case digits per byte, high nibble first.
 * hex_decode and hex_decode_bytes accept either letter case, but only when the text holds exactly
 * the expected number of bytes; for any other input they return no value.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex_decode("00ffA5aB", 4), std::string("\x00\xff\xa5\xab", 4));
  EXPECT_EQ(hex_decode("DEADBEEF", 4), hex_decode("deadbeef", 4));
  const auto bytes = hex_decode_bytes("0aFf", 2);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x0a, 0xff}));
}

TEST(Hex, RefusesAnyFault) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t expected;
  } cases[] = {
      {"one digit short", "abc", 2},
      {"one byte short", "ab", 2},
      {"one byte long", "abcdef", 2},
      {"odd length", "abcde", 2},
      {"non-hex letter", "abzd", 2},
      {"sign", "+abc", 2},
      {"white space", "ab d", 2},
      {"empty for one byte", "", 1},
      {"huge expected size", "ab", ~std::size_t{0}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(hex_decode(c.text, c.expected).has_value()) << c.name;
    EXPECT_FALSE(hex_decode_bytes(c.text, c.expected).has_value()) << c.name;
  }
  // Empty text for zero expected bytes succeeds, in contrast to the "empty for one byte" failure
  // above.
  EXPECT_EQ(hex_decode("", 0), std::string());
}

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  // All 256 byte values go through both directions, so every nibble pair is covered.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hex_decode(hex_encode(all), 256), all);
}

}  // namespace
}  // namespace qv
