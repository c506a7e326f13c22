/*
 * Decision table for Scope::matches_record: each case pairs a scope with a record and states
 * whether the record is in scope. A tenant or agent set on the scope must equal the record's, and
 * wing and room must match. A workspace id is read from the record's metadata_json. Group access
 * needs metadata marking the record as shared with one of the scope's groups, while a scope user
 * also matches records that user owns, whatever their metadata.
 */
#include <gtest/gtest.h>

#include "core/records/contracts.h"

namespace qv {
namespace {

// Builds a record with fixed id, content, wing and room; only metadata_json and user_id vary
// between cases.
MemoryRecord record(std::string metadata, std::optional<std::string> user = std::nullopt) {
  MemoryRecord r;
  r.id = "mem_1";
  r.content = "c";
  r.wing = "w";
  r.room = "r";
  r.user_id = std::move(user);
  r.metadata_json = std::move(metadata);
  return r;
}

Scope scope_of(std::vector<std::string> groups, std::optional<std::string> user = std::nullopt) {
  Scope s;
  s.group_ids = std::move(groups);
  s.user_id = std::move(user);
  return s;
}

Scope workspace(std::string id) {
  Scope s;
  s.workspace_id = std::move(id);
  return s;
}

struct Case {
  const char* name;
  Scope scope;
  MemoryRecord record;
  bool match;
};

TEST(ScopeMatches, DecisionTable) {
  MemoryRecord tenant_t = record("{}");
  tenant_t.tenant_id = "t";
  Scope tenant_scope;
  tenant_scope.tenant_id = "t";
  Scope agent_scope;
  agent_scope.agent_id = "a";
  Scope wing_room;
  wing_room.wing = "w";
  wing_room.room = "other";

  // Marks the record as shared and names group "g"; a later case spells the same keys in
  // snake_case.
  const std::string shared_g = R"({"groupShared":true,"groupIds":["g"]})";
  // workspaceId is read before workspace_id and, once present, decides even when it is not a
  // string. Workspace values are trimmed and compared case-sensitively, and blank ones never
  // match. groupIds is read first, and an empty list there is not replaced by group_ids. Its
  // entries are trimmed, and blanks and non-strings are dropped. groupScope, split on '|', is used
  // only when groupIds yields no id or is not a list. Sharing needs a JSON true, not the string
  // "true".
  const Case cases[] = {
      {"empty_scope_matches_non_json_metadata", Scope{}, record("not json"), true},
      {"tenant_scope_refuses_record_without_tenant", tenant_scope, record("{}"), false},
      {"tenant_scope_matches_same_tenant", tenant_scope, tenant_t, true},
      {"no_tenant_scope_matches_any_tenant", Scope{}, tenant_t, true},
      {"agent_scope_refuses_record_without_agent", agent_scope, record("{}"), false},
      {"room_mismatch", wing_room, record("{}"), false},
      // Workspace.
      {"workspace_trimmed_second_key", workspace("W"), record(R"({"workspace_id":"  W \n"})"),
       true},
      {"workspace_first_key_wrong_type_wins", workspace("W"),
       record(R"({"workspaceId":5,"workspace_id":"W"})"), false},
      {"workspace_non_json_metadata", workspace("W"), record("W"), false},
      {"workspace_blank_text", workspace(" "), record(R"({"workspaceId":" "})"), false},
      {"workspace_array_metadata", workspace("W"), record(R"(["W"])"), false},
      {"workspace_is_case_sensitive", workspace("W"), record(R"({"workspaceId":"w"})"), false},
      // Groups and user.
      {"user_with_group_sees_shared_record_of_other_user", scope_of({"g"}, "u1"),
       record(shared_g, "u2"), true},
      {"user_with_group_unshared_other_user", scope_of({"g"}, "u1"),
       record(R"({"groupIds":["g"]})", "u2"), false},
      {"user_with_group_own_record_without_groups", scope_of({"g"}, "u1"), record("{}", "u1"),
       true},
      {"group_no_user_unshared", scope_of({"g"}), record(R"({"groupIds":["g"]})"), false},
      {"group_no_user_record_without_groups", scope_of({"g"}), record("{}"), false},
      {"group_no_user_shared_in_group", scope_of({"g"}), record(shared_g), true},
      {"group_no_user_shared_other_group", scope_of({"h"}), record(shared_g), false},
      {"user_no_groups_record_without_user", scope_of({}, "u1"), record("{}"), false},
      {"user_no_groups_own_record", scope_of({}, "u1"), record("not json", "u1"), true},
      {"shared_string_true_is_not_shared", scope_of({"g"}),
       record(R"({"groupShared":"true","groupIds":["g"]})"), false},
      {"group_shared_snake_case", scope_of({"g"}),
       record(R"({"group_shared":true,"group_ids":["g"]})"), true},
      {"group_ids_trimmed_and_filtered", scope_of({"g2"}),
       record(R"({"groupShared":true,"groupIds":[" ",5,"g1"," g2 "]})"), true},
      {"group_scope_used_when_group_ids_empty", scope_of({"g2"}),
       record(R"({"groupShared":true,"groupIds":[],"groupScope":"g1| |g2 |"})"), true},
      {"group_scope_ignored_when_group_ids_give_one", scope_of({"g2"}),
       record(R"({"groupShared":true,"groupIds":["g1"],"groupScope":"g2"})"), false},
      {"group_ids_string_lets_group_scope_be_read", scope_of({"g2"}),
       record(R"({"groupShared":true,"groupIds":"g2","group_scope":"g2"})"), true},
      {"group_ids_compare_exactly", scope_of({"G"}), record(shared_g), false},
      {"group_ids_first_key_wins_even_when_empty_source_falls_through", scope_of({"g"}),
       record(R"({"groupShared":true,"groupIds":[],"group_ids":["g"]})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope.matches_record(c.record), c.match) << c.name;
  }
}

}  // namespace
}  // namespace qv
