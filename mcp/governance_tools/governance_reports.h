#pragma once
// Governance reports and the retention sweep: the aggregate summary of the
// governance audit log, the sweep that purges old tombstones, and the
// governance status of a store.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_governance_audit_summary: counts per action and outcome and the
// hash-chain state of governance.audit.jsonl; no event, tenant id, record id
// or content. A log that cannot be read or decoded fails with "governance
// operation audit unavailable" (answered with code -32603).
Result<json::Value, std::string> governance_audit_summary_payload(const std::filesystem::path& store_dir);

// quorvalent_retention_sweep: the tombstones at or before a threshold (or
// all, with purge_all), optionally of one tenant; purged only with apply.
// A tenant_id that is neither a string nor null is refused, so that a
// mistyped call never sweeps every tenant.
Result<json::Value, std::string> retention_sweep_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments);

// quorvalent_governance_status: record and tombstone counts, the write-ahead
// log state, proposal counts by status, the learning policy and the names of
// the governance tools. Writes nothing.
Result<json::Value, std::string> governance_status_payload(const std::filesystem::path& store_dir);

}  // namespace qv
