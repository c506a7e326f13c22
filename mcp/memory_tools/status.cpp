/*
 * Builds the status document for one store directory. It opens the store, then gathers the log
 * verification, the search cache counters, the drawer and tombstone counts and the acceleration
 * settings read from the environment into one object. The discovery bundle is added on both the
 * success and the failure path.
 */
#include "mcp/memory_tools/status.h"

#include <cstdint>

#include "core/host/acceleration.h"
#include "core/store/durable.h"
#include "mcp/documents/status_discovery_bundle.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

json::Value status_payload(const std::filesystem::path& store_dir) {
  json::Object out;
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) {
    out.emplace("error", durable_store_error_text(store.error()));
    insert_status_discovery_bundle(out);
    return json::Value(std::move(out));
  }

  bool wal_valid = false;
  uint64_t wal_events = 0;
  // When verification itself fails, the log is reported as not valid with zero events rather than
  // as an error.
  if (auto verification = store->verify_wal()) {
    wal_valid = verification->valid;
    wal_events = verification->events;
  }
  const SearchIndexCacheStats cache = store->search_cache_stats();
  json::Value acceleration;
  // An acceleration configuration that the environment cannot supply becomes an object holding its
  // error, and the rest of the document is still built.
  if (auto config = AccelerationConfig::from_env()) {
    acceleration = AccelerationStatus::from_config(*config).serialize();
  } else {
    acceleration = json::Object{{"error", config.error()}};
  }

  out.emplace("records", static_cast<uint64_t>(store->list().size()));
  out.emplace("tombstones", static_cast<uint64_t>(store->list_tombstones().size()));
  out.emplace("wal_valid", wal_valid);
  out.emplace("wal_events", wal_events);
  out.emplace("search_cache",
              json::Object{{"entries", cache.entries}, {"hits", cache.hits}, {"misses", cache.misses}});
  out.emplace("acceleration", std::move(acceleration));
  insert_status_discovery_bundle(out);
  return json::Value(std::move(out));
}

}  // namespace qv
