/*
 * Answers the log tools for one store directory. wal_payload opens the store and reports its log
 * verification. The two listing tools share open_store_log, which opens the store and reads all
 * log events; one walks the events newest first, the other picks the add and restore events and
 * orders them by seq. event_value keeps a whole serialized event, while filed_event_value keeps
 * only action, id, seq and time.
 */
#include "mcp/memory_tools/wal_tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/store/durable.h"
#include "core/store/wal.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

// Number of events returned when the arguments give no "limit".
constexpr uint64_t kDefaultLimit = 20;

json::Value event_value(const WalEvent& event) {
  auto value = to_json_value(event);
  // An event that cannot be serialized becomes null in its place, so the list still holds one
  // entry per event read.
  return value.ok() ? std::move(value).value() : json::Value(nullptr);
}

// A time beyond the JSON integer range (only in a log edited by hand) is
// shown as null, like a whole event of the recent list.
json::Value filed_event_value(const WalEvent& event) {
  json::Object out;
  out.emplace("action", event.action);
  out.emplace("record_id", event.record_id);
  out.emplace("seq", event.seq);
  out.emplace("timestamp_unix_ms", event.timestamp_unix_ms <= UINT64_MAX
                                       ? json::Value(static_cast<uint64_t>(event.timestamp_unix_ms))
                                       : json::Value(nullptr));
  return json::Value(std::move(out));
}

// The store with the events of its log; a failure of either as the text the
// listing tools answer with.
struct StoreLog {
  // Kept next to the events so that memories_filed_away_payload can count drawers and tombstones
  // from the same open store.
  LocalMemoryStore store;
  std::vector<WalEvent> events;
};

Result<StoreLog, std::string> open_store_log(const std::filesystem::path& store_dir) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto events = store->wal_events();
  if (!events) return err(durable_store_error_text(events.error()));
  return StoreLog{std::move(*store), std::move(*events)};
}

}  // namespace

json::Value wal_payload(const std::filesystem::path& store_dir) {
  auto failed = [](const DurableStoreError& error) {
    return json::Value(json::Object{{"error", durable_store_error_text(error)}, {"valid", false}});
  };
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return failed(store.error());
  auto verification = store->verify_wal();
  if (!verification) return failed(verification.error());
  json::Object result;
  result.emplace("events", verification->events);
  result.emplace("first_error", json::optional_text(verification->first_error));
  // Validity is taken from whether first_error is present, so any error text means false.
  result.emplace("valid", verification->first_error ? false : true);
  return json::Value(std::move(result));
}

Result<json::Value, std::string> wal_recent_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments) {
  const uint64_t limit = optional_usize(arguments, "limit").value_or(kDefaultLimit);
  auto log = open_store_log(store_dir);
  if (!log) return err(std::move(log).error());
  const std::vector<WalEvent>& events = log->events;
  json::Array recent;
  // Walks back from the last event and stops at limit: with 30 events and limit 20 it returns
  // events 30 down to 11, and a limit of 0 gives an empty list with count 0.
  for (auto it = events.rbegin(); it != events.rend() && recent.size() < limit; ++it) {
    recent.push_back(event_value(*it));
  }
  json::Object result;
  result.emplace("count", recent.size());
  result.emplace("events", std::move(recent));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> memories_filed_away_payload(const std::filesystem::path& store_dir,
                                                             const json::Value& arguments) {
  const uint64_t limit = optional_usize(arguments, "limit").value_or(kDefaultLimit);
  auto log = open_store_log(store_dir);
  if (!log) return err(std::move(log).error());

  std::vector<const WalEvent*> filed;
  for (const WalEvent& event : log->events) {
    // Actions are matched exactly, so any other spelling is left out of filed_count.
    if (event.action == "add" || event.action == "restore") filed.push_back(&event);
  }
  // Orders by seq instead of file order; the sort is stable, so events with equal seq keep their
  // file order.
  std::stable_sort(filed.begin(), filed.end(), [](const WalEvent* a, const WalEvent* b) { return a->seq > b->seq; });
  json::Array recent;
  for (const WalEvent* event : filed) {
    if (recent.size() >= limit) break;
    recent.push_back(filed_event_value(*event));
  }
  json::Object result;
  result.emplace("filed_count", filed.size());
  result.emplace("recent", std::move(recent));
  result.emplace("records", log->store.list().size());
  result.emplace("tombstones", log->store.list_tombstones().size());
  return json::Value(std::move(result));
}

}  // namespace qv
