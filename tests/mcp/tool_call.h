#pragma once
// Helpers the end-to-end tool tests share: how a failing expectation shows a
// JSON value, walking into an answer, and reading back what a tool wrote.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv {
namespace json {
// Failures show values as JSON text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << to_compact(value); }
}  // namespace json

namespace testing {

// The request line of a tools/call with id 1.
inline std::string call_line(const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         arguments + "}}";
}

// The whole answer line of a tool result holding `compact`.
inline std::string result_line(const std::string& compact) {
  std::string text;
  json::append_quoted(text, compact);
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + text + R"(,"type":"text"}],"structuredContent":)" +
         compact + "}}";
}

// The whole answer line of a tool error (-32602) with `message`, for id 1.
inline std::string error_line(const std::string& message) {
  std::string quoted;
  json::append_quoted(quoted, message);
  return R"({"error":{"code":-32602,"message":)" + quoted + R"(},"id":1,"jsonrpc":"2.0"})";
}

// The member at `path` (object keys, outermost first) below `value`; a null
// value when a step is missing.
inline const json::Value& at(const json::Value& value, std::initializer_list<const char*> path) {
  static const json::Value kMissing;
  const json::Value* cur = &value;
  for (const char* key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return kMissing;
  }
  return *cur;
}

// The permission bits of a file, following links; 0 when it has none.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The member names of a pretty JSON text that stand at `indent` spaces, in
// file order: the order a writer laid them out in.
inline std::vector<std::string> member_names(const std::string& text, std::size_t indent) {
  std::vector<std::string> names;
  const std::string lead = "\n" + std::string(indent, ' ') + "\"";
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    const std::size_t start = at + lead.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string::npos || text.compare(end, 2, "\":") != 0) continue;
    names.push_back(text.substr(start, end - start));
  }
  return names;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Every entry below `dir`, by its path relative to `dir`: a regular file's
// bytes, or what else it is (a link and its target, a FIFO, a socket, a
// directory). Taken before and after a call, it shows that the call changed
// nothing there.
inline std::map<std::string, std::string> entries_below(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const fs::path& p = entry.path();
    const std::string name = p.lexically_relative(dir).string();  // links not followed
    const fs::file_status status = fs::symlink_status(p);
    if (fs::is_symlink(status)) {
      out[name] = "<link to " + fs::read_symlink(p).string() + ">";
    } else if (fs::is_fifo(status)) {
      out[name] = "<fifo>";
    } else if (fs::is_socket(status)) {
      out[name] = "<socket>";
    } else if (fs::is_directory(status)) {
      out[name] = "<directory>";
    } else {
      out[name] = read_text(p);
    }
  }
  return out;
}

}  // namespace testing
}  // namespace qv
