/*
 * Runs tenant export and tenant delete as audited operations around the store. Each call first
 * checks the tenant id and then writes an attempted event. It then reads or changes the store and
 * ends with one of two events: a succeeded event carrying the affected counts, or a failed event
 * from fail_operation carrying the counts reached so far. append_governance_audit_event locks the
 * store for each append. Delete also takes the lock before its first event, so the tenant's
 * records cannot change between listing and deleting.
 */
#include "mcp/governance_tools/tenant_governance.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/store/store_lock.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

using Action = GovernanceAuditAction;
using Outcome = GovernanceAuditOutcome;

// An absent or non-boolean value gives the fallback, so include_tombstones defaults to true and
// purge_tombstones to false.
bool bool_argument(const json::Value& arguments, std::string_view key, bool fallback) {
  const json::Value* value = arguments.find(key);
  if (value == nullptr) return fallback;
  return value->as_bool().value_or(fallback);
}

bool of_tenant(const MemoryRecord& record, std::string_view tenant_id) {
  return record.tenant_id && *record.tenant_id == tenant_id;
}

// A tombstone with no JSON form is exported as null and still counted.
json::Value tombstone_value(const TombstoneRecord& tombstone) {
  auto value = to_json_value(tombstone);
  return value.ok() ? std::move(value).value() : json::Value(nullptr);
}

// A time beyond the uint64 range is written as null instead of being cut.
json::Value time_value(u128 unix_ms) {
  return unix_ms <= UINT64_MAX ? json::Value(static_cast<uint64_t>(unix_ms)) : json::Value(nullptr);
}

json::Array id_array(const std::vector<std::string>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

// The failed event with the given counts, then the operation's own error
// (or the audit's, when the failed event cannot be written either).
std::string fail_operation(const std::filesystem::path& store_dir, Action action, std::string error,
                           uint64_t records, uint64_t tombstones) {
  // When the failed event cannot be written, the caller gets the audit error and the operation's
  // own error is dropped.
  if (auto st = append_governance_audit_event(store_dir, action, Outcome::Failed, records, tombstones); !st) {
    return std::move(st).error();
  }
  return error;
}

}  // namespace

Status<std::string> append_governance_audit_event(const std::filesystem::path& store_dir,
                                                  GovernanceAuditAction action,
                                                  GovernanceAuditOutcome outcome,
                                                  uint64_t affected_record_count,
                                                  uint64_t affected_tombstone_count) {
  // Each event takes the lock on its own, so servers sharing the store directory append their
  // events one at a time.
  auto lock = lock_store(store_dir);
  if (!lock) return err(std::string(kGovernanceAuditUnavailable));
  const GovernanceAuditLog log(store_dir / kGovernanceAuditFileName);
  if (!log.append(action, outcome, affected_record_count, affected_tombstone_count)) {
    return err(std::string(kGovernanceAuditUnavailable));
  }
  return Unit{};
}

Result<json::Value, std::string> audited_tenant_export_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments) {
  // A missing tenant id is refused before any event, so it leaves no attempted event in the log.
  auto tenant_id = required_string(arguments, "tenant_id");
  if (!tenant_id) return err(std::move(tenant_id).error());
  // The attempted event comes before the argument checks below, so a bad privacy_ceiling is logged
  // as attempted and then failed.
  if (auto st = append_governance_audit_event(store_dir, Action::TenantExport, Outcome::Attempted, 0, 0); !st) {
    return err(std::move(st).error());
  }
  const bool include_tombstones = bool_argument(arguments, "include_tombstones", true);
  auto ceiling = privacy_ceiling_argument(arguments);
  if (!ceiling) return err(fail_operation(store_dir, Action::TenantExport, std::move(ceiling).error(), 0, 0));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) {
    return err(fail_operation(store_dir, Action::TenantExport, durable_store_error_text(store.error()), 0, 0));
  }

  json::Array records;
  for (const MemoryRecord* record : store->list()) {
    // A record whose encoding fails enters the list as null and still counts toward record_count.
    if (of_tenant(*record, *tenant_id) && privacy_admits(*ceiling, record->privacy_class)) {
      records.push_back(encoded(*record));
    }
  }
  json::Array tombstones;
  if (include_tombstones) {
    for (const TombstoneRecord* tombstone : store->list_tombstones()) {
      // The privacy ceiling filters only live records, so every tombstone of the tenant is
      // exported.
      if (of_tenant(tombstone->record, *tenant_id)) tombstones.push_back(tombstone_value(*tombstone));
    }
  }
  const uint64_t record_count = records.size();
  const uint64_t tombstone_count = tombstones.size();
  json::Object result;
  result.emplace("exported_at_unix_ms", time_value(unix_ms_now()));
  result.emplace("record_count", record_count);
  result.emplace("records", std::move(records));
  result.emplace("tenant_id", std::string(*tenant_id));
  result.emplace("tombstone_count", tombstone_count);
  result.emplace("tombstones", std::move(tombstones));
  // The result is built before the succeeded event, so if that event cannot be written the export
  // is withheld and the audit error returned.
  if (auto st = append_governance_audit_event(store_dir, Action::TenantExport, Outcome::Succeeded, record_count,
                                              tombstone_count);
      !st) {
    return err(std::move(st).error());
  }
  return json::Value(std::move(result));
}

Result<json::Value, std::string> audited_tenant_delete_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments) {
  auto tenant_id = required_string(arguments, "tenant_id");
  if (!tenant_id) return err(std::move(tenant_id).error());
  // From the attempted event to the last: another server sharing the home
  // must not change the tenant's drawers between the listing and the deletes.
  auto lock = lock_store(store_dir);
  // A lock failure is reported as the audit being unavailable, before any event is written.
  if (!lock) return err(std::string(kGovernanceAuditUnavailable));
  if (auto st = append_governance_audit_event(store_dir, Action::TenantDelete, Outcome::Attempted, 0, 0); !st) {
    return err(std::move(st).error());
  }
  const bool purge_tombstones = bool_argument(arguments, "purge_tombstones", false);
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) {
    return err(fail_operation(store_dir, Action::TenantDelete, durable_store_error_text(store.error()), 0, 0));
  }

  std::vector<std::string> tombstoned;
  std::vector<std::string> purged;
  // Reports the counts reached so far; e.g. with five live records and the third tombstone
  // failing, the failed event carries 2 records and 0 tombstones.
  auto failed = [&](const DurableStoreError& error) {
    return err(fail_operation(store_dir, Action::TenantDelete, durable_store_error_text(error), tombstoned.size(),
                              purged.size()));
  };

  // Ids are copied before any tombstone call, so the loop never walks a listing that those calls
  // change.
  std::vector<std::string> live;
  for (const MemoryRecord* record : store->list()) {
    if (of_tenant(*record, *tenant_id)) live.push_back(record->id);
  }
  for (const std::string& id : live) {
    auto done = store->tombstone(id);
    if (!done) return failed(done.error());
    tombstoned.push_back(id);
  }
  if (purge_tombstones) {
    // The tombstones are listed after the tombstoning above, so records tombstoned just now are
    // purged as well.
    std::vector<std::string> dead;
    for (const TombstoneRecord* tombstone : store->list_tombstones()) {
      if (of_tenant(tombstone->record, *tenant_id)) dead.push_back(tombstone->id);
    }
    for (const std::string& id : dead) {
      auto done = store->purge_tombstone(id);
      if (!done) return failed(done.error());
      purged.push_back(id);
    }
  }

  const uint64_t tombstoned_count = tombstoned.size();
  const uint64_t purged_count = purged.size();
  // If this event cannot be written, the deletes still stand but the caller sees only the audit
  // error.
  if (auto st = append_governance_audit_event(store_dir, Action::TenantDelete, Outcome::Succeeded, tombstoned_count,
                                              purged_count);
      !st) {
    return err(std::move(st).error());
  }
  json::Object result;
  result.emplace("purged_count", purged_count);
  result.emplace("purged_ids", id_array(purged));
  result.emplace("tenant_id", std::string(*tenant_id));
  result.emplace("tombstoned_count", tombstoned_count);
  result.emplace("tombstoned_ids", id_array(tombstoned));
  return json::Value(std::move(result));
}

}  // namespace qv
