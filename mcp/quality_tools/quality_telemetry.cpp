/*
 * Builds the read-only quality telemetry summary. It opens the store, verifies its write-ahead log
 * and loads the telemetry log, in that order, and the first of those steps to fail ends the call
 * with its error. From the loaded events it then derives counts by kind, latency percentiles and
 * the newest events, and it adds the retrieval quality report.
 */
#include "mcp/quality_tools/quality_telemetry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/store/durable.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/store_error_text.h"
#include "mcp/quality_tools/retrieval_quality.h"

namespace qv {

namespace {

// Returns null when there were no events; a value beyond 64 bits is an error rather than a
// truncated number.
Result<json::Value, std::string> latency_value(const std::optional<u128>& latency) {
  if (!latency) return json::Value(nullptr);
  if (*latency > UINT64_MAX) {
    return err("latency_ms does not fit in a 64-bit JSON integer: " + u128_to_string(*latency));
  }
  return json::Value(static_cast<uint64_t>(*latency));
}

uint64_t count_kind(std::span<const TelemetryEvent> events, std::string_view kind) {
  return static_cast<uint64_t>(std::count_if(events.begin(), events.end(),
                                             [&](const TelemetryEvent& event) { return event.kind == kind; }));
}

}  // namespace

// Copies the latencies and selects a single rank, so the events themselves are left untouched.
std::optional<u128> latency_percentile(std::span<const TelemetryEvent> events, uint64_t p) {
  if (events.empty()) return std::nullopt;
  const u128 n = events.size();
  // ceil(p * n / 100) in exact integers; 128 bits cannot overflow here.
  const u128 rank = (static_cast<u128>(p) * n + 99) / 100;
  // std::min keeps the position inside the array even if the rank exceeded n.
  const size_t position = rank == 0 ? 0 : static_cast<size_t>(std::min(rank, n) - 1);
  std::vector<u128> latencies;
  latencies.reserve(events.size());
  for (const TelemetryEvent& event : events) latencies.push_back(event.latency_ms);
  // Only one rank is wanted: a selection gives the same value as a full sort.
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(position), latencies.end());
  return latencies[position];
}

Result<json::Value, std::string> quality_telemetry_payload(const std::filesystem::path& store_dir,
                                                           const json::Value& arguments) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto wal = store->verify_wal();
  if (!wal) return err(durable_store_error_text(wal.error()));
  auto telemetry = load_telemetry(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());
  const std::vector<TelemetryEvent>& events = telemetry->events;

  const uint64_t recent_limit = optional_usize(arguments, "recent_limit").value_or(kDefaultRecentEventLimit);
  // Clamped to the log's size, so a large limit shows every event and a limit of 0 shows none.
  const size_t recent_count = static_cast<size_t>(std::min<uint64_t>(recent_limit, events.size()));
  json::Array recent;
  recent.reserve(recent_count);
  // The log is in ascending order of time and id: the newest are at its end.
  for (size_t i = 0; i < recent_count; ++i) {
    // Index size - 1 - i walks back from the newest event; with 5 events and a limit of 2, it
    // emits events 4 and then 3.
    auto value = to_json_value(events[events.size() - 1 - i]);
    if (!value) return err(std::move(value).error());
    recent.push_back(std::move(value).value());
  }

  auto p50 = latency_value(latency_percentile(events, 50));
  if (!p50) return p50;
  auto p95 = latency_value(latency_percentile(events, 95));
  if (!p95) return p95;

  return json::Value(json::Object{
      {"feedback_events", count_kind(events, "feedback")},
      {"latency", json::Object{{"p50_ms", std::move(p50).value()}, {"p95_ms", std::move(p95).value()}}},
      {"privacy_preserving",
       json::Object{{"hash_algorithm", "sha256"}, {"raw_content_stored", false}, {"raw_query_stored", false}}},
      {"recent_events", std::move(recent)},
      {"records", static_cast<uint64_t>(store->list().size())},
      {"retrieval", retrieval_quality_payload(arguments)},
      {"search_events", count_kind(events, "search")},
      {"telemetry_events", static_cast<uint64_t>(events.size())},
      {"tombstones", static_cast<uint64_t>(store->list_tombstones().size())},
      {"wal_events", wal->events},
      {"wal_valid", wal->valid},
  });
}

}  // namespace qv
