/*
 * Checks that telemetry_hash returns a 64-character lowercase hex digest equal to fixed expected
 * values. One input holds a NUL and a 0xff byte, built with an explicit length so the NUL is kept.
 */
#include "core/records/telemetry.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TelemetryHash, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    const std::string hash = telemetry_hash(c.input);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash, c.hex);
  }
}

}  // namespace
}  // namespace qv
