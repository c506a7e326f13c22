#pragma once
// The home directory of the memory server, resolved once from the
// environment. Only paths are computed here: nothing is read, created or
// checked on disk.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv {

enum class ConfigError {
  MissingHome,  // none of QUORVALENT_HOME, HOME, USERPROFILE gave a home
};

// The debug form of an error: its variant name ("MissingHome").
std::string config_error_debug(ConfigError error);

struct QuorvalentConfig {
  std::filesystem::path home;

  // Resolves the home from the process environment: QUORVALENT_HOME as set
  // when it is valid UTF-8 and not blank; else HOME, else USERPROFILE (valid
  // UTF-8, any value, even empty) joined with ".quorvalent"; else MissingHome.
  static Result<QuorvalentConfig, ConfigError> from_env();

  // The same rule over given values; nothing stands for an unset variable.
  static Result<QuorvalentConfig, ConfigError> from_values(const std::optional<std::string>& quorvalent_home,
                                                           const std::optional<std::string>& home,
                                                           const std::optional<std::string>& user_profile);

  // "store" under the home. Touches nothing.
  std::filesystem::path store_dir() const;
};

}  // namespace qv
