/*
 * Checks that embedded_file gives an empty optional for a name it does not hold.
 */
#include "base/embedded.h"

#include <gtest/gtest.h>

TEST(Embedded, UnknownNameGivesNothing) {
  EXPECT_FALSE(qv::embedded_file("no/such/file.json").has_value());
}
