#pragma once
// tools/call dispatch: one table row per tool name, each with its handler and
// the JSON-RPC code that the handler's error text is answered with.
//
// Every row's handler has the one shape `ToolHandler`. A tool's own function
// keeps the inputs it really takes and is put into the table through one of
// the four adapters below, e.g. `takes_store_dir<status_payload>`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// A handler's outcome: its value, or an error text for the client.
using ToolOutcome = Result<json::Value, std::string>;

using ToolHandler = ToolOutcome (*)(const std::filesystem::path& store_dir, const json::Value& arguments);

inline constexpr int64_t kToolError = -32602;
inline constexpr int64_t kInternalError = -32603;

struct ToolRow {
  std::string_view name;
  ToolHandler handler;
  int64_t error_code;  // the code of the handler's error text
};

inline constexpr size_t kToolCount = 128;

// Adapters from a tool function's own inputs to the table's shape. A function
// may return a json::Value (it cannot fail) or a ToolOutcome.
template <auto Handler>
ToolOutcome takes_nothing(const std::filesystem::path&, const json::Value&) {
  return Handler();
}
template <auto Handler>
ToolOutcome takes_store_dir(const std::filesystem::path& store_dir, const json::Value&) {
  return Handler(store_dir);
}
template <auto Handler>
ToolOutcome takes_arguments(const std::filesystem::path&, const json::Value& arguments) {
  return Handler(arguments);
}
template <auto Handler>
ToolOutcome takes_store_dir_and_arguments(const std::filesystem::path& store_dir, const json::Value& arguments) {
  return Handler(store_dir, arguments);
}

// The 128 rows, in the full profile's order.
std::span<const ToolRow> tool_table();

// The row of `name` (exact byte equality), or nullptr.
const ToolRow* find_tool(std::string_view name);

// The tool name of a tools/call: params' `name` member when params is an
// object and the member a string; otherwise the empty text. The view points
// into `params`.
std::string_view tool_name_of(const json::Value& params);

// Calls `row`'s handler with params' `arguments` (an empty object when
// absent, any other JSON type passed on as it is) and answers the compact
// text of a tool result for a value or of error_response(row code, text) for
// an error text. The arguments are released before the answer is built.
std::string call_tool_row(const ToolRow& row, const std::optional<json::Value>& id, json::Value params,
                          const std::filesystem::path& store_dir);

// Runs one tools/call: picks the row of the name, calls its handler with
// params' `arguments` (an empty object when absent) and answers (as compact
// text) a tool result for a value, error_response(row code, text) for an
// error text, or -32602 "unknown tool" when no row has the name. Never fails.
std::string handle_tool_call(const std::optional<json::Value>& id, json::Value params,
                             const std::filesystem::path& store_dir);

}  // namespace qv
