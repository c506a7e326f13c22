#pragma once
// One input line in, at most one JSON-RPC response out. The server is
// stateless: every method works before initialize, and the same line always
// gets the same protocol-level answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/server/profile.h"

namespace qv {

// The request record read from a message object.
struct JsonRpcRequest {
  std::optional<json::Value> id;  // absent or null: nothing
  std::string method;
  json::Value params;  // absent: null
};

// Handles one line as read (no line feed; not trimmed). Answers -32700 for a
// line that is not one JSON value, -32600 for a message that is not an object
// or has a bad `jsonrpc` or `method`; these are always answered. A valid
// message is run, and its response returned only when the message has an
// `id` member (null included). The response is the compact JSON text, without
// a line feed. The line is released once it is parsed.
std::optional<std::string> handle_json_message_with_profile_and_scope(std::string line,
                                                                      const std::filesystem::path& store_dir,
                                                                      const McpToolProfile& profile);

// Runs the method of `request` and returns its response as compact text
// (never nothing).
std::string handle_request(JsonRpcRequest request, const std::filesystem::path& store_dir,
                           const McpToolProfile& profile);

// The constant result of initialize.
json::Value initialize_result();

// The tools/list result of `profile`: its descriptors in table order and the
// `_meta.quorvalent` counts. Built once per profile and process.
const json::Value& tools_list_result(const McpToolProfile& profile);

}  // namespace qv
