/*
 * Holds the tool catalogue and the tools/call dispatch over it. kTools is a compile-time table in
 * full-profile order. Each row pairs a tool name, a payload function wrapped in one of the adapter
 * templates takes_nothing, takes_arguments, takes_store_dir or takes_store_dir_and_arguments, and
 * the JSON-RPC error code used when that handler fails. Only the governance audit summary row uses
 * kInternalError; every other row uses kToolError. find_tool indexes the rows by name once,
 * handle_tool_call resolves params.name through that index, and call_tool_row runs the row and
 * turns its outcome into the compact response text.
 */
#include "mcp/server/tool_table.h"

#include <array>
#include <unordered_map>

#include "mcp/context_tools/answer_finalize.h"
#include "mcp/context_tools/context_pack.h"
#include "mcp/context_tools/search.h"
#include "mcp/context_tools/vendor_adapter.h"
#include "mcp/documents/benchmark_documents.h"
#include "mcp/documents/daemon_documents.h"
#include "mcp/documents/import_replay_documents.h"
#include "mcp/documents/model_vendor_documents.h"
#include "mcp/documents/omni_modal_documents.h"
#include "mcp/documents/pairing_documents.h"
#include "mcp/documents/peer_rpc_contract_documents.h"
#include "mcp/documents/peer_rpc_stage_contracts.h"
#include "mcp/documents/production_documents.h"
#include "mcp/documents/secure_storage_documents.h"
#include "mcp/frame/envelopes.h"
#include "mcp/governance_tools/governance_reports.h"
#include "mcp/governance_tools/tenant_governance.h"
#include "mcp/graph_tools/kg_tools.h"
#include "mcp/graph_tools/tunnel_tools.h"
#include "mcp/graph_tools/walk_tools.h"
#include "mcp/journal_tools/diary.h"
#include "mcp/journal_tools/hook_settings.h"
#include "mcp/journal_tools/proposals.h"
#include "mcp/memory_tools/deletion.h"
#include "mcp/memory_tools/drawers.h"
#include "mcp/memory_tools/feedback.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/status.h"
#include "mcp/memory_tools/taxonomy.h"
#include "mcp/memory_tools/wal_tools.h"
#include "mcp/mesh_tools/enrollment.h"
#include "mcp/mesh_tools/key_status.h"
#include "mcp/mesh_tools/mesh_documents.h"
#include "mcp/mesh_tools/pairing.h"
#include "mcp/mesh_tools/pairing_manifest.h"
#include "mcp/peer_rpc_tools/inbox_receipts.h"
#include "mcp/peer_rpc_tools/outbox.h"
#include "mcp/peer_rpc_tools/outbox_dispatch.h"
#include "mcp/peer_rpc_tools/outbox_enqueue.h"
#include "mcp/peer_rpc_tools/preflight.h"
#include "mcp/peer_rpc_tools/preflight_verify.h"
#include "mcp/peer_rpc_tools/receipt_retention.h"
#include "mcp/peer_rpc_tools/request_envelope.h"
#include "mcp/peer_rpc_tools/request_execute.h"
#include "mcp/peer_rpc_tools/response_open.h"
#include "mcp/peer_rpc_tools/route_plan.h"
#include "mcp/peer_rpc_tools/session_finalize.h"
#include "mcp/peer_rpc_tools/session_offer.h"
#include "mcp/peer_rpc_tools/session_plan.h"
#include "mcp/peer_rpc_tools/session_response.h"
#include "mcp/peer_rpc_tools/worker.h"
#include "mcp/mesh_tools/replay_plans.h"
#include "mcp/mesh_tools/revocation.h"
#include "mcp/quality_tools/quality_gate_config.h"
#include "mcp/quality_tools/quality_telemetry.h"
#include "mcp/quality_tools/retrieval_quality.h"

namespace qv {

namespace {

// In the full profile's order.
constexpr std::array<ToolRow, kToolCount> kTools = {{
    {"quorvalent_status", takes_store_dir<status_payload>, kToolError},
    {"quorvalent_sync_status", takes_store_dir<sync_status_payload>, kToolError},
    {"quorvalent_benchmark_current_gates", takes_nothing<benchmark_current_gates_resource>, kToolError},
    {"quorvalent_benchmark_judged_qa_contract", takes_nothing<benchmark_judged_qa_contract_payload>, kToolError},
    {"quorvalent_model_vendor_adapter_contract", takes_nothing<model_vendor_adapter_contract_payload>, kToolError},
    {"quorvalent_model_vendor_context_adapter", takes_arguments<model_vendor_context_adapter_payload>, kToolError},
    {"quorvalent_memory_answer_finalize", takes_arguments<memory_answer_finalize_payload>, kToolError},
    {"quorvalent_production_readiness", takes_nothing<production_readiness_payload>, kToolError},
    {"quorvalent_enterprise_readiness_contract", takes_nothing<enterprise_readiness_contract_payload>, kToolError},
    {"quorvalent_enterprise_operations_contract", takes_nothing<enterprise_operations_contract_payload>, kToolError},
    {"quorvalent_enterprise_identity_access_contract", takes_nothing<enterprise_identity_access_contract_payload>, kToolError},
    {"quorvalent_enterprise_audit_retention_contract", takes_nothing<enterprise_audit_retention_contract_payload>, kToolError},
    {"quorvalent_governance_audit_summary", takes_store_dir<governance_audit_summary_payload>, kInternalError},
    {"quorvalent_enterprise_observability_slo_contract", takes_nothing<enterprise_observability_slo_contract_payload>, kToolError},
    {"quorvalent_enterprise_incident_change_contract", takes_nothing<enterprise_incident_change_contract_payload>, kToolError},
    {"quorvalent_production_smoke_contract", takes_nothing<production_smoke_contract_payload>, kToolError},
    {"quorvalent_omni_modal_discovery", takes_nothing<omni_modal_contract_discovery_payload>, kToolError},
    {"quorvalent_omni_modal_extraction_readiness", takes_nothing<omni_modal_extraction_readiness_payload>, kToolError},
    {"quorvalent_mesh_status", takes_store_dir<mesh_status_payload>, kToolError},
    {"quorvalent_mesh_list_devices", takes_store_dir<mesh_list_devices_payload>, kToolError},
    {"quorvalent_mesh_query_plan", takes_store_dir_and_arguments<mesh_query_plan_payload>, kToolError},
    {"quorvalent_mesh_pairing_manifest", takes_store_dir<mesh_pairing_manifest_payload>, kToolError},
    {"quorvalent_mesh_pairing_proof", takes_store_dir_and_arguments<mesh_pairing_proof_payload>, kToolError},
    {"quorvalent_mesh_pairing_token", takes_store_dir_and_arguments<mesh_pairing_token_payload>, kToolError},
    {"quorvalent_mesh_pairing_token_verify", takes_arguments<mesh_pairing_token_verify_payload>, kToolError},
    {"quorvalent_mesh_pairing_proof_token_contract", takes_nothing<mesh_pairing_proof_token_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_preflight", takes_store_dir_and_arguments<mesh_peer_rpc_preflight_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_preflight_verify", takes_store_dir_and_arguments<mesh_peer_rpc_preflight_verify_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_preflight_contract", takes_nothing<mesh_peer_rpc_preflight_contract_payload>, kToolError},
    {"quorvalent_mesh_transport_session_plan", takes_store_dir_and_arguments<mesh_transport_session_plan_payload>, kToolError},
    {"quorvalent_mesh_transport_session_offer", takes_store_dir_and_arguments<mesh_transport_session_offer_payload>, kToolError},
    {"quorvalent_mesh_transport_session_response", takes_store_dir_and_arguments<mesh_transport_session_response_payload>, kToolError},
    {"quorvalent_mesh_transport_session_finalize", takes_store_dir_and_arguments<mesh_transport_session_finalize_payload>, kToolError},
    {"quorvalent_mesh_transport_session_contract", takes_nothing<mesh_transport_session_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_envelope_contract", takes_nothing<mesh_peer_rpc_envelope_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_request_envelope_contract", takes_nothing<mesh_peer_rpc_request_envelope_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_request_execute_contract", takes_nothing<mesh_peer_rpc_request_execute_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_response_open_contract", takes_nothing<mesh_peer_rpc_response_open_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_local_execution_contract", takes_nothing<mesh_peer_rpc_local_execution_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_route_plan_contract", takes_nothing<mesh_peer_rpc_route_plan_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_handoff_contract", takes_nothing<mesh_peer_rpc_handoff_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_worker_contract", takes_nothing<mesh_peer_rpc_worker_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_receipt_retention_contract", takes_nothing<mesh_peer_rpc_receipt_retention_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_observability_contract", takes_nothing<mesh_peer_rpc_observability_contract_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_request_envelope", takes_store_dir_and_arguments<mesh_peer_rpc_request_envelope_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_request_execute", takes_store_dir_and_arguments<mesh_peer_rpc_request_execute_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_response_open", takes_store_dir_and_arguments<mesh_peer_rpc_response_open_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_route_plan", takes_store_dir_and_arguments<mesh_peer_rpc_route_plan_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_outbox_status", takes_store_dir<mesh_peer_rpc_outbox_status_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_outbox_receipts", takes_store_dir_and_arguments<mesh_peer_rpc_outbox_receipts_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_inbox_receipts", takes_store_dir_and_arguments<mesh_peer_rpc_inbox_receipts_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_receipt_retention_plan", takes_store_dir_and_arguments<mesh_peer_rpc_receipt_retention_plan_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_receipt_retention_sweep", takes_store_dir_and_arguments<mesh_peer_rpc_receipt_retention_sweep_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_worker_plan", takes_store_dir_and_arguments<mesh_peer_rpc_worker_plan_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_worker_run_once", takes_store_dir_and_arguments<mesh_peer_rpc_worker_run_once_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_daemon_loop_manifest", takes_nothing<mesh_peer_rpc_daemon_loop_manifest_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_outbox_enqueue", takes_store_dir_and_arguments<mesh_peer_rpc_outbox_enqueue_payload>, kToolError},
    {"quorvalent_mesh_peer_rpc_outbox_dispatch_once", takes_store_dir_and_arguments<mesh_peer_rpc_outbox_dispatch_once_payload>, kToolError},
    {"quorvalent_mesh_import_replay_policy", takes_nothing<mesh_import_replay_policy_resource>, kToolError},
    {"quorvalent_mesh_import_replay_decision", takes_nothing<import_replay_policy_decision_discovery_payload>, kToolError},
    {"quorvalent_mesh_remote_result_import_contract", takes_nothing<remote_result_import_engine_contract_payload>, kToolError},
    {"quorvalent_mesh_operation_replay_apply_contract", takes_nothing<encrypted_operation_replay_apply_engine_contract_payload>, kToolError},
    {"quorvalent_mesh_remote_result_import_plan", takes_store_dir_and_arguments<mesh_remote_result_import_plan_payload>, kToolError},
    {"quorvalent_mesh_operation_replay_plan", takes_store_dir_and_arguments<mesh_operation_replay_plan_payload>, kToolError},
    {"quorvalent_mesh_policy", takes_store_dir<mesh_policy_payload>, kToolError},
    {"quorvalent_mesh_secure_storage_readiness", takes_nothing<secure_storage_readiness_discovery_payload>, kToolError},
    {"quorvalent_mesh_secure_storage_backend_contract", takes_nothing<secure_storage_backend_contract_payload>, kToolError},
    {"quorvalent_mesh_secure_storage_migration_contract", takes_nothing<secure_storage_migration_contract_payload>, kToolError},
    {"quorvalent_mesh_key_status", takes_store_dir<mesh_key_status_payload>, kToolError},
    {"quorvalent_mesh_device_enroll", takes_store_dir_and_arguments<mesh_device_enroll_payload>, kToolError},
    {"quorvalent_mesh_device_revoke", takes_store_dir_and_arguments<mesh_device_revoke_payload>, kToolError},
    {"quorvalent_mesh_device_revoke_contract", takes_nothing<mesh_device_revoke_contract_payload>, kToolError},
    {"quorvalent_mesh_pairing_enrollment_contract", takes_nothing<mesh_pairing_enrollment_contract_payload>, kToolError},
    {"quorvalent_mesh_revocation_sync_contract", takes_nothing<mesh_revocation_sync_contract_payload>, kToolError},
    {"quorvalent_mesh_revocation_manifest_contract", takes_nothing<mesh_revocation_manifest_contract_payload>, kToolError},
    {"quorvalent_mesh_revocation_import_contract", takes_nothing<mesh_revocation_import_contract_payload>, kToolError},
    {"quorvalent_mesh_revocation_manifest", takes_store_dir<mesh_revocation_manifest_payload>, kToolError},
    {"quorvalent_mesh_revocation_import", takes_store_dir_and_arguments<mesh_revocation_import_payload>, kToolError},
    {"quorvalent_list_wings", takes_store_dir<list_wings_payload>, kToolError},
    {"quorvalent_list_rooms", takes_store_dir_and_arguments<list_rooms_payload>, kToolError},
    {"quorvalent_get_taxonomy", takes_store_dir<taxonomy_payload>, kToolError},
    {"quorvalent_get_aaak_spec", takes_nothing<aaak_spec_payload>, kToolError},
    {"quorvalent_kg_query", takes_store_dir_and_arguments<kg_query_payload>, kToolError},
    {"quorvalent_kg_add", takes_store_dir_and_arguments<kg_add_payload>, kToolError},
    {"quorvalent_kg_invalidate", takes_store_dir_and_arguments<kg_invalidate_payload>, kToolError},
    {"quorvalent_kg_timeline", takes_store_dir_and_arguments<kg_timeline_payload>, kToolError},
    {"quorvalent_kg_stats", takes_store_dir_and_arguments<kg_stats_payload>, kToolError},
    {"quorvalent_propose_memory", takes_store_dir_and_arguments<propose_memory_payload>, kToolError},
    {"quorvalent_propose_session_memories", takes_store_dir_and_arguments<propose_session_memories_payload>, kToolError},
    {"quorvalent_list_memory_proposals", takes_store_dir_and_arguments<list_memory_proposals_payload>, kToolError},
    {"quorvalent_review_memory_proposal", takes_store_dir_and_arguments<review_memory_proposal_payload>, kToolError},
    {"quorvalent_apply_memory_proposal", takes_store_dir_and_arguments<apply_memory_proposal_payload>, kToolError},
    {"quorvalent_memory_feedback", takes_store_dir_and_arguments<memory_feedback_payload>, kToolError},
    {"quorvalent_learning_policy_status", takes_store_dir<learning_policy_status_payload>, kToolError},
    {"quorvalent_learning_policy_control", takes_store_dir_and_arguments<learning_policy_control_payload>, kToolError},
    {"quorvalent_eval_retrieval_quality", takes_arguments<retrieval_quality_payload>, kToolError},
    {"quorvalent_quality_gate_config", takes_store_dir_and_arguments<quality_gate_config_payload>, kToolError},
    {"quorvalent_quality_telemetry", takes_store_dir_and_arguments<quality_telemetry_payload>, kToolError},
    {"quorvalent_eval_production_suite", takes_arguments<eval_production_suite_payload>, kToolError},
    {"quorvalent_governance_status", takes_store_dir<governance_status_payload>, kToolError},
    {"quorvalent_traverse", takes_store_dir_and_arguments<traverse_payload>, kToolError},
    {"quorvalent_find_tunnels", takes_store_dir_and_arguments<find_tunnels_payload>, kToolError},
    {"quorvalent_graph_stats", takes_store_dir<graph_stats_payload>, kToolError},
    {"quorvalent_create_tunnel", takes_store_dir_and_arguments<create_tunnel_payload>, kToolError},
    {"quorvalent_list_tunnels", takes_store_dir_and_arguments<list_tunnels_payload>, kToolError},
    {"quorvalent_delete_tunnel", takes_store_dir_and_arguments<delete_tunnel_payload>, kToolError},
    {"quorvalent_follow_tunnels", takes_store_dir_and_arguments<follow_tunnels_payload>, kToolError},
    {"quorvalent_search", takes_store_dir_and_arguments<search_payload>, kToolError},
    {"quorvalent_context_pack", takes_store_dir_and_arguments<context_pack_payload>, kToolError},
    {"quorvalent_check_duplicate", takes_store_dir_and_arguments<check_duplicate_payload>, kToolError},
    {"quorvalent_add_drawer", takes_store_dir_and_arguments<add_drawer_payload>, kToolError},
    {"quorvalent_delete_drawer", takes_store_dir_and_arguments<tombstone_drawer_payload>, kToolError},
    {"quorvalent_restore_drawer", takes_store_dir_and_arguments<restore_drawer_payload>, kToolError},
    {"quorvalent_list_tombstones", takes_store_dir_and_arguments<list_tombstones_payload>, kToolError},
    {"quorvalent_purge_tombstone", takes_store_dir_and_arguments<purge_tombstone_payload>, kToolError},
    {"quorvalent_tenant_export", takes_store_dir_and_arguments<audited_tenant_export_payload>, kToolError},
    {"quorvalent_tenant_delete", takes_store_dir_and_arguments<audited_tenant_delete_payload>, kToolError},
    {"quorvalent_retention_sweep", takes_store_dir_and_arguments<retention_sweep_payload>, kToolError},
    {"quorvalent_get_drawer", takes_store_dir_and_arguments<get_drawer_payload>, kToolError},
    {"quorvalent_list_drawers", takes_store_dir_and_arguments<list_drawers_payload>, kToolError},
    {"quorvalent_update_drawer", takes_store_dir_and_arguments<update_drawer_payload>, kToolError},
    {"quorvalent_diary_write", takes_store_dir_and_arguments<diary_write_payload>, kToolError},
    {"quorvalent_diary_read", takes_store_dir_and_arguments<diary_read_payload>, kToolError},
    {"quorvalent_hook_settings", takes_store_dir_and_arguments<hook_settings_payload>, kToolError},
    {"quorvalent_memories_filed_away", takes_store_dir_and_arguments<memories_filed_away_payload>, kToolError},
    {"quorvalent_reconnect", takes_store_dir<reconnect_payload>, kToolError},
    {"quorvalent_wal_recent", takes_store_dir_and_arguments<wal_recent_payload>, kToolError},
    {"quorvalent_wal_verify", takes_store_dir<wal_payload>, kToolError},
}};

}  // namespace

// Exposes kTools as a read-only span without copying. full_tool_names reads its names row by row,
// so the table's row order is the full profile's tools/list order, and reordering rows reorders
// that list.
std::span<const ToolRow> tool_table() { return kTools; }

// Maps a tool name to its row, or to nullptr when no row carries exactly that name. Matching is
// byte equality, so a different case or surrounding spaces make a name unknown. An empty name,
// which tool_name_of yields for a missing or non-string name, finds no row, since no row has an
// empty name.
const ToolRow* find_tool(std::string_view name) {
  // Built on the first call and kept for the process; the language guarantees that this first
  // construction runs once, even when several threads arrive together. Keys are views of the
  // string literals in kTools and the values point into kTools, so both stay valid for the whole
  // run.
  static const std::unordered_map<std::string_view, const ToolRow*> index = [] {
    std::unordered_map<std::string_view, const ToolRow*> out;
    // emplace leaves an existing key untouched. If two rows shared a name, the first would win,
    // and the later row could never be reached through find_tool, even though tool_table would
    // still list it.
    for (const ToolRow& row : kTools) out.emplace(row.name, &row);
    return out;
  }();
  // One hash lookup per call, whatever the table size. The full profile's exposes goes through
  // this same lookup, so gating and dispatch agree on which names exist.
  auto it = index.find(name);
  // The pointer refers to the row inside kTools itself, not to a copy, so a caller may hold it for
  // the rest of the run.
  return it == index.end() ? nullptr : it->second;
}

// Reads the tool name a tools/call request carries in params.name. It returns an empty view when
// that member is missing or is not a string; for example, {"name": 7} gives "", which find_tool
// then treats as an unknown tool.
std::string_view tool_name_of(const json::Value& params) {
  const json::Value* name = params.find("name");
  if (name == nullptr || !name->is_string()) return {};
  // The view refers to the string stored inside params, so it stays usable only while params is
  // alive and that member is not moved. handle_tool_call and handle_profiled_tool_call both finish
  // using the view before they hand params on.
  return *name->as_string();
}

// Runs one resolved row and builds the whole JSON-RPC response for it. params is taken by value so
// that its arguments member can be moved out rather than copied; the id is only read, to echo it
// in the response. The handler's outcome is either a payload value or an error text, and each
// becomes a different response shape below.
std::string call_tool_row(const ToolRow& row, const std::optional<json::Value>& id, json::Value params,
                          const std::filesystem::path& store_dir) {
  // Starts from an empty object, so a call without an arguments member reaches the handler exactly
  // as if it had passed {}. No handler receives a missing value from this path.
  json::Value arguments = json::Object{};
  // A present member is moved in as it is, whatever its JSON type. Null, an array or a string
  // arrive unchanged, and it is up to the handler to reject them. After the move, params keeps a
  // moved-from value in that member's place.
  if (json::Value* given = params.find("arguments")) arguments = std::move(*given);
  // Every row is invoked with the same pair: the store directory resolved for this message and the
  // arguments. Which of the two the payload function actually receives is fixed by the adapter
  // template chosen in that row.
  ToolOutcome outcome = row.handler(store_dir, arguments);
  // The request is not needed for the answer: released before it is built.
  arguments = json::Value();
  // arguments was already taken out, but params still holds the rest of the request, such as the
  // name member, so it is reset too. Neither caller reads its name view again once params has been
  // handed over, so nothing refers into the storage released here.
  params = json::Value();
  // A failed handler answers with its row's own error code and the handler's text as the message.
  // For example, a failing governance audit summary answers with kInternalError, while any other
  // failing row answers with kToolError. The response still carries the request id.
  if (!outcome.ok()) return json::to_compact(error_response(id, row.error_code, outcome.error()));
  // A successful payload is moved into tool_result_text, which returns the finished response text
  // itself, so no separate to_compact step is needed on this path.
  return tool_result_text(id, std::move(outcome.value()));
}

// The catalogue-level dispatcher: it applies no profile of its own and runs any catalogue tool it
// is given. handle_profiled_tool_call is the path that filters by profile before reaching it.
std::string handle_tool_call(const std::optional<json::Value>& id, json::Value params,
                             const std::filesystem::path& store_dir) {
  // The row is resolved while params is still intact, because the name view from tool_name_of
  // points into params and would not survive the move made further down.
  const ToolRow* row = find_tool(tool_name_of(params));
  // Any name no row carries, including a missing or non-string name, gets kToolError with the
  // message "unknown tool". Such names arrive here even under the core profile, because the
  // profile gate refuses only catalogue tools and lets every other name through.
  if (row == nullptr) return json::to_compact(error_response(id, kToolError, "unknown tool"));
  // params is moved on so that call_tool_row can take its arguments member without a copy. The row
  // pointer itself does not depend on params, so it stays valid after the move.
  return call_tool_row(*row, id, std::move(params), store_dir);
}

}  // namespace qv
