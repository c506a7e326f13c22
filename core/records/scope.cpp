// Scope::matches_record: the one visibility rule of the store.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "core/records/contracts.h"

namespace qv {

namespace {

// The first of the two keys that is present, or nullptr.
const json::Value* first_present(const json::Value& object, std::string_view key,
                                 std::string_view fallback) {
  // `fallback` is consulted only when `key` is missing entirely; a present `key` of the wrong type
  // still shadows it.
  if (const json::Value* value = object.find(key)) return value;
  return object.find(fallback);
}

// When the groupIds list yields at least one id, it is used, with non-strings skipped and blanks
// trimmed away. Otherwise the groupScope text is split on '|', so " a | |b" gives "a" and "b".
std::vector<std::string> record_group_ids(const json::Value& metadata) {
  std::vector<std::string> groups;
  if (const json::Value* list = first_present(metadata, "groupIds", "group_ids");
      list != nullptr && list->is_array()) {
    for (const json::Value& item : *list->as_array()) {
      const json::String* text = item.as_string();
      if (text == nullptr) continue;
      const std::string_view id = trim_white_space(*text);
      if (!id.empty()) groups.emplace_back(id);
    }
  }
  if (!groups.empty()) return groups;
  if (const json::Value* joined = first_present(metadata, "groupScope", "group_scope");
      joined != nullptr && joined->is_string()) {
    std::string_view rest = *joined->as_string();
    while (true) {
      const std::size_t bar = rest.find('|');
      const std::string_view id = trim_white_space(rest.substr(0, bar));
      if (!id.empty()) groups.emplace_back(id);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return groups;
}

}  // namespace

bool Scope::matches_record(const MemoryRecord& record) const {
  // These compare optionals, so a scope tenant or agent requires the record's value to be present
  // and equal.
  if (tenant_id && record.tenant_id != tenant_id) return false;
  if (agent_id && record.agent_id != agent_id) return false;
  if (wing && record.wing != *wing) return false;
  if (room && record.room != *room) return false;

  // Only the workspace and group rules read the metadata.
  if (!workspace_id && group_ids.empty()) return !user_id || record.user_id == user_id;

  // Metadata is parsed only here. Text that does not parse, or is not an object, counts as no
  // metadata.
  auto parsed = json::parse(record.metadata_json);
  const json::Value* metadata = parsed.ok() && parsed->is_object() ? &*parsed : nullptr;

  if (workspace_id) {
    if (metadata == nullptr) return false;
    const json::Value* workspace = first_present(*metadata, "workspaceId", "workspace_id");
    if (workspace == nullptr || !workspace->is_string()) return false;
    const std::string_view trimmed = trim_white_space(*workspace->as_string());
    // The stored workspace id is trimmed, but the scope's id is compared exactly as given.
    if (trimmed.empty() || trimmed != *workspace_id) return false;
  }

  bool group_access = false;
  if (metadata != nullptr && !group_ids.empty()) {
    const json::Value* shared = first_present(*metadata, "groupShared", "group_shared");
    // Sharing requires a literal boolean true. Any other value or type leaves group_access false.
    if (shared != nullptr && shared->as_bool() == std::optional<bool>(true)) {
      for (const std::string& group : record_group_ids(*metadata)) {
        for (const std::string& mine : group_ids) {
          if (group == mine) group_access = true;
        }
      }
    }
  }

  // Group access admits the record even when the user differs. Otherwise a scope user must match,
  // and a scope with groups but no user admits nothing without a shared matching group.
  if (group_access) return true;
  if (user_id) return record.user_id == user_id;
  return group_ids.empty();
}

}  // namespace qv
