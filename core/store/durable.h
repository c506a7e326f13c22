#pragma once
// LocalMemoryStore: the handle through which every tool reads and changes
// the drawers of one store directory. Open one per call and drop it when the
// call returns; only what it wrote to disk and left in the process caches
// (core/process_caches.h) outlives it.
//
// Files in the store directory (0700; every file 0600):
//   records.json, records.bin   the snapshot (core/store_snapshot.h)
//   records.bin.sha256          the digest that vouches for records.bin
//   audit.wal.jsonl             one event per change (core/wal.h)
//   search-indexes/             one file per built engine, named
//                               v1-<fingerprint, 16 hex>-<storage key>.bin
//   store.lock                  the store lock (core/store/store_lock.h)
// Each file written whole passes through `<name>.tmp` (base/files.h).
//
// Several processes may share one store directory. Every mutation holds the
// store lock (core/store/store_lock.h) from its first read to its last write
// and, when another process rewrote records.json since this handle read it,
// first takes the state from the file. A call that reads something else
// before it changes the store (the telemetry log, the learning policy, a side
// document) begins with open_store_for_change below and keeps what it returns
// until its last write: that is the one way into a change of a store.
//
// Every mutation persists before it returns. In order: the lock is taken and
// a stale state reloaded; the change is made in memory (its error returned
// at once); the log is read, so that a log that
// cannot be appended to fails the call before anything is written; the search
// indexes are refreshed; records.json, records.bin and its digest are written; the open
// cache is pointed at the new state; one event is appended to the log.
//
// The store and the tombstones are shared with the open cache and with other
// handles on the same unchanged files; a mutation copies them first when
// another handle holds them (copy on write). The open cache's own hold is
// let go first, since the change replaces its entry anyway; the store keeps
// the file forms of its unchanged records, so a rewrite encodes only the
// changed one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/store/durable_error.h"
#include "core/store/process_caches.h"
#include "core/store/search_index.h"
#include "core/store/store.h"
#include "core/store/store_lock.h"
#include "core/store/store_snapshot.h"
#include "core/store/wal.h"

namespace qv {

inline constexpr std::string_view kWalFileName = "audit.wal.jsonl";
inline constexpr std::string_view kSearchIndexesDirName = "search-indexes";
inline constexpr std::uint32_t kSearchIndexFileVersion = 1;

class LocalMemoryStore final : public PersistedSearchIndexProvider {
 public:
  // Creates the directory with its missing ancestors (0700), makes the path
  // canonical when it can, and takes the state of its records.json: from the
  // open cache while the file is unchanged, else from the snapshot files. A
  // missing records.json gives an empty store outside the open cache.
  // Errors: Io (the directory cannot be created, or records.json exists but
  // its metadata cannot be read); the errors of load_store_snapshot.
  static Result<LocalMemoryStore, DurableStoreError> open(const std::filesystem::path& root);

  // ---- Mutations. Each persists and logs its change before it returns. ----
  // Errors of the in-memory change come back as Store (or
  // TombstoneNotFound); Wal when the log cannot be read before writing (then
  // nothing is written) or appended after; Io when records.json cannot be
  // written or its metadata read afterwards.

  Result<MemoryRecord, DurableStoreError> add(NewMemoryRecord record);
  Result<MemoryRecord, DurableStoreError> update(std::string_view id, UpdateMemoryRecord change);
  Result<MemoryRecord, DurableStoreError> record_feedback(std::string_view id,
                                                          MemoryFeedbackEvent event,
                                                          u128 at_unix_ms);
  // Moves the live record into a tombstone stamped with the wall clock,
  // replacing a tombstone of the same id.
  Result<TombstoneRecord, DurableStoreError> tombstone(std::string_view id);
  // Puts the record back exactly as it was deleted. A live record of the same
  // content and tenant makes it fail with Store(DuplicateContent).
  Result<MemoryRecord, DurableStoreError> restore_tombstone(std::string_view id);
  Result<TombstoneRecord, DurableStoreError> purge_tombstone(std::string_view id);

  // Scoped twins: a record (or tombstoned record) outside `scope` behaves
  // exactly as a missing one, error text included. Privacy plays no part.
  Result<MemoryRecord, DurableStoreError> update_scoped(std::string_view id,
                                                        UpdateMemoryRecord change,
                                                        const Scope& scope);
  Result<MemoryRecord, DurableStoreError> record_feedback_scoped(std::string_view id,
                                                                 MemoryFeedbackEvent event,
                                                                 u128 at_unix_ms,
                                                                 const Scope& scope);
  Result<TombstoneRecord, DurableStoreError> tombstone_scoped(std::string_view id,
                                                              const Scope& scope);
  Result<MemoryRecord, DurableStoreError> restore_tombstone_scoped(std::string_view id,
                                                                   const Scope& scope);
  Result<TombstoneRecord, DurableStoreError> purge_tombstone_scoped(std::string_view id,
                                                                    const Scope& scope);

  // ---- Reads: no file, no failure. Pointers live until the next mutation
  // through this handle; copy what you keep. ----

  const MemoryRecord* get(std::string_view id) const;
  const MemoryRecord* get_scoped(std::string_view id, const Scope& scope) const;
  // Ascending byte order of id.
  std::vector<const MemoryRecord*> list() const;
  std::vector<const MemoryRecord*> list_scoped(const Scope& scope) const;
  std::vector<const TombstoneRecord*> list_tombstones() const;
  std::vector<const TombstoneRecord*> list_tombstones_scoped(const Scope& scope) const;
  SearchIndexCacheStats search_cache_stats() const;

  // Ranked hits for `request` through the engine cache of this store and its
  // persisted indexes. Never fails.
  std::vector<SearchHit> search(const SearchRequest& request) const;

  // The log's verification or its events in file order; errors as Wal.
  Result<WalVerification, DurableStoreError> verify_wal() const;
  Result<std::vector<WalEvent>, DurableStoreError> wal_events() const;

  // ---- Persisted search indexes (the search calls these). ----

  // The index file of `key` for the current fingerprint.
  std::filesystem::path search_index_path(const SearchIndexKey& key) const;
  // The engine of the file, only when its version is 1 and its fingerprint
  // and storage key are the current ones; otherwise null.
  SearchIndexCache::EnginePtr load_persisted_search_index(const SearchIndexKey& key) const override;
  // Writes the file when the store lock can be had at once and the handle's
  // state is still the one on disk; every failure is swallowed.
  void save_persisted_search_index(const SearchIndexKey& key,
                                   const HybridSearchEngine& engine) const override;

  // ---- State. ----

  const std::filesystem::path& root() const { return root_; }
  const WriteAheadLog& wal() const { return wal_; }
  const MemoryStore& memory_store() const { return *memory_store_; }
  const std::shared_ptr<const MemoryStore>& shared_memory_store() const { return memory_store_; }
  const TombstoneMap& tombstones() const { return *tombstones_; }
  const std::optional<StoreOpenCacheKey>& open_cache_key() const { return open_cache_key_; }
  const DurableSearchCacheKey& search_cache_key() const { return search_cache_key_; }

  // Writes records.json and records.bin from the handle's state.
  // REQUIRES: the store lock is held.
  Status<DurableStoreError> persist() const;

  // Takes the store lock for one change (re-entrant for this thread) and,
  // when records.json is no longer the file this handle read, takes the
  // state of the file in place. Errors: Io naming the store when the lock
  // stays taken by another process; those of open.
  Result<StoreLock, DurableStoreError> lock_for_change();

 private:
  LocalMemoryStore() = default;

  // Takes the state of records.json as it is now, unless the handle already
  // holds exactly that file's state.
  Status<DurableStoreError> load_current_state();
  // True when records.json is still the file whose state the handle holds.
  bool state_is_current() const;

  void release_open_cache_hold();
  MemoryStore& own_memory_store();
  TombstoneMap& own_tombstones();

  // Reads what the log append will chain to; its error as Wal.
  Result<WalTail, DurableStoreError> read_wal_tail() const;
  // After one record changed from `before` to `after` (null: absent), in a
  // way that may change what searches see: moves to a fresh engine cache of
  // the new fingerprint, carrying into it every engine of the old cache that
  // can take the change (core/store/search.h), and removes the index files.
  // Nothing happens when neither the fingerprint nor the metadata changed.
  void refresh_search_indexes(const MemoryRecord* before, const MemoryRecord* after,
                              bool metadata_changed);
  // Points the open cache at the handle's state under the stamp of the new
  // records.json. Errors: Io.
  Status<DurableStoreError> refresh_open_cache();
  // The error of an in-memory change that was refused (nothing changed).
  DurableStoreError refused(DurableStoreError error);
  // persist, refresh_open_cache, and the log append after `tail`.
  Status<DurableStoreError> finish_mutation(std::string_view action, std::string_view record_id,
                                            const WalTail& tail);

  std::filesystem::path root_;
  WriteAheadLog wal_{std::filesystem::path()};
  std::shared_ptr<const MemoryStore> memory_store_;
  std::shared_ptr<const TombstoneMap> tombstones_;
  std::shared_ptr<SearchIndexCache> search_cache_;
  DurableSearchCacheKey search_cache_key_;
  std::optional<StoreOpenCacheKey> open_cache_key_;
  // True from an in-memory change until the files hold it: a mutation that
  // failed in between leaves a state the files do not have, which the next
  // change must not build on.
  bool diverged_ = false;
};

// A store handle opened under the store lock, for a call that changes files
// of the store. The lock is released when the object goes (after the handle).
struct LockedStore {
  StoreLock lock;
  LocalMemoryStore store;
};

// Takes the lock of the store directory `root` (waiting a bounded time),
// then opens the store as it is on disk now. Every call that rewrites or
// appends to a file of a store takes this first, before it reads what it
// will change, and keeps it until its last write. Errors: Io naming the store
// when another process keeps it locked; those of LocalMemoryStore::open.
Result<LockedStore, DurableStoreError> open_store_for_change(const std::filesystem::path& root);

// True when the store directory `root` does not exist (anything else, an
// error included, is false). Such a store holds no drawer and no tombstone:
// a call refused for an unknown id answers so without opening it, since
// opening creates the directory and a refused call creates nothing.
bool store_directory_absent(const std::filesystem::path& root);

}  // namespace qv
