/*
 * Builds the payloads of three governance tools from a store directory. The audit summary verifies
 * the hash chain of the governance audit log and reports only counts and flags. The retention
 * sweep selects tombstones by age and tenant and, when asked to apply, purges them under the store
 * lock. The status report opens the store, verifies its write-ahead log, loads the learning policy
 * and the proposals, and counts them. Each failure becomes an English error text for the handler.
 */
#include "mcp/governance_tools/governance_reports.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logs/governance_audit.h"
#include "core/store/durable.h"
#include "core/store/store_lock.h"
#include "mcp/frame.h"
#include "mcp/governance_tools/tenant_governance.h"
#include "mcp/journal_tools/proposal_document.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

// These names appear in the status payload as implemented_governance_tools, in this order.
constexpr std::string_view kGovernanceTools[] = {
    "quorvalent_propose_memory",         "quorvalent_propose_session_memories",
    "quorvalent_list_memory_proposals",  "quorvalent_review_memory_proposal",
    "quorvalent_apply_memory_proposal",  "quorvalent_memory_feedback",
    "quorvalent_learning_policy_status", "quorvalent_learning_policy_control",
    "quorvalent_tenant_export",          "quorvalent_tenant_delete",
    "quorvalent_retention_sweep",        "quorvalent_governance_status",
};

// A missing key, or any value that is not a boolean such as the string "true", reads as false.
bool bool_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  return value != nullptr && value->as_bool().value_or(false);
}

json::Array id_array(const std::vector<std::string>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

Result<json::Value, std::string> governance_audit_summary_payload(const std::filesystem::path& store_dir) {
  const GovernanceAuditLog log(store_dir / kGovernanceAuditFileName);
  auto verified = log.verify();
  if (!verified) return err(std::string(kGovernanceAuditUnavailable));
  const GovernanceAuditVerification& v = *verified;
  const bool valid = v.valid;
  // Coverage is complete when every attempted event has a recorded outcome; e.g. 3 attempted with
  // 2 succeeded and 1 failed is complete, while 3 attempted with only 2 outcomes, as an operation
  // stopped between its events would leave, is not. A broken hash chain makes both flags false
  // whatever the counts.
  const bool export_complete =
      valid && v.attempted_tenant_export_events == v.successful_tenant_export_events + v.failed_tenant_export_events;
  const bool delete_complete =
      valid && v.attempted_tenant_delete_events == v.successful_tenant_delete_events + v.failed_tenant_delete_events;

  // Only aggregate counts and boolean flags go out, and the fixed false flags and the privacy text
  // state that no raw event, id or content leaves through this payload.
  json::Object out;
  out.emplace("attempted_tenant_delete_event_count", v.attempted_tenant_delete_events);
  out.emplace("attempted_tenant_export_event_count", v.attempted_tenant_export_events);
  out.emplace("audit_event_schema", std::string(kGovernanceAuditSchema));
  out.emplace("delete_operation_outcome_coverage_complete", delete_complete);
  out.emplace("event_count", v.events);
  out.emplace("export_operation_outcome_coverage_complete", export_complete);
  out.emplace("failed_tenant_delete_event_count", v.failed_tenant_delete_events);
  out.emplace("failed_tenant_export_event_count", v.failed_tenant_export_events);
  out.emplace("hash_chain_valid", valid);
  out.emplace("memory_content_returned", false);
  out.emplace("operation_outcome_coverage_complete", export_complete && delete_complete);
  out.emplace("privacy",
              "aggregate_counts_and_hash_chain_status_only_no_raw_events_tenant_ids_record_ids_or_memory_content");
  out.emplace("raw_audit_events_returned", false);
  out.emplace("record_identifiers_returned", false);
  out.emplace("schema", "quorvalent_governance_operation_audit_summary_v1");
  out.emplace("successful_tenant_delete_event_count", v.successful_tenant_delete_events);
  out.emplace("successful_tenant_export_event_count", v.successful_tenant_export_events);
  out.emplace("tenant_delete_event_count", v.tenant_delete_events);
  out.emplace("tenant_export_event_count", v.tenant_export_events);
  out.emplace("tenant_identifiers_returned", false);
  return json::Value(std::move(out));
}

Result<json::Value, std::string> retention_sweep_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments) {
  const bool apply = bool_argument(arguments, "apply");
  const bool purge_all = bool_argument(arguments, "purge_all");
  const std::optional<uint64_t> threshold = optional_usize(arguments, "tombstone_older_than_unix_ms");
  // With purge_all set the threshold is ignored, and with neither one nothing would select a
  // tombstone, so the call is refused.
  if (!purge_all && !threshold) {
    return err(std::string("quorvalent_retention_sweep requires purge_all or tombstone_older_than_unix_ms"));
  }
  auto tenant = optional_nullable_string(arguments, "tenant_id");
  // An absent or null tenant_id leaves the sweep over every tenant.
  if (!tenant) return err(std::move(tenant).error());

  // Only a sweep that purges changes the store; it holds the lock from the
  // listing of the candidates to the last purge.
  std::optional<StoreLock> lock;
  // A dry run, with apply false, takes no lock and only reads and reports the candidates.
  if (apply) {
    auto taken = lock_store(store_dir);
    if (!taken) return err(durable_store_error_text(DurableStoreError::io(taken.error())));
    lock.emplace(std::move(*taken));
  }
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));

  // Candidate ids are copied out first, so no purge runs while list_tombstones is being walked.
  std::vector<std::string> candidates;
  for (const TombstoneRecord* tombstone : store->list_tombstones()) {
    // When a tenant is given, a tombstone whose record has no tenant id is skipped.
    if (tenant->has_text() && !(tombstone->record.tenant_id && *tombstone->record.tenant_id == tenant->text)) {
      continue;
    }
    // The threshold is inclusive, so a tombstone deleted at exactly the threshold is a candidate.
    if (purge_all || tombstone->deleted_at_unix_ms <= static_cast<u128>(*threshold)) {
      candidates.push_back(tombstone->id);
    }
  }
  std::vector<std::string> purged;
  if (apply) {
    for (const std::string& id : candidates) {
      auto done = store->purge_tombstone(id);
      // The first failed purge ends the call with its error, and tombstones purged before it stay
      // purged without being named in that error.
      if (!done) return err(durable_store_error_text(done.error()));
      purged.push_back(id);
    }
  }

  json::Object out;
  out.emplace("apply", apply);
  // In a dry run purged_count is 0 and purged_ids is empty, while candidate_ids show what an apply
  // would purge.
  out.emplace("candidate_count", static_cast<uint64_t>(candidates.size()));
  out.emplace("candidate_ids", id_array(candidates));
  out.emplace("purged_count", static_cast<uint64_t>(purged.size()));
  out.emplace("purged_ids", id_array(purged));
  return json::Value(std::move(out));
}

// This report only reads and takes no store lock.
Result<json::Value, std::string> governance_status_payload(const std::filesystem::path& store_dir) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto wal = store->verify_wal();
  // Only a verification that itself fails ends the call; its result, valid or not, is reported as
  // wal_valid together with the event count.
  if (!wal) return err(durable_store_error_text(wal.error()));
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  auto proposals = load_memory_proposals(store_dir);
  if (!proposals) return err(std::move(proposals).error());

  // These are counts per status, while total is the number of proposals loaded.
  uint64_t applied = 0, approved = 0, pending = 0, rejected = 0;
  for (const MemoryProposal& proposal : *proposals) {
    switch (proposal.status) {
      case ProposalStatus::Applied: ++applied; break;
      case ProposalStatus::Approved: ++approved; break;
      case ProposalStatus::Pending: ++pending; break;
      case ProposalStatus::Rejected: ++rejected; break;
    }
  }
  json::Array tools;
  for (std::string_view name : kGovernanceTools) tools.emplace_back(std::string(name));

  json::Object out;
  out.emplace("implemented_governance_tools", std::move(tools));
  out.emplace("learning_policy", learning_policy_payload(*policy));
  out.emplace("proposal_counts", json::Object{{"applied", applied},
                                              {"approved", approved},
                                              {"pending", pending},
                                              {"rejected", rejected},
                                              {"total", static_cast<uint64_t>(proposals->size())}});
  // Both counts come from the same opened store, so they describe one reading of it.
  out.emplace("records", static_cast<uint64_t>(store->list().size()));
  out.emplace("tombstones", static_cast<uint64_t>(store->list_tombstones().size()));
  out.emplace("wal_events", wal->events);
  out.emplace("wal_valid", wal->valid);
  return json::Value(std::move(out));
}

}  // namespace qv
