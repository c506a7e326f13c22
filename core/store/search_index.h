#pragma once
// The keys and the in-memory cache of built search engines, and the interface
// through which a search asks the durable store for persisted engines.
//
// An engine holds only the documents that one request's scope and privacy
// ceiling admit, so its key carries everything of the request that chose those
// documents: tenant, user, agent, wing, room, privacy ceiling, and also the
// workspace id and the group ids (an engine built for one workspace or group
// set must never answer another).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/contracts.h"
#include "core/retrieval/hybrid_search.h"

namespace qv {

struct SearchIndexKey {
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> wing;
  std::optional<std::string> room;
  std::optional<PrivacyClass> privacy_ceiling;
  std::optional<std::string> workspace_id;
  // Sorted in byte order, without duplicates: group matching depends only on
  // which ids are present, so requests listing the same groups share a key.
  std::vector<std::string> group_ids;

  // The key of the documents that `request` may see.
  static SearchIndexKey from_request(const SearchRequest& request);

  // SHA-256 (64 lower-case hex digits) over the labelled fields "tenant",
  // "user", "agent", "wing", "room", "privacy" (the ceiling's position "0" to
  // "4"), then "workspace" only when a workspace id is present and one
  // "group" field per group id. A key without workspace and groups therefore
  // has the same storage key as one that never had those fields; the key with
  // every field absent gives
  // 3914e4dcb46b40537c4dfbbab1d9777039e9fd616dda10728231e3bf56f5c068.
  std::string storage_key() const;

  auto operator<=>(const SearchIndexKey&) const = default;
  bool operator==(const SearchIndexKey&) const = default;
};

// Feeds one labelled optional value into `stream` (bytes later hashed with
// SHA-256): the label, 0x00, then 0x01 and the value or 0x02 alone when the
// value is absent, and finally 0xFF.
void hash_optional_field(std::string& stream, std::string_view label,
                         const std::optional<std::string_view>& value);

// Counters of one SearchIndexCache, read together by SearchIndexCache::stats.
// Times are in microseconds.
struct SearchIndexCacheStats {
  std::uint64_t entries = 0;  // keys in the cache
  std::uint64_t hits = 0;     // searches whose key was cached
  std::uint64_t misses = 0;   // searches whose key was not cached
  std::uint64_t persisted_hits = 0;    // misses answered by a persisted engine
  std::uint64_t persisted_misses = 0;  // misses without a usable persisted engine
  std::uint64_t persisted_load_micros = 0;
  std::uint64_t builds = 0;  // engines built from the records
  std::uint64_t build_micros = 0;
  std::uint64_t saves = 0;  // persisted saves attempted
  std::uint64_t save_micros = 0;
  std::uint64_t search_micros = 0;  // engine searches, hits and misses alike

  bool operator==(const SearchIndexCacheStats&) const = default;
};

// Built engines of one store directory and search fingerprint, shared by every
// handle on that store. Thread-safe: the map sits behind a reader-writer lock
// and the counters are relaxed atomics that only grow (statistics only).
class SearchIndexCache {
 public:
  using EnginePtr = std::shared_ptr<const HybridSearchEngine>;

  SearchIndexCache() = default;
  SearchIndexCache(const SearchIndexCache&) = delete;
  SearchIndexCache& operator=(const SearchIndexCache&) = delete;

  // The engine stored under `key`, or null. Counts nothing.
  EnginePtr find(const SearchIndexKey& key) const;
  // Stores `engine` under `key`, replacing what another search stored there.
  void insert(const SearchIndexKey& key, EnginePtr engine);
  // Removes every engine and hands them over (for carrying them to the cache
  // of the store's next state). Counts nothing.
  std::map<SearchIndexKey, EnginePtr> take_all();

  // Counter updates of the search road.
  void count_hit() { add(hits_, 1); }
  void count_miss() { add(misses_, 1); }
  void count_persisted_load(bool found, std::uint64_t micros);
  void count_build(std::uint64_t micros);
  void count_save(std::uint64_t micros);
  void count_search(std::uint64_t micros) { add(search_micros_, micros); }

  SearchIndexCacheStats stats() const;

 private:
  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }

  mutable std::shared_mutex mutex_;
  std::map<SearchIndexKey, EnginePtr> entries_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> persisted_hits_{0};
  std::atomic<std::uint64_t> persisted_misses_{0};
  std::atomic<std::uint64_t> persisted_load_micros_{0};
  std::atomic<std::uint64_t> builds_{0};
  std::atomic<std::uint64_t> build_micros_{0};
  std::atomic<std::uint64_t> saves_{0};
  std::atomic<std::uint64_t> save_micros_{0};
  std::atomic<std::uint64_t> search_micros_{0};
};

// Microseconds elapsed since `start_ns`, a reading of monotonic_ns().
std::uint64_t micros_since(std::uint64_t start_ns);

// Where a search finds engines saved by an earlier process and leaves the
// engines it builds. The durable store implements it over its index files.
class PersistedSearchIndexProvider {
 public:
  virtual ~PersistedSearchIndexProvider() = default;

  // The engine saved for `key` over the store's current content, or null when
  // there is none or it cannot be used. Never fails.
  virtual SearchIndexCache::EnginePtr load_persisted_search_index(
      const SearchIndexKey& key) const = 0;

  // Saves `engine` as the engine of `key`. Every failure is swallowed: it
  // shows only as a later persisted miss.
  virtual void save_persisted_search_index(const SearchIndexKey& key,
                                           const HybridSearchEngine& engine) const = 0;
};

}  // namespace qv
