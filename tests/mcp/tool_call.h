#pragma once
// Helpers the end-to-end tool tests share: how a failing expectation shows a
// JSON value, and reading back a file a tool wrote.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "base/json.h"

namespace qv {
namespace json {
// Failures show values as JSON text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << to_compact(value); }
}  // namespace json

namespace testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace testing
}  // namespace qv
