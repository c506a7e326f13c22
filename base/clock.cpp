/*
 * Reads the system's real-time and monotonic clocks and converts the readings to milliseconds or
 * nanoseconds.
 */
#include "base/clock.h"

#include <time.h>

namespace qv {

u128 unix_ms_from_parts(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0 || nsec < 0) return 0;
  // For example, 2 s and 1,999,999 ns give 2001 ms.
  return static_cast<u128>(sec) * 1000 + static_cast<u128>(nsec) / 1000000;
}

u128 unix_ms_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return unix_ms_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace qv
