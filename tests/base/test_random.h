#pragma once

#include <cstdint>

namespace qv::testing {

// Deterministic pseudo-random numbers for fixtures and benchmarks (64-bit
// LCG, high bits): a seed gives the same data on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next(std::uint64_t bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return (state_ >> 33) % bound;
  }

 private:
  std::uint64_t state_;
};

}  // namespace qv::testing
