/*
 * Holds two process-wide registries, each a function-local static behind its own reader-writer
 * lock. The open cache maps a root path string to an entry that keeps the full stamp beside the
 * loaded state, so a lookup or removal with a different stamp for the same root misses, and the
 * next insert overwrites it. The search registry maps a root string and search fingerprint pair to
 * a shared SearchIndexCache, created empty under the exclusive lock on first request.
 * reset_process_caches empties both, zeroes the open-cache counters, and then clears the
 * write-ahead-log tails and telemetry logs.
 */
#include "core/store/process_caches.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/logs/telemetry_log.h"
#include "core/store/search.h"
#include "core/store/wal.h"

namespace qv {

namespace {

// Keeping the whole key, not just the root, lets get and remove compare every stamp field before
// trusting the entry.
struct OpenCacheEntry {
  StoreOpenCacheKey key;
  CachedStoreOpen value;
};

struct OpenCache {
  std::shared_mutex mutex;
  std::map<std::string, OpenCacheEntry> by_root;
  // Updated with relaxed atomics outside the mutex; they only count and order nothing else.
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

OpenCache& open_cache() {
  // A function-local static is initialised once, thread-safely, on first call, so no caller has to
  // set it up.
  static OpenCache cache;
  return cache;
}

struct SearchRegistry {
  std::shared_mutex mutex;
  // A store whose fingerprint changes gets a new pair and thus a separate cache; the old one stays
  // until it is removed, replaced or reset.
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<SearchIndexCache>> caches;
};

SearchRegistry& search_registry() {
  static SearchRegistry registry;
  return registry;
}

std::pair<std::string, std::uint64_t> registry_key(const DurableSearchCacheKey& key) {
  return {key.root.string(), key.search_fingerprint};
}

}  // namespace

std::optional<CachedStoreOpen> process_open_cache_get(const StoreOpenCacheKey& key) {
  OpenCache& cache = open_cache();
  std::optional<CachedStoreOpen> found;
  {
    std::shared_lock lock(cache.mutex);
    const auto it = cache.by_root.find(key.root.string());
    // Example: root /r cached under stamp A and queried with stamp B finds the slot, but the keys
    // differ, so the result is empty and a miss is counted.
    if (it != cache.by_root.end() && it->second.key == key) found = it->second.value;
  }
  (found ? cache.hits : cache.misses).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void process_open_cache_insert(const StoreOpenCacheKey& key, CachedStoreOpen value) {
  OpenCache& cache = open_cache();
  OpenCacheEntry released;  // freed after the lock is let go
  std::unique_lock lock(cache.mutex);
  // For a new root, operator[] default-constructs a slot that the exchange overwrites at once.
  auto& slot = cache.by_root[key.root.string()];
  released = std::exchange(slot, OpenCacheEntry{key, std::move(value)});
  lock.unlock();
}

void remove_process_open_cache(const StoreOpenCacheKey& key) {
  OpenCache& cache = open_cache();
  std::unique_lock lock(cache.mutex);
  const auto it = cache.by_root.find(key.root.string());
  // Erasing only on an equal stamp keeps a caller holding an older stamp from dropping a newer
  // entry another caller inserted.
  if (it != cache.by_root.end() && it->second.key == key) cache.by_root.erase(it);
}

ProcessOpenCacheStats process_open_cache_stats() {
  OpenCache& cache = open_cache();
  std::shared_lock lock(cache.mutex);
  return ProcessOpenCacheStats{cache.by_root.size(), cache.hits.load(std::memory_order_relaxed),
                               cache.misses.load(std::memory_order_relaxed)};
}

DurableSearchCacheKey DurableSearchCacheKey::from_store(const std::filesystem::path& root,
                                                        const MemoryStore& store) {
  return DurableSearchCacheKey{root, qv::search_fingerprint(store)};
}

std::shared_ptr<SearchIndexCache> process_search_cache_for(const DurableSearchCacheKey& key) {
  SearchRegistry& registry = search_registry();
  // Exclusive, because operator[] may insert; two first callers for one key therefore receive the
  // same object.
  std::unique_lock lock(registry.mutex);
  auto& cache = registry.caches[registry_key(key)];
  if (!cache) cache = std::make_shared<SearchIndexCache>();
  return cache;
}

void remove_process_search_cache(const DurableSearchCacheKey& key) {
  SearchRegistry& registry = search_registry();
  std::unique_lock lock(registry.mutex);
  registry.caches.erase(registry_key(key));
}

std::shared_ptr<SearchIndexCache> replace_process_search_cache(const DurableSearchCacheKey& key) {
  SearchRegistry& registry = search_registry();
  // Allocated before locking, so the exclusive section covers only the map assignment.
  auto fresh = std::make_shared<SearchIndexCache>();
  std::unique_lock lock(registry.mutex);
  // Handles to the previous cache keep it alive through their shared pointers; only the registry
  // forgets it.
  registry.caches[registry_key(key)] = fresh;
  return fresh;
}

void reset_process_caches() {
  {
    OpenCache& cache = open_cache();
    std::unique_lock lock(cache.mutex);
    cache.by_root.clear();
    cache.hits = 0;
    cache.misses = 0;
  }
  {
    SearchRegistry& registry = search_registry();
    std::unique_lock lock(registry.mutex);
    registry.caches.clear();
  }
  forget_wal_tails();
  forget_telemetry_logs();
}

}  // namespace qv
