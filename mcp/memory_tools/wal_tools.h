#pragma once
// Write-ahead-log tools: verify the hash chain, list the newest events, and
// summarise the memories filed into the store. All three only read.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_wal_verify: {events, first_error, valid}; when the store cannot
// be opened or the log not read, {error: <store error text>, valid: false}.
// Never fails.
json::Value wal_payload(const std::filesystem::path& store_dir);

// quorvalent_wal_recent: the last `limit` (default 20) events of the log in
// reverse file order, each whole ({action, event_hash, previous_hash,
// record_id, seq, timestamp_unix_ms}, or null when its time has no JSON
// form). {count, events}.
Result<json::Value, std::string> wal_recent_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments);

// quorvalent_memories_filed_away: the events whose action is exactly "add"
// or "restore": their number, the first `limit` (default 20) of them by
// descending seq (stable) without their hashes, and the current numbers of
// drawers and tombstones. {filed_count, recent, records, tombstones}.
Result<json::Value, std::string> memories_filed_away_payload(const std::filesystem::path& store_dir,
                                                             const json::Value& arguments);

}  // namespace qv
