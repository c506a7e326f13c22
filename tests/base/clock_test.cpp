/*
 * Checks the conversion of seconds and nanoseconds to whole unix milliseconds held in a u128, and
 * sanity-checks the wall and monotonic clocks.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Clock, MillisecondsFromParts) {
  struct Case {
    const char* name;
    std::int64_t sec;
    std::int64_t nsec;
    std::uint64_t ms;
  } cases[] = {
      {"epoch", 0, 0, 0},
      {"rounds down", 1, 999999999, 1999},
      {"just under a millisecond", 0, 999999, 0},
      {"before the epoch", -1, 500000000, 0},
      {"a recent time", 1700000000, 123456789, 1700000000123ull},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(unix_ms_from_parts(c.sec, c.nsec) == static_cast<u128>(c.ms)) << c.name;
  }
  // Far beyond 64-bit milliseconds' reach of int64 seconds, still exact.
  EXPECT_TRUE(unix_ms_from_parts(INT64_MAX, 0) == static_cast<u128>(INT64_MAX) * 1000);
}

// monotonic_ns is checked only as non-decreasing across two reads.
TEST(Clock, NowIsAfter2023AndMonotonicDoesNotGoBack) {
  EXPECT_GT(unix_ms_now(), static_cast<u128>(1700000000000ull));
  const std::uint64_t a = monotonic_ns();
  const std::uint64_t b = monotonic_ns();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace qv
