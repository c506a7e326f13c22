#pragma once
// Clocks: wall-clock milliseconds for every time the system records, and a
// monotonic clock for measuring durations.

#include <cstdint>

#include "base/u128.h"

namespace qv {

// Milliseconds since the Unix epoch: whole seconds times 1000 plus the
// nanoseconds divided by 1,000,000 (rounded down); 0 when the clock is set
// before the epoch. Never fails.
u128 unix_ms_now();

// The same rule for a given wall-clock reading (seconds and nanoseconds
// since the epoch, as the system reports them).
u128 unix_ms_from_parts(std::int64_t sec, std::int64_t nsec);

// Nanoseconds on a clock that never goes backwards; only differences mean
// anything.
std::uint64_t monotonic_ns();

}  // namespace qv
