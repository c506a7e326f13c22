/*
 * Decides which tools the MCP server offers and gates tools/call on that choice. A profile is read
 * from QUORVALENT_MCP_TOOL_PROFILE and holds only its kind. Full exposes every tool_table row in
 * table order, and core exposes the fixed name list below in its own order.
 * handle_profiled_tool_call refuses a catalogue tool outside the profile with -32601 and passes
 * everything else to handle_tool_call.
 */
#include "mcp/server/profile.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/unicode.h"
#include "mcp/frame/envelopes.h"
#include "mcp/server/tool_table.h"

namespace qv {

namespace {

constexpr std::array<std::string_view, 22> kCoreToolNames = {
    "quorvalent_status",
    "quorvalent_model_vendor_context_adapter",
    "quorvalent_memory_answer_finalize",
    "quorvalent_search",
    "quorvalent_context_pack",
    "quorvalent_check_duplicate",
    "quorvalent_add_drawer",
    "quorvalent_get_drawer",
    "quorvalent_list_drawers",
    "quorvalent_update_drawer",
    "quorvalent_delete_drawer",
    "quorvalent_restore_drawer",
    "quorvalent_list_tombstones",
    "quorvalent_propose_memory",
    "quorvalent_propose_session_memories",
    "quorvalent_list_memory_proposals",
    "quorvalent_review_memory_proposal",
    "quorvalent_apply_memory_proposal",
    "quorvalent_memory_feedback",
    "quorvalent_tenant_export",
    "quorvalent_tenant_delete",
    "quorvalent_wal_verify",
};

}  // namespace

Result<McpToolProfile, std::string> McpToolProfile::from_env() {
  const char* raw = std::getenv("QUORVALENT_MCP_TOOL_PROFILE");
  if (raw == nullptr) return from_value(std::nullopt);
  return from_value(std::string(raw));
}

// UTF-8 is checked on the raw value before trimming, so invalid bytes fail even when the rest is
// white space. For example, "  core " gives core, "" or "   " gives full, and "Core" fails with
// the one-of message.
Result<McpToolProfile, std::string> McpToolProfile::from_value(const std::optional<std::string>& raw) {
  if (!raw) return full();
  if (!is_valid_utf8(*raw)) return err(std::string("QUORVALENT_MCP_TOOL_PROFILE must contain valid UTF-8"));
  std::string_view value = trim_white_space(*raw);
  if (value.empty() || value == "full") return full();
  if (value == "core") return core();
  return err(std::string("QUORVALENT_MCP_TOOL_PROFILE must be one of: full, core"));
}

std::string_view McpToolProfile::name() const { return kind_ == Kind::Core ? "core" : "full"; }

std::span<const std::string_view> McpToolProfile::tool_names() const {
  return kind_ == Kind::Core ? core_tool_names() : full_tool_names();
}

// The full profile answers from the same name index that find_tool uses, so the two always agree.
// The core profile scans its 22 names linearly and does not consult the catalogue at all.
bool McpToolProfile::exposes(std::string_view tool) const {
  if (kind_ == Kind::Full) return find_tool(tool) != nullptr;
  auto names = core_tool_names();
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// Copied from the dispatch table once, on the first call, and kept for the process. The views
// still point at the table's string literals, so they never dangle.
std::span<const std::string_view> full_tool_names() {
  static const std::array<std::string_view, kToolCount> names = [] {
    std::array<std::string_view, kToolCount> out{};
    auto rows = tool_table();
    for (size_t i = 0; i < kToolCount; ++i) out[i] = rows[i].name;
    return out;
  }();
  return names;
}

std::span<const std::string_view> core_tool_names() { return kCoreToolNames; }

std::string handle_profiled_tool_call(const std::optional<json::Value>& id, json::Value params,
                                      const std::filesystem::path& store_dir, const McpToolProfile& profile) {
  // The view points into params, so the name is read here before params is moved into
  // handle_tool_call.
  std::string_view name = tool_name_of(params);
  // Names outside the catalogue pass: the dispatcher answers them.
  if (find_tool(name) != nullptr && !profile.exposes(name)) {
    return json::to_compact(error_response(id, -32601, "tool is not available in the selected MCP tool profile"));
  }
  return handle_tool_call(id, std::move(params), store_dir);
}

}  // namespace qv
