#pragma once
// quorvalent_quality_telemetry: one read-only summary of a store for an
// operator: records and tombstones, the write-ahead log's verdict, counts of
// the logged telemetry events by kind, latency percentiles, what the log
// keeps private, the newest events whole, and the retrieval quality report.
// It passes no verdict of its own and appends no telemetry event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/logs/telemetry_log.h"

namespace qv {

// Number of newest events shown without a usable `recent_limit`.
inline constexpr uint64_t kDefaultRecentEventLimit = 10;

// The nearest-rank p-th percentile of the events' `latency_ms`, all kinds
// together: sorted ascending, the r-th smallest with r = ceil(p * n / 100)
// (position 0 when r is 0). Nothing for no events. REQUIRES: p <= 100.
std::optional<u128> latency_percentile(std::span<const TelemetryEvent> events, uint64_t p);

// Arguments: `recent_limit` (non-negative JSON integer, default 10, no upper
// bound); the whole object is also handed to retrieval_quality_payload (its
// `k`). Result keys (byte order): feedback_events, latency {p50_ms, p95_ms}
// (null for an empty log), privacy_preserving (fixed), recent_events (newest
// first, each the twenty-key value form), records, retrieval,
// search_events, telemetry_events, tombstones, wal_events, wal_valid.
//
// Errors, the first ends the call: the store's debug form when it cannot be
// opened or its log read (a broken chain is wal_valid false, no error); the
// telemetry log's text; a time or latency that does not fit in 64 bits
// ("<field> does not fit in a 64-bit JSON integer: <n>").
//
// Side effects: opening creates a missing store directory; nothing else.
Result<json::Value, std::string> quality_telemetry_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments);

}  // namespace qv
