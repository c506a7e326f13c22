#pragma once
// Audited tenant operations: exporting and deleting everything one tenant
// owns in the store. Each writes an attempted event to the governance audit
// log (governance.audit.jsonl in the store directory) before it touches the
// store and a succeeded or failed event after; an operation whose event
// cannot be written is refused or reported as failed. The tenant id is never
// written to the log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/logs/governance_audit.h"

namespace qv {

inline constexpr std::string_view kGovernanceAuditFileName = "governance.audit.jsonl";
inline constexpr std::string_view kGovernanceAuditUnavailable = "governance operation audit unavailable";

// Appends one event to the store's governance audit log under the store
// lock. Every failure, whatever its cause, is "governance operation audit
// unavailable".
Status<std::string> append_governance_audit_event(const std::filesystem::path& store_dir,
                                                  GovernanceAuditAction action,
                                                  GovernanceAuditOutcome outcome,
                                                  uint64_t affected_record_count,
                                                  uint64_t affected_tombstone_count);

// quorvalent_tenant_export: the tenant's live records (under an optional
// privacy ceiling) and, unless include_tombstones is false, its tombstones.
Result<json::Value, std::string> audited_tenant_export_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments);

// quorvalent_tenant_delete: tombstones every live record of the tenant and,
// with purge_tombstones, purges every tombstone of the tenant. Holds the
// store lock for the whole call. Nothing is rolled back: the events report
// what was actually tombstoned and purged, also when the call fails midway.
Result<json::Value, std::string> audited_tenant_delete_payload(const std::filesystem::path& store_dir,
                                                               const json::Value& arguments);

}  // namespace qv
