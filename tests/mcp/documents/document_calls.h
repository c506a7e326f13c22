#pragma once
// How the document end-to-end tests ask the real quorvalent-mcp for a
// document: by tools/call (compact text) and by resources/read (pretty text).
// A malformed answer shows as a test failure and an empty text.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv::testing {

// The answer of the core profile's gate to a tool outside it, for id 1.
inline constexpr const char* kNotInCoreProfile =
    R"({"error":{"code":-32601,"message":"tool is not available in the selected MCP tool profile"},)"
    R"("id":1,"jsonrpc":"2.0"})";

inline json::Value parse(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(*parsed) : json::Value();
}

// The whole answer line of tools/call of `tool` (id 1), with `arguments` (JSON
// text) when given.
inline std::string call_line(McpSession& session, const std::string& tool, const std::string& arguments = "") {
  std::string params = R"({"name":")" + tool + "\"" + (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}";
  return session.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
}

// The text of a tool result.
inline std::string tool_text(McpSession& session, const std::string& tool, const std::string& arguments = "") {
  json::Value line = parse(call_line(session, tool, arguments));
  const json::Value* result = line.find("result");
  if (result == nullptr || result->find("content") == nullptr) {
    ADD_FAILURE() << tool << " answered " << json::to_compact(line);
    return "";
  }
  return *(*result->find("content")->as_array())[0].find("text")->as_string();
}

// The text of resources/read of `uri`, checked to be JSON.
inline std::string resource_text(McpSession& session, const std::string& uri) {
  json::Value line =
      parse(session.request(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":")" + uri + R"("}})"));
  const json::Value* result = line.find("result");
  if (result == nullptr) {
    ADD_FAILURE() << uri << " answered " << json::to_compact(line);
    return "";
  }
  const json::Value& item = (*result->find("contents")->as_array())[0];
  EXPECT_EQ(*item.find("mimeType"), json::Value("application/json"));
  return *item.find("text")->as_string();
}

inline size_t keys_of(const json::Value& value) { return value.is_object() ? value.as_object()->size() : 0; }

// A document served as a resource and, unless `tool` is null, as a tool.
struct Served {
  const char* tool;
  const char* uri;
  size_t keys;
};

// Each document reads as the pretty text of one value of `keys` keys, and its
// tool answers the compact text of that value, also to junk arguments.
inline void expect_served_alike(McpSession& session, const std::vector<Served>& served_documents) {
  for (const Served& served : served_documents) {
    SCOPED_TRACE(served.uri);
    const std::string pretty = resource_text(session, served.uri);
    const json::Value value = parse(pretty);
    EXPECT_EQ(pretty, json::to_pretty(value));
    EXPECT_EQ(keys_of(value), served.keys);
    if (served.tool == nullptr) continue;
    const std::string compact = tool_text(session, served.tool);
    EXPECT_EQ(compact, json::to_compact(value));
    EXPECT_EQ(tool_text(session, served.tool, R"({"user_approved":true,"limit":-1,"junk":[null,{"x":1}]})"), compact);
    EXPECT_EQ(tool_text(session, served.tool, "[3]"), compact);
  }
}

// Under the core profile each tool is refused and each resource still reads.
inline void expect_core_profile_reads_only(McpSession& core_session, const std::vector<Served>& served_documents) {
  for (const Served& served : served_documents) {
    SCOPED_TRACE(served.uri);
    if (served.tool != nullptr) {
      EXPECT_EQ(call_line(core_session, served.tool), kNotInCoreProfile);
    }
    EXPECT_EQ(keys_of(parse(resource_text(core_session, served.uri))), served.keys);
  }
}

}  // namespace qv::testing
