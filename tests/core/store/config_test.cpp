/*
 * Checks how the store directory is chosen from three environment values, passed as optional
 * strings in order: the program's own home variable, HOME, then the user profile. A first value
 * that is absent, blank or not valid UTF-8 falls through to HOME. HOME is used as given, even when
 * empty, which yields a relative path. The store directory is the chosen home plus store, or a
 * fallback home plus a dot-directory with store inside it. With nothing usable the result is a
 * MissingHome error, compared through its debug form.
 */
#include "core/store/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(QuorvalentConfig, ResolvesTheHomeInOrder) {
  using Var = std::optional<std::string>;
  struct Case {
    const char* what;
    Var quorvalent_home, home, user_profile;
    const char* store_dir;  // or the error's debug form
  };
  const std::vector<Case> cases = {
      {"home as set", "/data/qv", "/home/ana", std::nullopt, "/data/qv/store"},
      {"trailing slash", "/data/qv/", std::nullopt, std::nullopt, "/data/qv/store"},
      {"blanks around are kept", " /data/qv ", std::nullopt, std::nullopt, " /data/qv /store"},
      {"blank home falls back", "  \t", "/home/ana", std::nullopt, "/home/ana/.quorvalent/store"},
      {"empty HOME is relative", std::nullopt, "", "/users/ana", ".quorvalent/store"},
      {"user profile last", std::nullopt, std::nullopt, "/users/ana", "/users/ana/.quorvalent/store"},
      {"HOME not UTF-8 is unset", std::nullopt, "/home/\xFF", std::nullopt, "MissingHome"},
      {"home not UTF-8 is unset", "/q\xFF", "/home/ana", std::nullopt, "/home/ana/.quorvalent/store"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "MissingHome"},
  };
  for (const Case& c : cases) {
    auto config = QuorvalentConfig::from_values(c.quorvalent_home, c.home, c.user_profile);
    // One column holds either the resolved path or the error's debug form, so one table mixes
    // successes and failures.
    EXPECT_EQ(config.ok() ? config->store_dir().string() : config_error_debug(config.error()), c.store_dir) << c.what;
  }
}

}  // namespace
}  // namespace qv
