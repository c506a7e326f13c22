#pragma once
// Tool profiles: the server exposes either every tool ("full") or a core set
// of 22 ("core"), chosen once at start-up. tools/list lists the active
// profile's names in its own order, and tools/call refuses a catalogue tool
// outside it before any handler runs.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

class McpToolProfile {
 public:
  enum class Kind { Full, Core };

  static McpToolProfile full() { return McpToolProfile(Kind::Full); }
  static McpToolProfile core() { return McpToolProfile(Kind::Core); }

  // Reads QUORVALENT_MCP_TOOL_PROFILE: unset, empty or blank gives full;
  // "full" or "core" after trimming Unicode white space (case-sensitive)
  // give that profile. Fails with "QUORVALENT_MCP_TOOL_PROFILE must contain
  // valid UTF-8" or "QUORVALENT_MCP_TOOL_PROFILE must be one of: full, core".
  static Result<McpToolProfile, std::string> from_env();

  // The same rule over a raw value; nothing stands for an unset variable.
  static Result<McpToolProfile, std::string> from_value(const std::optional<std::string>& raw);

  Kind kind() const { return kind_; }

  // "full" or "core".
  std::string_view name() const;

  // The profile's name table, in tools/list order.
  std::span<const std::string_view> tool_names() const;

  // Whether `tool` is in the profile's name table (byte equality).
  bool exposes(std::string_view tool) const;

  bool operator==(const McpToolProfile&) const = default;

 private:
  explicit McpToolProfile(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The 128 catalogue names in full-profile order (the dispatch table's order).
std::span<const std::string_view> full_tool_names();

// The 22 core names in the core profile's own order.
std::span<const std::string_view> core_tool_names();

// The tools/call gate. Takes the request id, the request's params and the
// store directory; returns the whole JSON-RPC response as compact text:
// -32601 "tool is not available in the selected MCP tool profile" for a
// catalogue tool outside `profile` (nothing runs), otherwise what
// handle_tool_call answers.
std::string handle_profiled_tool_call(const std::optional<json::Value>& id, json::Value params,
                                      const std::filesystem::path& store_dir, const McpToolProfile& profile);

}  // namespace qv
