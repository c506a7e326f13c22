/*
 * Looks up variables either in a fixed map or in the live process environment, and gives settings
 * readers one value that is checked for UTF-8, trimmed and refused when blank.
 */
#include "core/host/environment.h"

#include <cstdlib>

#include "base/unicode.h"

namespace qv {

std::optional<std::string> Environment::get(const std::string& name) const {
  // A fixed environment never falls back to the process: a name missing from the map is unset even
  // when the process defines it.
  if (fixed_) {
    auto it = fixed_->find(name);
    if (it == fixed_->end()) return std::nullopt;
    return it->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty_lookup(const std::string& name, const Environment& env) {
  std::optional<std::string> raw = env.get(name);
  // Validity is checked before trimming, so trimming only ever sees valid UTF-8.
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qv
