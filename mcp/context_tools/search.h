#pragma once
// quorvalent_search: one hybrid search over the drawer store, optionally
// narrowed by exact matches on the hits' metadata, re-ranked (or previewed)
// by the learning policy, logged as one telemetry event of kind "search", and
// answered with the hits and their whole content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/logs/telemetry_log.h"
#include "core/records/contracts.h"

namespace qv {

// Default number of hits of a search without a usable `limit`.
inline constexpr uint64_t kDefaultSearchLimit = 5;
// With an active metadata filter the store is asked for `limit` times this
// many hits, at most kMetadataFilterFetchCap (but never fewer than `limit`).
inline constexpr uint64_t kMetadataFilterOverFetch = 5;
inline constexpr uint64_t kMetadataFilterFetchCap = 1000;

// The telemetry event of one search-like call (search, context pack): its
// kind, times, the scope members the arguments name as texts (tenant_id,
// user_id, agent_id, wing, room), the ceiling and the query's hash. The
// caller adds the limit and the results.
TelemetryEvent search_call_event(std::string kind, u128 at_unix_ms, uint64_t latency_ms, const json::Value& arguments,
                                 std::optional<PrivacyClass> ceiling, std::string_view query);

// The number of hits to ask the store for. Without an active filter: `limit`.
// With one: min(limit * 5, 1000), raised to `limit` when that is larger.
uint64_t search_fetch_limit(uint64_t limit, bool filter_active);

// The metadata filter that takes effect: the boolean, number and string
// members of `filter`; null, array and object members are dropped.
json::Object effective_metadata_filter(const json::Object& filter);

// quorvalent_search. Arguments: `query` (string, required, untrimmed),
// `limit` (non-negative integer, default 5), `privacy_ceiling` (a class name,
// or null for none), `metadata_filter` (an object when present), and the scope
// members read by operation_scope. Result: {hits: [{content, id,
// metadata_json, reasons, room, score, wing}], learning_policy: {applied,
// enabled, mode, reranked, shadow_preview_ids}, telemetry_event_id}.
//
// Errors, in this order: "quorvalent_search requires query"; the ceiling's
// errors (privacy_ceiling_argument); "metadata_filter must be an object"; the store's error
// text; the learning policy's load error; the telemetry log's error. The log
// is read before the search runs, so an unreadable log fails the call before
// anything is written; no failure leaves an event behind.
//
// Side effects: opening creates the store directory; telemetry.json gets one
// event (digests of the query and the hits' contents, never their texts).
Result<json::Value, std::string> search_payload(const std::filesystem::path& store_dir,
                                                const json::Value& arguments);

}  // namespace qv
