/*
 * Builds the list of `secret-tool` paths from PATH and reports whether any of them is a regular
 * file; the presence check only stats candidates and never opens or runs one.
 */
#include "core/host/secret_tool.h"

#include <sys/stat.h>

namespace qv {

namespace {

constexpr std::string_view kToolName = "secret-tool";

bool is_regular_file(const std::string& path) {
  struct stat info;
  // A directory or device named `secret-tool` is no hit: only `S_ISREG` counts.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::vector<std::string> secret_tool_candidates(const std::optional<std::string>& path_value) {
  std::vector<std::string> candidates;
  if (!path_value) return candidates;
  const std::string& value = *path_value;
  size_t start = 0;
  for (;;) {
    const size_t colon = value.find(':', start);
    // For a PATH of "/usr/bin::/opt/" this loop gives "/usr/bin/secret-tool", "secret-tool" and
    // "/opt/secret-tool", in that order.
    std::string entry = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && entry.back() != '/') entry.push_back('/');
    candidates.push_back(entry + std::string(kToolName));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

bool secret_tool_on_path(const Environment& env) {
  for (const std::string& candidate : secret_tool_candidates(env.get("PATH"))) {
    if (is_regular_file(candidate)) return true;
  }
  return false;
}

}  // namespace qv
