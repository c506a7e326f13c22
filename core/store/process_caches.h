#pragma once
// The two process-wide caches of the durable store, each behind its own
// reader-writer lock:
//   - the open cache: per store root, the stamp of its records.json and the
//     shared store and tombstones loaded from that file. It keeps at most one
//     entry per root, so a rewritten file releases the state of the old one.
//   - the search cache registry: one shared SearchIndexCache per store root
//     and search fingerprint.
// Values handed out are shared and never changed in place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/store/search_index.h"
#include "core/store/store.h"
#include "core/store/store_snapshot.h"

namespace qv {

struct CachedStoreOpen {
  std::shared_ptr<const MemoryStore> memory_store;
  std::shared_ptr<const TombstoneMap> tombstones;
};

// The state cached under a stamp equal to `key` in all four fields, or none.
// Counts a hit or a miss.
std::optional<CachedStoreOpen> process_open_cache_get(const StoreOpenCacheKey& key);

// Caches `value` as the state of `key`, releasing whatever the cache held for
// the same root.
void process_open_cache_insert(const StoreOpenCacheKey& key, CachedStoreOpen value);

// Drops the entry of `key.root` if it is cached under a stamp equal to `key`.
void remove_process_open_cache(const StoreOpenCacheKey& key);

struct ProcessOpenCacheStats {
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  bool operator==(const ProcessOpenCacheStats&) const = default;
};
ProcessOpenCacheStats process_open_cache_stats();

struct DurableSearchCacheKey {
  std::filesystem::path root;
  std::uint64_t search_fingerprint = 0;

  // `root` and the search fingerprint of `store`.
  static DurableSearchCacheKey from_store(const std::filesystem::path& root,
                                          const MemoryStore& store);

  bool operator==(const DurableSearchCacheKey&) const = default;
};

// The shared engine cache of `key`, created empty on first use.
std::shared_ptr<SearchIndexCache> process_search_cache_for(const DurableSearchCacheKey& key);

// Forgets the engine cache of `key`; handles holding it keep using it.
void remove_process_search_cache(const DurableSearchCacheKey& key);

// Puts a new empty engine cache in place of the one of `key` and returns it,
// for when the documents a scope admits changed without a change of the
// fingerprint (record metadata decides workspace and group visibility).
std::shared_ptr<SearchIndexCache> replace_process_search_cache(const DurableSearchCacheKey& key);

// Forgets everything the process keeps between calls: both caches, the
// remembered write-ahead-log tails and the kept telemetry logs, as a fresh
// process starts. For tests and
// benchmarks.
void reset_process_caches();

}  // namespace qv
