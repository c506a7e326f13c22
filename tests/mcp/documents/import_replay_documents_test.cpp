// The import and replay documents: their keys as the tables count them, and
// the two engine contracts that the decision discovery and the policy carry.

#include "mcp/documents/import_replay_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mcp/documents/document_shape.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

using qv::testing::member;
using qv::testing::Shape;
using qv::testing::shape_of;
using qv::testing::texts_of;

// A `Shape` lists keys, true flags, false flags, texts, numbers, nulls, lists and objects in that
// order; for the decision discovery, 4 + 23 + 6 = 33 keys.
TEST(ImportReplayDocuments, KeysAreCountedAsTheTablesState) {
  struct Case {
    const char* what;
    json::Value document;
    Shape shape;
  };
  const json::Value decision = import_replay_policy_decision_discovery_payload();
  const json::Value policy = mesh_import_replay_policy_resource();
  // These references point into `policy`, which lives for the whole test; each `Case` stores its
  // own copy of its document.
  const json::Value& import_section = member(policy, "remote_result_import");
  const json::Value& replay_section = member(policy, "encrypted_operation_replay");
  const std::vector<Case> cases = {
      {"decision discovery", decision, {33, 4, 0, 23, 0, 0, 0, 6}},
      {"decision contract", member(decision, "decision_contract"), {6, 5, 1, 0, 0, 0, 0, 0}},
      {"decision surfaces", member(decision, "discovery_surfaces"), {16, 3, 1, 11, 0, 0, 1, 0}},
      {"decision privacy", member(decision, "privacy_contract"), {9, 0, 9, 0, 0, 0, 0, 0}},
      {"decision resource contract", member(decision, "resource_contract"), {8, 1, 7, 0, 0, 0, 0, 0}},
      {"import engine contract", remote_result_import_engine_contract_payload(), {34, 5, 12, 12, 1, 0, 4, 0}},
      {"apply engine contract", encrypted_operation_replay_apply_engine_contract_payload(), {36, 5, 13, 12, 1, 0, 5, 0}},
      {"policy", policy, {15, 2, 0, 6, 1, 0, 0, 6}},
      {"policy approval boundaries", member(policy, "approval_boundaries"), {4, 3, 1, 0, 0, 0, 0, 0}},
      {"policy decision fields", member(policy, "decision_fields"), {13, 5, 1, 6, 1, 0, 0, 0}},
      {"policy replay section", replay_section, {15, 4, 2, 4, 0, 0, 3, 2}},
      {"policy replay audit", member(replay_section, "future_audit_contract"), {6, 5, 1, 0, 0, 0, 0, 0}},
      {"policy privacy", member(policy, "privacy_contract"), {14, 0, 14, 0, 0, 0, 0, 0}},
      {"policy import section", import_section, {14, 4, 2, 4, 0, 0, 2, 2}},
      {"policy import audit", member(import_section, "future_audit_contract"), {5, 4, 1, 0, 0, 0, 0, 0}},
      {"policy resource contract", member(policy, "resource_contract"), {6, 1, 5, 0, 0, 0, 0, 0}},
  };
  // `shape_of` counts only direct members; every nested object has a row of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shape_of(c.document), c.shape);
  }
}

TEST(ImportReplayDocuments, EngineContractsAreCarriedWhole) {
  const json::Value import = remote_result_import_engine_contract_payload();
  const json::Value apply = encrypted_operation_replay_apply_engine_contract_payload();
  const json::Value decision = import_replay_policy_decision_discovery_payload();
  const json::Value policy = mesh_import_replay_policy_resource();
  EXPECT_EQ(member(decision, "import_engine_contract"), import);
  EXPECT_EQ(member(decision, "apply_engine_contract"), apply);
  EXPECT_EQ(member(member(policy, "remote_result_import"), "import_engine_contract"), import);
  EXPECT_EQ(member(member(policy, "encrypted_operation_replay"), "apply_engine_contract"), apply);
  // The two engine contracts have no "tool" key and no "contract_route_writes_local_state"; each
  // states writes_local_state false and contract_version 1.
  for (const json::Value* contract : {&import, &apply}) {
    EXPECT_EQ(contract->find("tool"), nullptr);
    EXPECT_EQ(contract->find("contract_route_writes_local_state"), nullptr);
    EXPECT_EQ(member(*contract, "writes_local_state"), json::Value(false));
    EXPECT_EQ(member(*contract, "contract_version"), json::Value(1));
  }
  // 92 keys at all levels, each engine contract counted as one value.
  size_t keys = 0;
  // The count is 15 top-level keys, plus 4 + 13 + 15 + 14 + 14 + 6 = 66 in the six object members,
  // plus 6 + 5 in the two future_audit_contract objects, which gives 92.
  for (const auto& [key, value] : *policy.as_object()) {
    ++keys;
    if (!value.is_object()) continue;
    for (const auto& [inner_key, inner] : *value.as_object()) {
      ++keys;
      if (inner_key == "future_audit_contract") keys += inner.as_object()->size();
    }
  }
  EXPECT_EQ(keys, 92u);
}

// Each string value in decision_fields is a "section.member" path into the policy; non-string
// values are skipped and not counted.
TEST(ImportReplayDocuments, EachDecisionPathNamesAMemberOfThePolicy) {
  const json::Value policy = mesh_import_replay_policy_resource();
  size_t paths = 0;
  for (const auto& [key, path] : *member(policy, "decision_fields").as_object()) {
    if (!path.is_string()) continue;
    ++paths;
    const std::string& text = *path.as_string();
    // The path splits at its first dot; the rest, dots included, must be a direct member of that
    // section.
    const size_t dot = text.find('.');
    // ASSERT ends the test at the first path without a dot.
    ASSERT_NE(dot, std::string::npos) << key;
    // `member` throws std::out_of_range when either the section or the member is absent, so a path
    // to nothing fails the test.
    const json::Value& target = member(member(policy, text.substr(0, dot)), text.substr(dot + 1));
    // A path ending in hard_stop must lead to text naming the stop; every other path must lead to
    // the value false.
    if (text.ends_with("hard_stop")) {
      EXPECT_TRUE(target.is_string()) << key;
    } else {
      EXPECT_EQ(target, json::Value(false)) << key;
    }
  }
  // Six paths, which matches the 6 texts in the decision fields row of the shape table.
  EXPECT_EQ(paths, 6u);
  EXPECT_EQ(member(member(policy, "encrypted_operation_replay"), "hard_stop"),
            json::Value("encrypted_operation_replay_not_implemented"));
}

// Lists are compared by position, so reordering any of them fails even when the set of items is
// the same.
TEST(ImportReplayDocuments, ListsKeepTheirOrder) {
  std::vector<std::string> operations =
      texts_of(member(encrypted_operation_replay_apply_engine_contract_payload(), "allowed_operation_type_metadata"));
  ASSERT_EQ(operations.size(), 7u);
  EXPECT_EQ(operations.front(), "upsert_memory");
  EXPECT_EQ(operations[4], "revocation");
  EXPECT_EQ(operations.back(), "graph_invalidate");
  EXPECT_EQ(texts_of(member(member(import_replay_policy_decision_discovery_payload(), "discovery_surfaces"),
                            "startup_status_tools")),
            (std::vector<std::string>{"quorvalent_status", "quorvalent_mesh_status", "quorvalent_mesh_policy"}));
  std::vector<std::string> metadata =
      texts_of(member(member(mesh_import_replay_policy_resource(), "remote_result_import"), "required_metadata"));
  ASSERT_EQ(metadata.size(), 11u);
  EXPECT_EQ(metadata.back(), "preflight_envelope_hash");
}

}  // namespace
}  // namespace qv
