// The tool catalogue against the tables it was written from: every
// descriptor's name, title, hints, core membership and schema class; exact
// bytes of the descriptors and schemas whose form is easy to get subtly
// wrong; and the listing the real binary serves.

#include "mcp/catalogue/tool_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "base/json.h"
#include "mcp/server/messages.h"
#include "mcp/server/profile.h"
#include "tests/mcp/catalogue/core_profile_order.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

// There are three schema shapes. kPlain is the bare {"type":"object"}, kNoArgument is the closed
// object with no properties, and kExplicit is any other schema. The enumerator values 0, 1 and 2
// also serve as indexes into the counting array of the first test.
enum SchemaClass { kExplicit, kNoArgument, kPlain };

// One expected catalogue entry, typed by hand, so the checks below compare the implementation
// against it rather than against the implementation's own data.
struct ToolRow {
  std::string_view name;
  std::string_view title;
  char hint_class;  // 'R' read-only, 'W' write, 'D' destructive
  // True when the tool belongs to the core profile. This must agree with kCoreOrder and with the
  // "core" flag in tools.json.
  bool core;
  // The shape the tool's inputSchema must take; EveryDescriptorMatchesTheTable classifies it with
  // schema_class_of.
  SchemaClass schema;
};

// Typed from the tables themselves (full name table, hint lists, core name
// table, schema class lists), not from mcp/data, so that a slip in the data
// shows here.
constexpr ToolRow kTools[] = {
    {"quorvalent_status", "Status", 'R', true, kNoArgument},
    {"quorvalent_sync_status", "Sync Status", 'R', false, kNoArgument},
    {"quorvalent_benchmark_current_gates", "Benchmark Current Gates", 'R', false, kNoArgument},
    {"quorvalent_benchmark_judged_qa_contract", "Benchmark Judged Qa Contract", 'R', false, kNoArgument},
    {"quorvalent_model_vendor_adapter_contract", "Model Vendor Adapter Contract", 'R', false, kNoArgument},
    {"quorvalent_model_vendor_context_adapter", "Model Vendor Context Adapter", 'R', true, kExplicit},
    {"quorvalent_memory_answer_finalize", "Memory Answer Finalize", 'R', true, kExplicit},
    {"quorvalent_production_readiness", "Production Readiness", 'R', false, kNoArgument},
    {"quorvalent_enterprise_readiness_contract", "Enterprise Readiness Contract", 'R', false, kNoArgument},
    {"quorvalent_enterprise_operations_contract", "Enterprise Operations Contract", 'R', false, kNoArgument},
    {"quorvalent_enterprise_identity_access_contract", "Enterprise Identity Access Contract", 'R', false, kNoArgument},
    {"quorvalent_enterprise_audit_retention_contract", "Enterprise Audit Retention Contract", 'R', false, kNoArgument},
    {"quorvalent_governance_audit_summary", "Governance Audit Summary", 'R', false, kNoArgument},
    {"quorvalent_enterprise_observability_slo_contract", "Enterprise Observability Slo Contract", 'R', false, kNoArgument},
    {"quorvalent_enterprise_incident_change_contract", "Enterprise Incident Change Contract", 'R', false, kNoArgument},
    {"quorvalent_production_smoke_contract", "Production Smoke Contract", 'R', false, kNoArgument},
    {"quorvalent_omni_modal_discovery", "Omni Modal Discovery", 'R', false, kNoArgument},
    {"quorvalent_omni_modal_extraction_readiness", "Omni Modal Extraction Readiness", 'R', false, kNoArgument},
    {"quorvalent_mesh_status", "Mesh Status", 'R', false, kNoArgument},
    {"quorvalent_mesh_list_devices", "Mesh List Devices", 'R', false, kNoArgument},
    {"quorvalent_mesh_query_plan", "Mesh Query Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_pairing_manifest", "Mesh Pairing Manifest", 'R', false, kNoArgument},
    {"quorvalent_mesh_pairing_proof", "Mesh Pairing Proof", 'R', false, kExplicit},
    {"quorvalent_mesh_pairing_token", "Mesh Pairing Token", 'R', false, kExplicit},
    {"quorvalent_mesh_pairing_token_verify", "Mesh Pairing Token Verify", 'R', false, kExplicit},
    {"quorvalent_mesh_pairing_proof_token_contract", "Mesh Pairing Proof Token Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_preflight", "Mesh Peer Rpc Preflight", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_preflight_verify", "Mesh Peer Rpc Preflight Verify", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_preflight_contract", "Mesh Peer Rpc Preflight Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_transport_session_plan", "Mesh Transport Session Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_transport_session_offer", "Mesh Transport Session Offer", 'W', false, kExplicit},
    {"quorvalent_mesh_transport_session_response", "Mesh Transport Session Response", 'W', false, kExplicit},
    {"quorvalent_mesh_transport_session_finalize", "Mesh Transport Session Finalize", 'W', false, kExplicit},
    {"quorvalent_mesh_transport_session_contract", "Mesh Transport Session Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_envelope_contract", "Mesh Peer Rpc Envelope Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_request_envelope_contract", "Mesh Peer Rpc Request Envelope Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_request_execute_contract", "Mesh Peer Rpc Request Execute Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_response_open_contract", "Mesh Peer Rpc Response Open Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_local_execution_contract", "Mesh Peer Rpc Local Execution Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_route_plan_contract", "Mesh Peer Rpc Route Plan Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_handoff_contract", "Mesh Peer Rpc Handoff Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_worker_contract", "Mesh Peer Rpc Worker Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_receipt_retention_contract", "Mesh Peer Rpc Receipt Retention Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_observability_contract", "Mesh Peer Rpc Observability Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_request_envelope", "Mesh Peer Rpc Request Envelope", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_request_execute", "Mesh Peer Rpc Request Execute", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_response_open", "Mesh Peer Rpc Response Open", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_route_plan", "Mesh Peer Rpc Route Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_outbox_status", "Mesh Peer Rpc Outbox Status", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_outbox_receipts", "Mesh Peer Rpc Outbox Receipts", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_inbox_receipts", "Mesh Peer Rpc Inbox Receipts", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_receipt_retention_plan", "Mesh Peer Rpc Receipt Retention Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_receipt_retention_sweep", "Mesh Peer Rpc Receipt Retention Sweep", 'D', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_worker_plan", "Mesh Peer Rpc Worker Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_worker_run_once", "Mesh Peer Rpc Worker Run Once", 'W', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_daemon_loop_manifest", "Mesh Peer Rpc Daemon Loop Manifest", 'R', false, kNoArgument},
    {"quorvalent_mesh_peer_rpc_outbox_enqueue", "Mesh Peer Rpc Outbox Enqueue", 'W', false, kExplicit},
    {"quorvalent_mesh_peer_rpc_outbox_dispatch_once", "Mesh Peer Rpc Outbox Dispatch Once", 'W', false, kExplicit},
    {"quorvalent_mesh_import_replay_policy", "Mesh Import Replay Policy", 'R', false, kNoArgument},
    {"quorvalent_mesh_import_replay_decision", "Mesh Import Replay Decision", 'R', false, kNoArgument},
    {"quorvalent_mesh_remote_result_import_contract", "Mesh Remote Result Import Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_operation_replay_apply_contract", "Mesh Operation Replay Apply Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_remote_result_import_plan", "Mesh Remote Result Import Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_operation_replay_plan", "Mesh Operation Replay Plan", 'R', false, kExplicit},
    {"quorvalent_mesh_policy", "Mesh Policy", 'R', false, kNoArgument},
    {"quorvalent_mesh_secure_storage_readiness", "Mesh Secure Storage Readiness", 'R', false, kNoArgument},
    {"quorvalent_mesh_secure_storage_backend_contract", "Mesh Secure Storage Backend Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_secure_storage_migration_contract", "Mesh Secure Storage Migration Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_key_status", "Mesh Key Status", 'R', false, kNoArgument},
    {"quorvalent_mesh_device_enroll", "Mesh Device Enroll", 'W', false, kExplicit},
    {"quorvalent_mesh_device_revoke", "Mesh Device Revoke", 'W', false, kExplicit},
    {"quorvalent_mesh_device_revoke_contract", "Mesh Device Revoke Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_pairing_enrollment_contract", "Mesh Pairing Enrollment Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_revocation_sync_contract", "Mesh Revocation Sync Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_revocation_manifest_contract", "Mesh Revocation Manifest Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_revocation_import_contract", "Mesh Revocation Import Contract", 'R', false, kNoArgument},
    {"quorvalent_mesh_revocation_manifest", "Mesh Revocation Manifest", 'R', false, kNoArgument},
    {"quorvalent_mesh_revocation_import", "Mesh Revocation Import", 'W', false, kExplicit},
    {"quorvalent_list_wings", "List Wings", 'R', false, kPlain},
    {"quorvalent_list_rooms", "List Rooms", 'R', false, kPlain},
    {"quorvalent_get_taxonomy", "Get Taxonomy", 'R', false, kPlain},
    {"quorvalent_get_aaak_spec", "Get Aaak Spec", 'R', false, kPlain},
    {"quorvalent_kg_query", "Kg Query", 'R', false, kPlain},
    {"quorvalent_kg_add", "Kg Add", 'W', false, kPlain},
    {"quorvalent_kg_invalidate", "Kg Invalidate", 'D', false, kPlain},
    {"quorvalent_kg_timeline", "Kg Timeline", 'R', false, kPlain},
    {"quorvalent_kg_stats", "Kg Stats", 'R', false, kPlain},
    {"quorvalent_propose_memory", "Propose Memory", 'W', true, kPlain},
    {"quorvalent_propose_session_memories", "Propose Session Memories", 'W', true, kPlain},
    {"quorvalent_list_memory_proposals", "List Memory Proposals", 'R', true, kPlain},
    {"quorvalent_review_memory_proposal", "Review Memory Proposal", 'W', true, kPlain},
    {"quorvalent_apply_memory_proposal", "Apply Memory Proposal", 'W', true, kPlain},
    {"quorvalent_memory_feedback", "Memory Feedback", 'W', true, kPlain},
    {"quorvalent_learning_policy_status", "Learning Policy Status", 'R', false, kPlain},
    {"quorvalent_learning_policy_control", "Learning Policy Control", 'W', false, kPlain},
    {"quorvalent_eval_retrieval_quality", "Eval Retrieval Quality", 'R', false, kPlain},
    {"quorvalent_quality_gate_config", "Quality Gate Config", 'W', false, kPlain},
    {"quorvalent_quality_telemetry", "Quality Telemetry", 'R', false, kPlain},
    {"quorvalent_eval_production_suite", "Eval Production Suite", 'R', false, kExplicit},
    {"quorvalent_governance_status", "Governance Status", 'R', false, kPlain},
    {"quorvalent_traverse", "Traverse", 'R', false, kPlain},
    {"quorvalent_find_tunnels", "Find Tunnels", 'R', false, kPlain},
    {"quorvalent_graph_stats", "Graph Stats", 'R', false, kPlain},
    {"quorvalent_create_tunnel", "Create Tunnel", 'W', false, kPlain},
    {"quorvalent_list_tunnels", "List Tunnels", 'R', false, kPlain},
    {"quorvalent_delete_tunnel", "Delete Tunnel", 'D', false, kPlain},
    {"quorvalent_follow_tunnels", "Follow Tunnels", 'W', false, kPlain},
    {"quorvalent_search", "Search", 'R', true, kExplicit},
    {"quorvalent_context_pack", "Context Pack", 'R', true, kExplicit},
    {"quorvalent_check_duplicate", "Check Duplicate", 'R', true, kPlain},
    {"quorvalent_add_drawer", "Add Drawer", 'W', true, kPlain},
    {"quorvalent_delete_drawer", "Delete Drawer", 'D', true, kPlain},
    {"quorvalent_restore_drawer", "Restore Drawer", 'W', true, kPlain},
    {"quorvalent_list_tombstones", "List Tombstones", 'R', true, kPlain},
    {"quorvalent_purge_tombstone", "Purge Tombstone", 'D', false, kPlain},
    {"quorvalent_tenant_export", "Tenant Export", 'R', true, kPlain},
    {"quorvalent_tenant_delete", "Tenant Delete", 'D', true, kPlain},
    {"quorvalent_retention_sweep", "Retention Sweep", 'D', false, kPlain},
    {"quorvalent_get_drawer", "Get Drawer", 'R', true, kPlain},
    {"quorvalent_list_drawers", "List Drawers", 'R', true, kPlain},
    {"quorvalent_update_drawer", "Update Drawer", 'W', true, kPlain},
    {"quorvalent_diary_write", "Diary Write", 'W', false, kPlain},
    {"quorvalent_diary_read", "Diary Read", 'R', false, kPlain},
    {"quorvalent_hook_settings", "Hook Settings", 'W', false, kPlain},
    {"quorvalent_memories_filed_away", "Memories Filed Away", 'R', false, kPlain},
    {"quorvalent_reconnect", "Reconnect", 'W', false, kPlain},
    {"quorvalent_wal_recent", "Wal Recent", 'R', false, kPlain},
    {"quorvalent_wal_verify", "Wal Verify", 'R', true, kPlain},
};


// Compact text of the plain schema; schema_class_of matches this exact string.
const std::string kPlainSchema = R"({"type":"object"})";
// Compact text of a closed schema with no properties, with its members in sorted key order.
const std::string kNoArgumentSchema = R"({"additionalProperties":false,"properties":{},"type":"object"})";

// The description carried by every kPlain tool and by any name outside the catalogue: the name
// followed by a fixed phrase.
std::string fallback(std::string_view name) { return std::string(name) + " clean-room compatibility surface"; }

// Classifies a schema by its exact compact text, so a schema that adds even one member to either
// fixed form counts as explicit. For example, a closed object with a "k" property matches neither
// string and returns kExplicit.
SchemaClass schema_class_of(const json::Value& schema) {
  std::string text = json::to_compact(schema);
  if (text == kPlainSchema) return kPlain;
  if (text == kNoArgumentSchema) return kNoArgument;
  return kExplicit;
}

// Returns member names in the object's iteration order. A non-object gives an empty list, so a
// missing or wrongly typed value shows up as a list mismatch instead of a crash.
std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  if (const json::Object* object = value.as_object()) {
    for (const auto& [key, member] : *object) keys.push_back(key);
  }
  return keys;
}

// Returns one entry per descriptor. "<no name>" stands in where name is absent or not a string, so
// positions stay aligned and the diff points to the faulty entry.
std::vector<std::string> names_of(const json::Array& descriptors) {
  std::vector<std::string> names;
  for (const json::Value& descriptor : descriptors) {
    const json::Value* name = descriptor.find("name");
    names.push_back(name && name->is_string() ? *name->as_string() : "<no name>");
  }
  return names;
}

// Copies any range of string-like elements into std::vector<std::string>. This lets string_view
// arrays and string vectors compare with EXPECT_EQ and print readably when they differ.
template <typename Names>
std::vector<std::string> strings(const Names& names) {
  return std::vector<std::string>(std::begin(names), std::end(names));
}

// Names in kTools order, the order the full profile is expected to use.
std::vector<std::string> table_names() {
  std::vector<std::string> names;
  for (const ToolRow& row : kTools) names.emplace_back(row.name);
  return names;
}

// Reads an embedded data file and parses it. A missing file records a failure and "null" is parsed
// instead; a parse failure records a failure and returns a default value. Either way callers get a
// non-object rather than a stopped test.
json::Value data_file(std::string_view name) {
  auto bytes = embedded_file(name);
  EXPECT_TRUE(bytes.has_value()) << name;
  auto parsed = json::parse(bytes.value_or("null"));
  EXPECT_TRUE(parsed.ok()) << name;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

// The counts guard the hand-typed table itself: 96 + 25 + 7 and 32 + 49 + 47 both make the 128
// rows, and 22 of those rows are core.
TEST(ToolCatalogue, ExpectedTableHasThePartsCounts) {
  int by_class[3] = {}, by_schema[3] = {}, core = 0;
  for (const ToolRow& row : kTools) {
    // 'R' maps to 0, 'W' to 1 and any other character to 2, so a mistyped class would be counted
    // as destructive and upset the third count.
    by_class[row.hint_class == 'R' ? 0 : row.hint_class == 'W' ? 1 : 2]++;
    // The SchemaClass value indexes the array directly, which depends on the enumerators being 0,
    // 1 and 2.
    by_schema[row.schema]++;
    // Each core row adds 1, since a true bool converts to 1.
    core += row.core;
  }
  EXPECT_EQ(std::size(kTools), 128u);
  EXPECT_EQ(by_class[0], 96);
  EXPECT_EQ(by_class[1], 25);
  EXPECT_EQ(by_class[2], 7);
  EXPECT_EQ(by_schema[kExplicit], 32);
  EXPECT_EQ(by_schema[kNoArgument], 49);
  EXPECT_EQ(by_schema[kPlain], 47);
  EXPECT_EQ(core, 22);
}

TEST(ToolCatalogue, EveryDescriptorMatchesTheTable) {
  // Core membership is checked against kCoreOrder, the list the core profile is built to follow.
  std::set<std::string_view> core(std::begin(kCoreOrder), std::end(kCoreOrder));
  for (const ToolRow& row : kTools) {
    SCOPED_TRACE(row.name);
    json::Value descriptor = tool_descriptor(row.name);
    // Exactly these four members, in sorted order. A descriptor with an extra or missing member
    // fails here, before the member-by-member checks.
    EXPECT_EQ(keys_of(descriptor), (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
    ASSERT_NE(descriptor.find("name"), nullptr);
    EXPECT_EQ(*descriptor.find("name"), json::Value(row.name));

    ASSERT_NE(descriptor.find("annotations"), nullptr);
    const json::Value& annotations = *descriptor.find("annotations");
    // The hint classes map as follows. 'R' is read-only and idempotent. 'W' is neither read-only,
    // idempotent nor destructive. 'D' is destructive but not idempotent. openWorldHint is false
    // for every row. For example, the 'W' row quorvalent_kg_add gives four false hints.
    const bool read_only = row.hint_class == 'R';
    const bool destructive = row.hint_class == 'D';
    // Comparing compact text checks both the values and the sorted member order, with title last.
    EXPECT_EQ(json::to_compact(annotations),
              json::to_compact(json::Object{{"destructiveHint", destructive},
                                            {"idempotentHint", read_only},
                                            {"openWorldHint", false},
                                            {"readOnlyHint", read_only},
                                            {"title", row.title}}));

    ASSERT_NE(descriptor.find("inputSchema"), nullptr);
    // The class derived from the schema text must match the table. The schema must also equal what
    // tool_input_schema returns for the same name, so the two entry points cannot drift apart.
    EXPECT_EQ(schema_class_of(*descriptor.find("inputSchema")), row.schema);
    EXPECT_EQ(*descriptor.find("inputSchema"), tool_input_schema(row.name));

    // The fallback description goes exactly with the plain schema.
    ASSERT_NE(descriptor.find("description"), nullptr);
    const json::String* description = descriptor.find("description")->as_string();
    ASSERT_NE(description, nullptr);
    // Only kPlain rows carry the fallback description. Rows with explicit or no-argument schemas
    // need text of their own that is not empty.
    if (row.schema == kPlain) {
      EXPECT_EQ(*description, fallback(row.name));
    } else {
      EXPECT_NE(*description, fallback(row.name));
      EXPECT_FALSE(description->empty());
    }

    // A row is core exactly when its name appears in kCoreOrder.
    EXPECT_EQ(core.contains(row.name), row.core);
  }
}

TEST(ToolCatalogue, ProfileTablesFollowTheTable) {
  // The full profile lists every table name in table order; the core profile lists kCoreOrder in
  // its own order.
  EXPECT_EQ(strings(full_tool_names()), table_names());
  EXPECT_EQ(strings(core_tool_names()), strings(kCoreOrder));
  // tool_descriptor_list keeps the order of the names it is given, with one descriptor per name.
  EXPECT_EQ(names_of(tool_descriptor_list(full_tool_names())), table_names());
  EXPECT_EQ(names_of(tool_descriptor_list(core_tool_names())), strings(kCoreOrder));
  // An empty list of names yields an empty list of descriptors.
  EXPECT_TRUE(tool_descriptor_list({}).empty());
}

// tools/list serves one result per profile, prepared once.
TEST(ToolCatalogue, ListingIsBuiltOncePerProfile) {
  // The listing is returned by reference. Equal addresses on a second call show that each
  // profile's result is built once and then reused, not rebuilt per call.
  const json::Value& full = tools_list_result(McpToolProfile::full());
  const json::Value& core = tools_list_result(McpToolProfile::core());
  EXPECT_EQ(&full, &tools_list_result(McpToolProfile::full()));
  EXPECT_EQ(&core, &tools_list_result(McpToolProfile::core()));
  ASSERT_NE(core.find("tools"), nullptr);
  // The cached core listing holds its tools in kCoreOrder.
  EXPECT_EQ(names_of(*core.find("tools")->as_array()), strings(kCoreOrder));
}

// The data rows stand in the table's order with its core marks, so a reviewer
// can read one beside the other.
TEST(ToolCatalogue, DataRowsFollowTheTable) {
  // Reads the embedded tools.json. Its "tools" array must have one row per table entry, at the
  // same index.
  json::Value data = data_file("tools.json");
  const json::Value* rows = data.find("tools");
  ASSERT_TRUE(rows && rows->is_array());
  // ASSERT so the loop below can index rows by the table size without running past the end.
  ASSERT_EQ(rows->as_array()->size(), std::size(kTools));
  for (std::size_t i = 0; i < std::size(kTools); ++i) {
    const json::Value& row = (*rows->as_array())[i];
    SCOPED_TRACE(kTools[i].name);
    // A row missing name or core compares as a null value. The mismatch is then reported for that
    // tool instead of dereferencing a null pointer.
    EXPECT_EQ(row.find("name") ? *row.find("name") : json::Value(), json::Value(kTools[i].name));
    EXPECT_EQ(row.find("core") ? *row.find("core") : json::Value(), json::Value(kTools[i].core));
  }
}

TEST(ToolCatalogue, TitlesAreDistinctAndPlain) {
  std::set<std::string> titles;
  for (const ToolRow& row : kTools) {
    // Every title must be free of '_' and of the word "Quorvalent", and the set insert catches any
    // two tools with the same title. The title rule's edge cases are checked further down.
    std::string title = tool_title(row.name);
    EXPECT_EQ(title.find('_'), std::string::npos) << title;
    EXPECT_EQ(title.find("Quorvalent"), std::string::npos) << title;
    EXPECT_TRUE(titles.insert(title).second) << title;
  }
}

// Full bytes of a read-only, no-argument descriptor: all hints follow class 'R', and the schema is
// the closed empty object.
TEST(ToolCatalogue, StatusDescriptorIsExact) {
  EXPECT_EQ(
      json::to_compact(tool_descriptor("quorvalent_status")),
      R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"Status"},)"
      R"("description":"Report local store, WAL, search-cache, and acceleration readiness for this device without returning memory content.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"quorvalent_status"})");
}

// A 'W' tool with the plain schema: all four hints are false, and the description is the fallback
// built from the name.
TEST(ToolCatalogue, KgAddHasFallbackPlainSchemaAndWriteHints) {
  EXPECT_EQ(
      json::to_compact(tool_descriptor("quorvalent_kg_add")),
      R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false,"title":"Kg Add"},)"
      R"("description":"quorvalent_kg_add clean-room compatibility surface","inputSchema":{"type":"object"},"name":"quorvalent_kg_add"})");
}

// Class 'D' sets destructiveHint true while idempotentHint and readOnlyHint stay false. This
// tool's schema is explicit, so it has a description of its own rather than the fallback.
TEST(ToolCatalogue, ReceiptSweepIsDestructiveWithItsOwnDescription) {
  json::Value descriptor = tool_descriptor("quorvalent_mesh_peer_rpc_receipt_retention_sweep");
  EXPECT_EQ(json::to_compact(*descriptor.find("annotations")),
            R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false,"title":"Mesh Peer Rpc Receipt Retention Sweep"})");
  EXPECT_EQ(*descriptor.find("description"),
            json::Value("Explicitly sweep local encrypted peer-RPC receipt metadata by age and caps while preserving "
                        "active handoffs and memory content."));
}

// Properties come out sorted by name; required keeps the order it was given.
TEST(ToolCatalogue, RequiredKeepsItsOrderWhilePropertiesAreSorted) {
  // Properties come out in sorted key order, with agent_memory_prompt first. required lists
  // context_pack, vendor_profile, agent_memory_prompt, latency_budget_ms in the order given.
  // Numeric bounds print as plain integers.
  EXPECT_EQ(
      json::to_compact(tool_input_schema("quorvalent_model_vendor_context_adapter")),
      R"({"additionalProperties":false,"properties":{)"
      R"("agent_memory_prompt":{"description":"Required product prompt returned by quorvalent_agent_memory_context. It is preserved in the rendered vendor payload but must remain private in benchmark artifacts.","maxLength":20000,"minLength":1,"type":"string"},)"
      R"("context_pack":{"description":"StructuredContent returned by quorvalent_context_pack. The same object should be passed to every vendor profile in an invariant check.","type":"object"},)"
      R"("latency_budget_ms":{"description":"Local adapter rendering latency budget for the caller's smoke or workflow.","maximum":60000,"minimum":1,"type":"integer"},)"
      R"("task":{"description":"Live task to include in the vendor payload. Benchmark/private prompts must not be used in publishable aggregates.","type":"string"},)"
      R"("vendor_profile":{"description":"Answer-model client profile to render without calling that provider.","enum":["openai_chat","anthropic_messages","generic_chat"],"type":"string"}},)"
      R"("required":["context_pack","vendor_profile","agent_memory_prompt","latency_budget_ms"],"type":"object"})");
  // Properties with no constraints, such as agent_id, room or wing, carry only their type and no
  // description.
  EXPECT_EQ(
      json::to_compact(tool_input_schema("quorvalent_search")),
      R"({"additionalProperties":false,"properties":{"agent_id":{"type":"string"},)"
      R"("limit":{"description":"Maximum number of evidence hits to return.","maximum":50,"minimum":1,"type":"integer"},)"
      R"("privacy_ceiling":{"description":"Optional privacy ceiling for returned memories.","enum":["public","internal","pii_potential","secrets_possible","regulated"],"type":"string"},)"
      R"("query":{"description":"Natural-language memory query. Results are bounded verbatim local evidence, not a history replay.","type":"string"},)"
      R"("room":{"type":"string"},"tenant_id":{"type":"string"},"user_id":{"type":"string"},"wing":{"type":"string"}},)"
      R"("required":["query"],"type":"object"})");
}

// All four schemas share the retention_window_ms property, so its bounds are checked in each.
TEST(ToolCatalogue, RetentionWindowMaximumIsAPlainInteger) {
  for (std::string_view tool :
       {"quorvalent_mesh_peer_rpc_receipt_retention_plan", "quorvalent_mesh_peer_rpc_receipt_retention_sweep",
        "quorvalent_mesh_peer_rpc_worker_plan", "quorvalent_mesh_peer_rpc_worker_run_once"}) {
    SCOPED_TRACE(tool);
    json::Value schema = tool_input_schema(tool);
    // Each lookup is guarded, so a missing properties member fails the ASSERT below instead of
    // dereferencing null.
    const json::Value* window = schema.find("properties") ? schema.find("properties")->find("retention_window_ms") : nullptr;
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->find("maximum"), nullptr);
    // The maximum lies above the 32-bit unsigned range (4294967296), so as_u64 must return the
    // whole value.
    EXPECT_EQ(window->find("maximum")->as_u64(), std::optional<std::uint64_t>(31536000000u));
    // The textual check requires the maximum to print without a fraction or exponent. It also pins
    // the member order maximum, minimum, type.
    EXPECT_NE(json::to_compact(*window).find(R"("maximum":31536000000,"minimum":60000,"type":"integer")"),
              std::string::npos)
        << json::to_compact(*window);
  }
}

TEST(ToolCatalogue, ArrayAndHexFormsExpand) {
  json::Value replay = tool_input_schema("quorvalent_mesh_operation_replay_plan");
  const json::Value* properties = replay.find("properties");
  ASSERT_NE(properties, nullptr);
  // An array property expands into an items schema holding the enum, with the element-count limits
  // beside it.
  EXPECT_EQ(json::to_compact(*properties->find("operation_types")),
            R"({"description":"Operation categories advertised by the encrypted bundle manifest.",)"
            R"("items":{"enum":["upsert_memory","update_metadata","delete_tombstone","retention_sweep","revocation","drawer_update","graph_invalidate"],"type":"string"},)"
            R"("maxItems":32,"minItems":1,"type":"array"})");
  // A fixed-length hex string: equal minimum and maximum lengths plus an anchored pattern of the
  // same length. The manifest hash below has the same shape at 64.
  EXPECT_EQ(json::to_compact(*properties->find("signature")),
            R"({"description":"Optional Ed25519 signature over the operation replay signing payload.",)"
            R"("maxLength":128,"minLength":128,"pattern":"^[A-Fa-f0-9]{128}$","type":"string"})");
  EXPECT_EQ(json::to_compact(*properties->find("manifest_hash")),
            R"({"description":"SHA-256 hash of the metadata manifest for this operation replay bundle.",)"
            R"("maxLength":64,"minLength":64,"pattern":"^[A-Fa-f0-9]{64}$","type":"string"})");
  // A scope property of the request envelope carries only maxLength, no description.
  json::Value envelope = tool_input_schema("quorvalent_mesh_peer_rpc_request_envelope");
  EXPECT_EQ(json::to_compact(*envelope.find("properties")->find("wing")), R"({"maxLength":128,"type":"string"})");
  // A lower bound without an upper bound prints only minimum 0 next to its description and type.
  json::Value receipts = tool_input_schema("quorvalent_mesh_peer_rpc_outbox_receipts");
  EXPECT_EQ(json::to_compact(*receipts.find("properties")->find("since_unix_ms")),
            R"({"description":"Optional lower bound over receipt event time.","minimum":0,"type":"integer"})");
}

using Names = std::vector<std::string>;

// One explicit schema's expected property names and required list.
struct ExplicitRow {
  std::string_view tool;
  Names properties;               // in the order the tables give them (sorted)
  std::optional<Names> required;  // nothing: no required key at all
};

// Each explicit schema's property names and required list, in order.
TEST(ToolCatalogue, ExplicitSchemasHaveTheirPropertiesAndRequired) {
  // 32 rows, one per kExplicit row in kTools; the count is checked right after the table.
  const ExplicitRow rows[] = {
    {"quorvalent_search",
     {"agent_id", "limit", "privacy_ceiling", "query", "room", "tenant_id", "user_id", "wing"},
     Names{"query"}},
    {"quorvalent_context_pack",
     {"agent_id", "limit", "max_chars", "max_chars_per_hit", "privacy_ceiling", "query", "room", "tenant_id", "user_id", "wing"},
     Names{"query"}},
    {"quorvalent_model_vendor_context_adapter",
     {"agent_memory_prompt", "context_pack", "latency_budget_ms", "task", "vendor_profile"},
     Names{"context_pack", "vendor_profile", "agent_memory_prompt", "latency_budget_ms"}},
    {"quorvalent_memory_answer_finalize",
     {"context_pack", "generated_answer", "latency_budget_ms", "question"},
     Names{"context_pack", "question", "generated_answer", "latency_budget_ms"}},
    {"quorvalent_eval_production_suite",
     {"k"},
     std::nullopt},
    {"quorvalent_mesh_query_plan",
     {"limit", "query"},
     std::nullopt},
    {"quorvalent_mesh_pairing_proof",
     {"challenge"},
     Names{"challenge"}},
    {"quorvalent_mesh_pairing_token",
     {"challenge", "expires_in_seconds"},
     Names{"challenge"}},
    {"quorvalent_mesh_pairing_token_verify",
     {"allow_expired", "challenge", "expected_public_key_fingerprint", "public_key", "token"},
     Names{"token", "public_key"}},
    {"quorvalent_mesh_device_enroll",
     {"approved_by", "device_id", "endpoint", "expected_public_key_fingerprint", "label", "public_key", "user_approved"},
     Names{"device_id", "user_approved"}},
    {"quorvalent_mesh_device_revoke",
     {"approved_by", "device_id", "reason"},
     Names{"device_id"}},
    {"quorvalent_mesh_revocation_import",
     {"approved_by", "expected_manifest_hash", "expected_source_device_id", "expected_source_public_key_fingerprint", "manifest", "require_signature", "signature", "signature_algorithm", "user_approved"},
     Names{"manifest", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_preflight",
     {"challenge", "expires_in_seconds", "intent", "limit", "peer_device_id", "privacy_ceiling"},
     Names{"peer_device_id", "challenge"}},
    {"quorvalent_mesh_peer_rpc_preflight_verify",
     {"allow_expired", "challenge", "expected_intent", "expected_source_device_id", "expected_source_public_key_fingerprint", "max_result_limit", "preflight_envelope", "privacy_ceiling"},
     Names{"preflight_envelope"}},
    {"quorvalent_mesh_transport_session_plan",
     {"expires_in_seconds", "intent", "limit", "peer_device_id", "preflight_envelope_hash", "privacy_ceiling", "session_nonce"},
     Names{"peer_device_id", "preflight_envelope_hash", "session_nonce"}},
    {"quorvalent_mesh_transport_session_offer",
     {"expires_in_seconds", "intent", "limit", "peer_device_id", "preflight_envelope_hash", "privacy_ceiling", "session_nonce_hash", "transport_session_plan_hash", "user_approved"},
     Names{"peer_device_id", "transport_session_plan_hash", "preflight_envelope_hash", "session_nonce_hash", "user_approved"}},
    {"quorvalent_mesh_transport_session_response",
     {"allow_expired", "expected_intent", "expected_preflight_envelope_hash", "expected_session_nonce_hash", "expected_source_device_id", "expected_source_public_key_fingerprint", "expected_transport_session_plan_hash", "max_result_limit", "privacy_ceiling", "transport_session_offer", "user_approved"},
     Names{"transport_session_offer", "user_approved"}},
    {"quorvalent_mesh_transport_session_finalize",
     {"allow_expired", "expected_intent", "expected_preflight_envelope_hash", "expected_responder_device_id", "expected_responder_public_key_fingerprint", "expected_session_nonce_hash", "expected_transport_session_offer_hash", "expected_transport_session_plan_hash", "max_result_limit", "privacy_ceiling", "transport_session_response", "user_approved"},
     Names{"transport_session_response", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_request_envelope",
     {"agent_id", "expires_in_seconds", "limit", "peer_device_id", "privacy_ceiling", "query", "room", "session_id", "tenant_id", "user_approved", "user_id", "wing"},
     Names{"peer_device_id", "query", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_request_execute",
     {"allow_expired", "expected_request_id", "expected_source_device_id", "expected_source_public_key_fingerprint", "max_result_limit", "peer_rpc_request_envelope", "privacy_ceiling", "user_approved"},
     Names{"peer_rpc_request_envelope", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_response_open",
     {"allow_expired", "expected_request_envelope_hash", "expected_request_id", "expected_response_id", "expected_source_device_id", "expected_source_public_key_fingerprint", "max_chars", "max_result_count", "peer_rpc_response_envelope", "privacy_ceiling", "user_approved"},
     Names{"peer_rpc_response_envelope", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_route_plan",
     {"direction", "expected_peer_public_key_fingerprint", "limit", "peer_device_id", "privacy_ceiling"},
     Names{"peer_device_id", "direction"}},
    {"quorvalent_mesh_peer_rpc_outbox_enqueue",
     {"direction", "expected_peer_public_key_fingerprint", "peer_device_id", "peer_rpc_request_envelope", "peer_rpc_response_envelope", "user_approved"},
     Names{"peer_device_id", "direction", "user_approved"}},
    {"quorvalent_mesh_peer_rpc_outbox_dispatch_once",
     {"direction", "entry_id", "expected_peer_public_key_fingerprint", "ignore_retry_backoff", "peer_bearer_token", "peer_device_id", "timeout_ms", "user_approved"},
     Names{"user_approved"}},
    {"quorvalent_mesh_peer_rpc_outbox_receipts",
     {"direction", "include_pending", "limit", "peer_device_id", "since_unix_ms", "status"},
     std::nullopt},
    {"quorvalent_mesh_peer_rpc_inbox_receipts",
     {"direction", "limit", "peer_device_id", "since_unix_ms", "status"},
     std::nullopt},
    {"quorvalent_mesh_peer_rpc_receipt_retention_plan",
     {"include_peer_breakdown", "max_inbox_receipts", "max_outbox_entries", "retention_window_ms"},
     std::nullopt},
    {"quorvalent_mesh_peer_rpc_receipt_retention_sweep",
     {"dry_run", "max_inbox_receipts", "max_outbox_entries", "retention_window_ms", "user_approved"},
     Names{"user_approved"}},
    {"quorvalent_mesh_peer_rpc_worker_plan",
     {"direction", "expected_peer_public_key_fingerprint", "idle_poll_ms", "include_retention_plan", "max_actions", "max_inbox_receipts", "max_outbox_entries", "max_retry_wait_ms", "peer_device_id", "retention_window_ms"},
     std::nullopt},
    {"quorvalent_mesh_peer_rpc_worker_run_once",
     {"direction", "expected_peer_public_key_fingerprint", "idle_poll_ms", "ignore_retry_backoff", "include_plan_after", "include_retention_plan_after", "max_dispatches", "max_inbox_receipts", "max_outbox_entries", "max_retry_wait_ms", "peer_bearer_token", "peer_device_id", "retention_window_ms", "run_retention_sweep", "timeout_ms", "user_approved"},
     Names{"user_approved"}},
    {"quorvalent_mesh_remote_result_import_plan",
     {"import_idempotency_key", "preflight_envelope_hash", "privacy_ceiling", "privacy_class", "result_count", "result_envelope_hash", "result_limit", "result_set_hash", "source_device_id", "source_device_id_preserved", "source_public_key_fingerprint", "user_approved_import", "verbatim_evidence"},
     Names{"source_device_id", "result_count", "privacy_class", "verbatim_evidence"}},
    {"quorvalent_mesh_operation_replay_plan",
     {"content_encrypted", "encrypted_bundle_hash", "manifest_hash", "operation_count", "operation_sequence_hash", "operation_types", "plaintext_memory_content_included", "preflight_envelope_hash", "privacy_ceiling", "privacy_class", "replay_idempotency_key", "require_signature", "signature", "signature_algorithm", "source_device_id", "source_device_id_preserved", "source_public_key_fingerprint", "user_approved_replay"},
     Names{"source_device_id", "source_public_key_fingerprint", "operation_count", "operation_types", "encrypted_bundle_hash", "manifest_hash", "privacy_class", "content_encrypted", "plaintext_memory_content_included"}},
  };
  EXPECT_EQ(std::size(rows), 32u);
  for (const ExplicitRow& row : rows) {
    SCOPED_TRACE(row.tool);
    // Each row's schema is fetched by tool name, so a name missing from the catalogue gets the
    // plain schema and fails the key check below.
    json::Value schema = tool_input_schema(row.tool);
    Names expected_keys = {"additionalProperties", "properties", "type"};
    // When required is present it sits between properties and type, which keeps the sorted member
    // order: additionalProperties, properties, required, type.
    if (row.required) expected_keys.insert(expected_keys.begin() + 2, "required");
    EXPECT_EQ(keys_of(schema), expected_keys);
    // Missing members compare as null values, as in the data-row test, so a wrong schema is
    // reported rather than dereferenced.
    EXPECT_EQ(schema.find("additionalProperties") ? *schema.find("additionalProperties") : json::Value(), json::Value(false));
    EXPECT_EQ(schema.find("type") ? *schema.find("type") : json::Value(), json::Value("object"));
    // Property names must come in sorted order, as each row lists them.
    EXPECT_EQ(keys_of(schema.find("properties") ? *schema.find("properties") : json::Value()), row.properties);
    if (row.required) {
      // The expected required list is rebuilt as a JSON array, so both the order and the element
      // type are compared.
      json::Array required;
      for (const std::string& name : *row.required) required.push_back(name);
      EXPECT_EQ(schema.find("required") ? *schema.find("required") : json::Value(), json::Value(required));
    }
  }
}

// One name and the title expected from tool_title, with a label shown when the case fails.
struct TitleCase {
  const char* what;
  std::string_view name;
  std::string_view title;
};

TEST(ToolCatalogue, TitleRuleAtItsEdges) {
  // The title rule as these cases pin it. A leading "quorvalent_" is stripped, a second copy too,
  // but not one in the middle. The rest splits on '_' and empty pieces are dropped. Each piece's
  // first byte is upper-cased only when it is an ASCII letter, and the rest is left as is. For
  // example, "quorvalent_a__b_Cd_9x_" gives the pieces a, b, Cd, 9x and the title "A B Cd 9x".
  const TitleCase cases[] = {
      {"prefix alone", "quorvalent_", ""},
      {"prefix removed twice", "quorvalent_quorvalent_status", "Status"},
      {"empty pieces dropped, later letters untouched", "quorvalent_a__b_Cd_9x_", "A B Cd 9x"},
      {"non-ASCII first letter unchanged", "quorvalent_\xC3\xA9" "a", "\xC3\xA9" "a"},
      {"no prefix", "other_tool", "Other Tool"},
      {"empty name", "", ""},
      {"abbreviations keep their case", "quorvalent_benchmark_judged_qa_contract", "Benchmark Judged Qa Contract"},
      {"prefix only at the start", "x_quorvalent_y", "X Quorvalent Y"},
  };
  // Each case reports its own label, so a failure names the edge it broke.
  for (const TitleCase& c : cases) EXPECT_EQ(tool_title(c.name), c.title) << c.what;
}

TEST(ToolCatalogue, NameOutsideTheCatalogueGetsTheDefaults) {
  // A name outside the catalogue gets read-only hints, its computed title, the fallback
  // description and the plain schema.
  EXPECT_EQ(
      json::to_compact(tool_descriptor("other_tool")),
      R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"Other Tool"},)"
      R"("description":"other_tool clean-room compatibility surface","inputSchema":{"type":"object"},"name":"other_tool"})");
  // Names must match exactly. With a trailing blank, quorvalent_status is unknown, so it gets the
  // plain schema rather than its closed empty one.
  EXPECT_EQ(json::to_compact(tool_input_schema("quorvalent_status ")), kPlainSchema);
  // A bare prefix still gets the fallback description built from the whole name, even though its
  // title is empty.
  EXPECT_EQ(*tool_descriptor("quorvalent_").find("description"), json::Value("quorvalent_ clean-room compatibility surface"));
}

}  // namespace
}  // namespace qv
