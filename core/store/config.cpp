/*
 * Works out where the store lives from three optional variables taken in a fixed priority, and
 * derives the store directory from that. No filesystem call is made.
 */
#include "core/store/config.h"

#include <cstdlib>

#include "base/unicode.h"

namespace qv {

namespace {

// A variable set to bytes that are not UTF-8 counts as unset.
std::optional<std::string> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string config_error_debug(ConfigError error) {
  switch (error) {
    case ConfigError::MissingHome:
      return "MissingHome";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "MissingHome";
}

Result<QuorvalentConfig, ConfigError> QuorvalentConfig::from_env() {
  return from_values(unicode_variable("QUORVALENT_HOME"), unicode_variable("HOME"),
                     unicode_variable("USERPROFILE"));
}

Result<QuorvalentConfig, ConfigError> QuorvalentConfig::from_values(
    const std::optional<std::string>& quorvalent_home, const std::optional<std::string>& home,
    const std::optional<std::string>& user_profile) {
  // The UTF-8 test is repeated because from_values can be called directly with values that never
  // passed through unicode_variable.
  if (quorvalent_home && is_valid_utf8(*quorvalent_home) && !is_blank(*quorvalent_home)) {
    // Kept exactly as set: surrounding blanks are part of the path.
    return QuorvalentConfig{std::filesystem::path(*quorvalent_home)};
  }
  for (const auto* base : {&home, &user_profile}) {
    if (*base && is_valid_utf8(**base)) {
      // Example: HOME "/u" gives "/u/.quorvalent". An empty HOME gives the relative ".quorvalent".
      // USERPROFILE is read only when HOME is unset or not valid UTF-8.
      return QuorvalentConfig{std::filesystem::path(**base) / ".quorvalent"};
    }
  }
  return err(ConfigError::MissingHome);
}

std::filesystem::path QuorvalentConfig::store_dir() const { return home / "store"; }

}  // namespace qv
