/*
 * Checks that `u128_to_string` and `parse_u128` agree at 0 and at the 128-bit maximum. It also
 * checks that parsing refuses a value one past the maximum and any text that is not purely digits.
 */
#include "base/u128.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(U128, PrintsAndParsesTheExtremes) {
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(kU128Max), "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), kU128Max);
  EXPECT_FALSE(parse_u128("340282366920938463463374607431768211456").has_value());
}

TEST(U128, RefusesAnythingButDigits) {
  // Signs, white space, a decimal point, an exponent, letters and the empty string are all
  // refused.
  for (const char* text : {"", "-1", "+1", "1.0", " 1", "1e3", "x"}) {
    EXPECT_FALSE(parse_u128(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qv
