/*
 * Runs one quorvalent_search from arguments to response. Arguments are checked first, then the
 * store is opened under its change lock and the learning policy and telemetry log are loaded, and
 * only then does the store search. A non-empty metadata filter makes the store fetch more hits, of
 * which the first matches up to `limit` are kept, and the learning policy acts on that final list.
 * One telemetry event records the kept hits, and the response is built only after it is stored, so
 * the event's id can be returned.
 */
#include "mcp/context_tools/search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/store/durable.h"
#include "core/records/telemetry.h"
#include "core/logs/telemetry_log.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key) {
  if (auto text = optional_string(arguments, key)) return std::string(*text);
  return std::nullopt;
}

// Keeps the record's whole content. A NaN or infinite score becomes JSON null, since JSON numbers
// cannot hold such values; any finite score is passed on as a double.
json::Value hit_value(const SearchHit& hit) {
  json::Array reasons;
  reasons.reserve(hit.reasons.size());
  for (const std::string& reason : hit.reasons) reasons.emplace_back(reason);
  return json::Object{
      {"content", hit.record.content},
      {"id", hit.record.id},
      {"metadata_json", hit.record.metadata_json},
      {"reasons", std::move(reasons)},
      {"room", hit.record.room},
      {"score", std::isfinite(hit.score) ? json::Value(static_cast<double>(hit.score)) : json::Value(nullptr)},
      {"wing", hit.record.wing},
  };
}

json::Value policy_value(const LearningPolicy& policy, const LearningPolicySearchMeta& meta) {
  json::Array preview;
  preview.reserve(meta.shadow_preview_ids.size());
  for (const std::string& id : meta.shadow_preview_ids) preview.emplace_back(id);
  return json::Object{
      {"applied", meta.applied},
      {"enabled", policy.enabled},
      {"mode", policy.mode},
      {"reranked", meta.reranked},
      {"shadow_preview_ids", std::move(preview)},
  };
}

}  // namespace

// Scope members are read from the raw arguments, not from the parsed operation scope. The ceiling
// is logged by class name only when one was given, and the query only as its telemetry_hash, never
// as text.
TelemetryEvent search_call_event(std::string kind, u128 at_unix_ms, uint64_t latency_ms, const json::Value& arguments,
                                 std::optional<PrivacyClass> ceiling, std::string_view query) {
  TelemetryEvent event;
  event.kind = std::move(kind);
  event.at_unix_ms = at_unix_ms;
  event.latency_ms = latency_ms;
  event.tenant_id = string_argument(arguments, "tenant_id");
  event.user_id = string_argument(arguments, "user_id");
  event.agent_id = string_argument(arguments, "agent_id");
  event.wing = string_argument(arguments, "wing");
  event.room = string_argument(arguments, "room");
  if (ceiling) event.privacy_ceiling = std::string(as_str(*ceiling));
  event.query_hash = telemetry_hash(query);
  return event;
}

// Worked numbers: with a filter, limit 10 gives 50, and limit 300 is above 1000 / 5 = 200, so the
// cap of 1000 is used without multiplying. Limit 5000 gives max(5000, 1000) = 5000. Without a
// filter the limit passes through unchanged.
uint64_t search_fetch_limit(uint64_t limit, bool filter_active) {
  if (!filter_active) return limit;
  // limit * 5 without overflow: anything above the cap is the cap.
  const uint64_t over_fetch =
      limit > kMetadataFilterFetchCap / kMetadataFilterOverFetch ? kMetadataFilterFetchCap
                                                                 : limit * kMetadataFilterOverFetch;
  // A limit above the cap is asked for whole rather than cut to the cap, so
  // that every hit the caller asked for can still be found.
  return std::max(limit, std::min(over_fetch, kMetadataFilterFetchCap));
}

// Example: {"kind": "note", "n": 2, "x": null, "tags": ["a"]} becomes {"kind": "note", "n": 2}.
// When every member is dropped the result is empty, and search_payload then treats the call as
// unfiltered.
json::Object effective_metadata_filter(const json::Object& filter) {
  json::Object effective;
  for (const auto& [key, value] : filter) {
    if (value.is_bool() || value.is_number() || value.is_string()) effective.emplace(key, value);
  }
  return effective;
}

Result<json::Value, std::string> search_payload(const std::filesystem::path& store_dir,
                                                const json::Value& arguments) {
  // The monotonic clock measures latency and the wall clock stamps the event; both are read before
  // the argument checks, so the latency includes them.
  const uint64_t started_ns = monotonic_ns();
  const u128 at_unix_ms = unix_ms_now();

  const json::Value* query = arguments.find("query");
  if (query == nullptr || !query->is_string()) return err(std::string("quorvalent_search requires query"));
  // This limit is not clamped. It stays the caller's number for trimming and logging, while
  // request.limit may be larger.
  const uint64_t limit = optional_usize(arguments, "limit").value_or(kDefaultSearchLimit);
  auto read_ceiling = privacy_ceiling_argument(arguments);
  if (!read_ceiling) return err(std::move(read_ceiling).error());
  const std::optional<PrivacyClass> ceiling = *read_ceiling;
  json::Object filter;
  // Only a present non-object is refused; an object is always accepted, and its unusable members
  // are silently dropped.
  if (const json::Value* given = arguments.find("metadata_filter")) {
    if (!given->is_object()) return err(std::string("metadata_filter must be an object"));
    filter = effective_metadata_filter(*given->as_object());
  }
  const bool filter_active = !filter.empty();

  SearchRequest request;
  request.query = *query->as_string();
  request.scope = operation_scope(arguments);
  request.privacy_ceiling = ceiling;
  request.limit = search_fetch_limit(limit, filter_active);

  // A search rewrites the telemetry log and may write index files: locked
  // from the reads below to the last write.
  auto change = open_store_for_change(store_dir);
  if (!change) return err(durable_store_error_text(change.error()));
  // The store is reached through `change`, whose lock is held until this function returns and so
  // covers the telemetry write.
  const LocalMemoryStore* store = &change->store;
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  // The log is rewritten last; reading it now lets a broken log fail the
  // call before the search writes anything (such as index files).
  auto telemetry = open_telemetry_log(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());

  std::vector<SearchHit> hits = store->search(request);
  // Hits arrive ranked, so the loop keeps the first `limit` matches and stops once it has them.
  // Example: limit 2 with matches at ranks 3, 5 and 8 keeps ranks 3 and 5.
  if (filter_active) {
    std::vector<SearchHit> matching;
    for (SearchHit& hit : hits) {
      if (matching.size() >= limit) break;
      if (record_metadata_matches_filter(hit.record.metadata_json, filter)) matching.push_back(std::move(hit));
    }
    hits = std::move(matching);
  }
  // The policy runs after filtering, so it acts only on the hits the caller receives.
  const LearningPolicySearchMeta meta = apply_learning_policy_to_hits(*policy, hits);
  const uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  TelemetryEvent event = search_call_event("search", at_unix_ms, latency_ms, arguments, ceiling, request.query);
  // The event logs the caller's limit rather than the fetch count, and for each returned hit one
  // id, content hash, score and reason list.
  event.limit = limit;
  event.result_count = hits.size();
  for (const SearchHit& hit : hits) {
    event.result_record_ids.push_back(hit.record.id);
    event.result_record_hashes.push_back(telemetry_hash(hit.record.content));
    event.result_scores.push_back(hit.score);
    event.result_reasons.push_back(hit.reasons);
  }
  // A failed append fails the whole call, and no hits are returned even though the search ran.
  auto stored = append_telemetry_event(store_dir, *telemetry, std::move(event));
  if (!stored) return err(std::move(stored).error());

  json::Array hit_values;
  hit_values.reserve(hits.size());
  for (const SearchHit& hit : hits) hit_values.push_back(hit_value(hit));
  return json::Value(json::Object{
      {"hits", std::move(hit_values)},
      {"learning_policy", policy_value(*policy, meta)},
      {"telemetry_event_id", stored->id},
  });
}

}  // namespace qv
