#pragma once
// Environment variables as the settings readers see them. A reader takes an
// `Environment`, so a test can hand it a fixed set of variables instead of
// changing the process environment.

#include <map>
#include <optional>
#include <string>

namespace qv {

class Environment {
 public:
  // The live process environment, read afresh at every lookup.
  static Environment process() { return Environment(); }

  // A fixed set of variables; a name absent from the map is unset. Values are
  // raw bytes and need not be valid UTF-8.
  static Environment fixed(std::map<std::string, std::string> vars) {
    Environment env;
    env.fixed_ = std::move(vars);
    return env;
  }

  // The raw value of `name`, or nothing when it is unset.
  std::optional<std::string> get(const std::string& name) const;

 private:
  Environment() = default;
  std::optional<std::map<std::string, std::string>> fixed_;
};

// The value of `name` trimmed of Unicode white space; nothing when it is
// unset, not valid UTF-8, or blank.
std::optional<std::string> non_empty_lookup(const std::string& name,
                                            const Environment& env = Environment::process());

}  // namespace qv
