/*
 * Keeps the records and tombstones in copy-on-write state held through shared pointers. That state
 * is shared with a process-wide open cache keyed by the records file's metadata, and with a search
 * cache keyed by the searchable content. Each change takes the directory lock and reloads if the
 * file no longer matches what the handle holds. It then copies the state if anyone else shares it,
 * applies the change, carries cached search engines across it, writes the snapshot, registers the
 * new state in the open cache, and appends a log event last. diverged_ marks memory that is ahead
 * of the files. Reads use the held state without locking.
 */
#include "core/store/durable.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/binary.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/files.h"
#include "core/retrieval/engine_snapshot.h"
#include "core/store/search.h"

namespace qv {

namespace {

std::filesystem::path canonical_or_given(const std::filesystem::path& root) {
  std::error_code ec;
  // canonical needs the path to exist and resolve. On any error the given path is kept, so opening
  // does not fail on that step.
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  return ec ? root : canonical;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening.

Result<LocalMemoryStore, DurableStoreError> LocalMemoryStore::open(
    const std::filesystem::path& root) {
  // The directories are created first, so the canonical form below normally resolves.
  if (auto st = create_private_directories(root); !st) {
    return err(DurableStoreError::io(st.error()));
  }
  LocalMemoryStore store;
  store.root_ = canonical_or_given(root);
  store.wal_ = WriteAheadLog(store.root_ / kWalFileName);
  // A fresh handle holds no state, so neither early return in load_current_state applies and the
  // state comes from the cache or from disk.
  if (auto st = store.load_current_state(); !st) return err(std::move(st).error());
  return store;
}

Status<DurableStoreError> LocalMemoryStore::load_current_state() {
  const std::filesystem::path records_json = root_ / kRecordsJsonName;
  auto metadata = file_metadata(records_json);
  if (!metadata && !is_not_found(metadata.error())) {
    // Anything but "not there" may hide a store full of drawers; taking it
    // for an empty store would let the next write replace them all.
    return err(DurableStoreError::io(metadata.error()));
  }
  if (!metadata) {
    // Nothing of ours removes the file, so its absence is no news of another
    // writer: a handle keeps its state and the next change recreates it.
    if (memory_store_ && !diverged_) return Unit{};
    memory_store_ = std::make_shared<MemoryStore>();
    tombstones_ = std::make_shared<TombstoneMap>();
    open_cache_key_.reset();
  } else {
    const StoreOpenCacheKey key = StoreOpenCacheKey::from_metadata(root_, *metadata);
    // The same metadata key and no unsaved change mean the held state already matches the file, so
    // nothing is read.
    if (memory_store_ && !diverged_ && open_cache_key_ == key) return Unit{};
    if (auto cached = process_open_cache_get(key)) {
      memory_store_ = std::move(cached->memory_store);
      tombstones_ = std::move(cached->tombstones);
    } else {
      // The file is parsed only on a cache miss. The result is then offered to the cache so that
      // other handles in the process share it.
      auto loaded = load_store_snapshot(root_, records_json, key);
      if (!loaded) return err(std::move(loaded).error());
      memory_store_ = std::move(loaded->memory_store);
      tombstones_ = std::move(loaded->tombstones);
      process_open_cache_insert(key, CachedStoreOpen{memory_store_, tombstones_});
    }
    open_cache_key_ = key;
  }
  diverged_ = false;
  // The search cache is chosen by the content just settled on, so a handle that reloaded stops
  // using engines built for its old state.
  search_cache_key_ = DurableSearchCacheKey::from_store(root_, *memory_store_);
  search_cache_ = process_search_cache_for(search_cache_key_);
  return Unit{};
}

bool LocalMemoryStore::state_is_current() const {
  auto metadata = file_metadata(root_ / kRecordsJsonName);
  // Example: a handle that never saw the file (no key) and still finds none is current. One that
  // read the file and now finds it gone is not, and neither is one that hits any other metadata
  // error.
  if (!metadata) return is_not_found(metadata.error()) && !open_cache_key_;
  return open_cache_key_ == StoreOpenCacheKey::from_metadata(root_, *metadata);
}

Result<StoreLock, DurableStoreError> LocalMemoryStore::lock_for_change() {
  auto lock = lock_store(root_);
  if (!lock) return err(DurableStoreError::io(lock.error()));
  // Reloading under the lock applies the change to the latest state, which another process may
  // have written.
  if (auto st = load_current_state(); !st) return err(std::move(st).error());
  // The caller holds the lock for as long as it keeps this value, which in each change is until
  // the method returns.
  return std::move(*lock);
}

bool store_directory_absent(const std::filesystem::path& root) { return is_absent(root); }

Result<LockedStore, DurableStoreError> open_store_for_change(const std::filesystem::path& root) {
  // Locked before the open, so the state opened is the one changed.
  auto lock = lock_store(root);
  if (!lock) return err(DurableStoreError::io(lock.error()));
  auto store = LocalMemoryStore::open(root);
  if (!store) return err(std::move(store).error());
  return LockedStore{std::move(*lock), std::move(*store)};
}

// ---------------------------------------------------------------------------
// Mutations.

void LocalMemoryStore::release_open_cache_hold() {
  // The open cache's hold would force a copy of the whole state for a change
  // that replaces that entry anyway; other holders still force one.
  if (open_cache_key_ && (memory_store_.use_count() != 1 || tombstones_.use_count() != 1)) {
    // Removing the entry drops the cache's hold, so the copy check that follows may find this
    // handle the only holder. refused or refresh_open_cache registers the state again.
    remove_process_open_cache(*open_cache_key_);
  }
}

MemoryStore& LocalMemoryStore::own_memory_store() {
  // Sole holder: nobody else can see the change. Otherwise copy first. The
  // instance was created non-const, so writing through it is sound.
  release_open_cache_hold();
  // Copy-on-write: other holders, such as another handle or the cache, keep seeing the old state
  // unchanged.
  if (memory_store_.use_count() != 1) {
    memory_store_ = std::make_shared<MemoryStore>(*memory_store_);
  }
  return const_cast<MemoryStore&>(*memory_store_);
}

TombstoneMap& LocalMemoryStore::own_tombstones() {
  release_open_cache_hold();
  if (tombstones_.use_count() != 1) {
    tombstones_ = std::make_shared<TombstoneMap>(*tombstones_);
  }
  return const_cast<TombstoneMap&>(*tombstones_);
}

Result<WalTail, DurableStoreError> LocalMemoryStore::read_wal_tail() const {
  auto tail = wal_.read_tail();
  if (!tail) return err(DurableStoreError::wal(tail.error()));
  return std::move(*tail);
}

Status<DurableStoreError> LocalMemoryStore::finish_mutation(std::string_view action,
                                                            std::string_view record_id,
                                                            const WalTail& tail) {
  // The snapshot is written before the open cache gets the key taken from the new metadata. If
  // either step fails, diverged_ stays set, so the next load_current_state rereads the files
  // rather than keeping the unsaved change.
  if (auto st = persist(); !st) return st;
  if (auto st = refresh_open_cache(); !st) return st;
  // The files hold the handle's state now, whatever the log append gives.
  diverged_ = false;
  // An event is appended only once its snapshot and open cache update have succeeded.
  if (auto event = wal_.append_after(tail, action, record_id); !event) {
    return err(DurableStoreError::wal(event.error()));
  }
  return Unit{};
}

DurableStoreError LocalMemoryStore::refused(DurableStoreError error) {
  // Nothing changed: the open cache gets back the hold it let go.
  if (open_cache_key_) process_open_cache_insert(*open_cache_key_, CachedStoreOpen{memory_store_, tombstones_});
  return error;
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::add(NewMemoryRecord record) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  // Every refused change goes through refused, which gives back the open cache hold that
  // own_memory_store released.
  auto added = own_memory_store().add(std::move(record));
  if (!added) return err(refused(DurableStoreError::from_store(std::move(added).error())));
  // From here the held state is ahead of the files until finish_mutation succeeds.
  diverged_ = true;
  // The log tail is read before any file is written. If it cannot be read, the change stops with
  // diverged_ still set, and the next reload under the lock discards it.
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  // The record is read back from the store, so the search engines see it exactly as stored.
  refresh_search_indexes(nullptr, memory_store_->get(added->id), false);
  if (auto st = finish_mutation("add", added->id, *tail); !st) return err(std::move(st).error());
  return std::move(*added);
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::update(std::string_view id,
                                                                 UpdateMemoryRecord change) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  // A copy: the store may be changed in place.
  std::optional<MemoryRecord> before;
  if (const MemoryRecord* found = memory_store_->get(id)) before = *found;
  auto updated = own_memory_store().update(id, std::move(change));
  if (!updated) return err(refused(DurableStoreError::from_store(std::move(updated).error())));
  diverged_ = true;
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  // metadata_changed is forced when there was no earlier version or its metadata differs.
  // Otherwise refresh_search_indexes returns early whenever the content key is unchanged.
  refresh_search_indexes(before ? &*before : nullptr, &*updated,
                         !before || before->metadata_json != updated->metadata_json);
  if (auto st = finish_mutation("update", id, *tail); !st) return err(std::move(st).error());
  return std::move(*updated);
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::record_feedback(std::string_view id,
                                                                          MemoryFeedbackEvent event,
                                                                          u128 at_unix_ms) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  auto changed = own_memory_store().record_feedback(id, event, at_unix_ms);
  if (!changed) return err(refused(DurableStoreError::from_store(std::move(changed).error())));
  diverged_ = true;
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  // This change calls no refresh_search_indexes, so the search cache and its key are left as they
  // were.
  if (auto st = finish_mutation("feedback", id, *tail); !st) return err(std::move(st).error());
  return std::move(*changed);
}

Result<TombstoneRecord, DurableStoreError> LocalMemoryStore::tombstone(std::string_view id) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  auto removed = own_memory_store().remove(id);
  if (!removed) return err(refused(DurableStoreError::from_store(std::move(removed).error())));
  diverged_ = true;
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  refresh_search_indexes(&*removed, nullptr, false);
  // insert_or_assign lets a second tombstone of the same id replace the first.
  TombstoneRecord tombstone{std::string(id), unix_ms_now(), std::move(*removed)};
  own_tombstones().insert_or_assign(tombstone.id, tombstone);
  if (auto st = finish_mutation("tombstone", id, *tail); !st) return err(std::move(st).error());
  return tombstone;
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::restore_tombstone(std::string_view id) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  // The lookup is made in the shared map first. A missing id then costs no copy and releases no
  // open cache hold that would need restoring.
  const auto found = tombstones_->find(id);
  if (found == tombstones_->end()) return err(DurableStoreError::tombstone_not_found(std::string(id)));
  MemoryRecord restored = found->second.record;
  auto put = own_memory_store().restore(restored);
  if (!put) return err(refused(DurableStoreError::from_store(std::move(put).error())));
  diverged_ = true;
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  // The tombstone is erased only after the log tail has been read, and its record has already been
  // put back into the store.
  own_tombstones().erase(std::string(id));
  refresh_search_indexes(nullptr, &restored, false);
  if (auto st = finish_mutation("restore", id, *tail); !st) return err(std::move(st).error());
  return restored;
}

Result<TombstoneRecord, DurableStoreError> LocalMemoryStore::purge_tombstone(std::string_view id) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  // As in restore_tombstone, an unknown id is rejected before own_tombstones can release the cache
  // hold or copy the map.
  if (tombstones_->find(id) == tombstones_->end()) {
    return err(DurableStoreError::tombstone_not_found(std::string(id)));
  }
  TombstoneMap& tombstones = own_tombstones();
  // The lookup is repeated because own_tombstones may have replaced the map with a copy, so an
  // iterator from the shared map could no longer be used.
  const auto it = tombstones.find(id);
  TombstoneRecord purged = std::move(it->second);
  tombstones.erase(it);
  diverged_ = true;
  auto tail = read_wal_tail();
  if (!tail) return err(std::move(tail).error());
  if (auto st = finish_mutation("purge", id, *tail); !st) return err(std::move(st).error());
  return purged;
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::update_scoped(std::string_view id,
                                                                        UpdateMemoryRecord change,
                                                                        const Scope& scope) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  // A record outside the scope gets the same not-found error as an absent one. Otherwise the
  // unscoped change runs.
  if (get_scoped(id, scope) == nullptr) {
    return err(DurableStoreError::from_store(StoreError::not_found(std::string(id))));
  }
  return update(id, std::move(change));
}

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::record_feedback_scoped(
    std::string_view id, MemoryFeedbackEvent event, u128 at_unix_ms, const Scope& scope) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  if (get_scoped(id, scope) == nullptr) {
    return err(DurableStoreError::from_store(StoreError::not_found(std::string(id))));
  }
  return record_feedback(id, event, at_unix_ms);
}

Result<TombstoneRecord, DurableStoreError> LocalMemoryStore::tombstone_scoped(std::string_view id,
                                                                              const Scope& scope) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  if (get_scoped(id, scope) == nullptr) {
    return err(DurableStoreError::from_store(StoreError::not_found(std::string(id))));
  }
  return tombstone(id);
}

namespace {

bool scoped_tombstone_exists(const TombstoneMap& tombstones, std::string_view id,
                             const Scope& scope) {
  const auto it = tombstones.find(id);
  // The scope is tested against the record kept inside the tombstone.
  return it != tombstones.end() && scope.matches_record(it->second.record);
}

}  // namespace

Result<MemoryRecord, DurableStoreError> LocalMemoryStore::restore_tombstone_scoped(
    std::string_view id, const Scope& scope) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  if (!scoped_tombstone_exists(*tombstones_, id, scope)) {
    return err(DurableStoreError::tombstone_not_found(std::string(id)));
  }
  return restore_tombstone(id);
}

Result<TombstoneRecord, DurableStoreError> LocalMemoryStore::purge_tombstone_scoped(
    std::string_view id, const Scope& scope) {
  auto lock = lock_for_change();
  if (!lock) return err(std::move(lock).error());
  if (!scoped_tombstone_exists(*tombstones_, id, scope)) {
    return err(DurableStoreError::tombstone_not_found(std::string(id)));
  }
  return purge_tombstone(id);
}

// ---------------------------------------------------------------------------
// Persistence and caches.

Status<DurableStoreError> LocalMemoryStore::persist() const {
  return persist_store_snapshot(root_, *memory_store_, *tombstones_);
}

Status<DurableStoreError> LocalMemoryStore::refresh_open_cache() {
  const std::filesystem::path records_json = root_ / kRecordsJsonName;
  auto metadata = file_metadata(records_json);
  if (!metadata) {
    if (!is_not_found(metadata.error())) return err(DurableStoreError::io(metadata.error()));
    // Example: when no records file is found after a write, the old cache entry is removed and the
    // handle keeps no key. That is the state state_is_current treats as current for an absent
    // file.
    if (open_cache_key_) remove_process_open_cache(*open_cache_key_);
    open_cache_key_.reset();
    return Unit{};
  }
  const StoreOpenCacheKey key = StoreOpenCacheKey::from_metadata(root_, *metadata);
  // The old key describes the file before the write. Its entry is dropped, and the new state is
  // registered under the key read now.
  if (open_cache_key_ && *open_cache_key_ != key) remove_process_open_cache(*open_cache_key_);
  open_cache_key_ = key;
  process_open_cache_insert(key, CachedStoreOpen{memory_store_, tombstones_});
  return Unit{};
}

void LocalMemoryStore::refresh_search_indexes(const MemoryRecord* before, const MemoryRecord* after,
                                              bool metadata_changed) {
  const DurableSearchCacheKey key = DurableSearchCacheKey::from_store(root_, *memory_store_);
  // Same searchable content and metadata: every engine still holds the right
  // documents. (The metadata decides which workspaces and groups see a
  // record, so a change of it alone may change an engine's documents.)
  if (key == search_cache_key_ && !metadata_changed) return;
  // The engines of the old state are carried to the new one by the one
  // changed record, so that the next search does not build them again. A
  // fresh cache takes them: whatever the registry held for the new state may
  // predate a metadata change.
  std::map<SearchIndexKey, SearchIndexCache::EnginePtr> engines = search_cache_->take_all();
  const DurableSearchCacheKey old = std::exchange(search_cache_key_, key);
  search_cache_ = replace_process_search_cache(key);
  // When only metadata changed, the key is the same, so the registry entry is replaced rather than
  // removed.
  if (old != key) remove_process_search_cache(old);
  for (auto& [index_key, engine] : engines) {
    // An engine that cannot be carried is dropped and built again by the next search that needs
    // it.
    if (auto carried = carry_search_engine(index_key, std::move(engine), before, after)) {
      search_cache_->insert(index_key, std::move(carried));
    }
  }
  // Index files name the fingerprint they were built for, and those of the
  // old state go: a carried engine is not written (it is a cache), so a
  // restarted process builds and saves it afresh.
  std::error_code ec;
  // Errors are ignored: a leftover file names an old fingerprint, and load_persisted_search_index
  // rejects it.
  std::filesystem::remove_all(root_ / kSearchIndexesDirName, ec);
}

// ---------------------------------------------------------------------------
// Reads.

const MemoryRecord* LocalMemoryStore::get(std::string_view id) const {
  return memory_store_->get(id);
}

const MemoryRecord* LocalMemoryStore::get_scoped(std::string_view id, const Scope& scope) const {
  const MemoryRecord* record = memory_store_->get(id);
  // A record outside the scope looks exactly like an absent one.
  return record != nullptr && scope.matches_record(*record) ? record : nullptr;
}

std::vector<const MemoryRecord*> LocalMemoryStore::list() const { return memory_store_->list(); }

std::vector<const MemoryRecord*> LocalMemoryStore::list_scoped(const Scope& scope) const {
  std::vector<const MemoryRecord*> records = memory_store_->list();
  std::erase_if(records, [&](const MemoryRecord* record) { return !scope.matches_record(*record); });
  return records;
}

std::vector<const TombstoneRecord*> LocalMemoryStore::list_tombstones() const {
  std::vector<const TombstoneRecord*> out;
  out.reserve(tombstones_->size());
  // The output follows the map's iteration order.
  for (const auto& [id, tombstone] : *tombstones_) out.push_back(&tombstone);
  return out;
}

std::vector<const TombstoneRecord*> LocalMemoryStore::list_tombstones_scoped(
    const Scope& scope) const {
  std::vector<const TombstoneRecord*> out;
  for (const auto& [id, tombstone] : *tombstones_) {
    if (scope.matches_record(tombstone.record)) out.push_back(&tombstone);
  }
  return out;
}

SearchIndexCacheStats LocalMemoryStore::search_cache_stats() const { return search_cache_->stats(); }

std::vector<SearchHit> LocalMemoryStore::search(const SearchRequest& request) const {
  return search_with_cache_and_provider(*memory_store_, request, *search_cache_, *this);
}

Result<WalVerification, DurableStoreError> LocalMemoryStore::verify_wal() const {
  auto verified = wal_.verify();
  if (!verified) return err(DurableStoreError::wal(verified.error()));
  return std::move(*verified);
}

Result<std::vector<WalEvent>, DurableStoreError> LocalMemoryStore::wal_events() const {
  auto events = wal_.read_events();
  if (!events) return err(DurableStoreError::wal(events.error()));
  return std::move(*events);
}

// ---------------------------------------------------------------------------
// Persisted search indexes. File: u32 version 1, u64 fingerprint, text
// storage key, then the engine snapshot.

std::filesystem::path LocalMemoryStore::search_index_path(const SearchIndexKey& key) const {
  // Example: the name is "v1-<fingerprint in hex>-<storage key>.bin", so a changed state produces
  // a new fingerprint and therefore a different file name.
  return root_ / kSearchIndexesDirName /
         ("v" + std::to_string(kSearchIndexFileVersion) + "-" +
          hex_u64(search_cache_key_.search_fingerprint) + "-" + key.storage_key() + ".bin");
}

SearchIndexCache::EnginePtr LocalMemoryStore::load_persisted_search_index(
    const SearchIndexKey& key) const {
  auto bytes = read_file(search_index_path(key));
  // A missing file, a short read or any mismatch gives null, and the caller then builds the engine
  // itself.
  if (!bytes) return nullptr;
  BinaryReader reader(*bytes);
  auto version = reader.read_u32();
  if (!version || *version != kSearchIndexFileVersion) return nullptr;
  auto fingerprint = reader.read_u64();
  if (!fingerprint || *fingerprint != search_cache_key_.search_fingerprint) return nullptr;
  auto scope_key = reader.read_text();
  // The storage key is checked as well, so a file found under the wrong name is not used for
  // another scope.
  if (!scope_key || *scope_key != key.storage_key()) return nullptr;
  auto snapshot = read_engine_snapshot(reader);
  if (!snapshot) return nullptr;
  auto engine = HybridSearchEngine::from_snapshot(std::move(*snapshot));
  if (!engine) return nullptr;
  // Non-const, so that carry_search_engine may change it in place.
  return std::make_shared<HybridSearchEngine>(std::move(*engine));
}

void LocalMemoryStore::save_persisted_search_index(const SearchIndexKey& key,
                                                   const HybridSearchEngine& engine) const {
  // An index holds the texts of the drawers it was built from: written by a
  // handle whose state another process has replaced since, it could keep a
  // drawer purged meanwhile. A search does not wait for the lock to save.
  using namespace std::chrono_literals;
  // A zero wait means that if another holder has the lock, the save is skipped and the search goes
  // on.
  auto lock = lock_store(root_, 0ms);
  // Checked under the lock, so the file still holds the state this engine was built from.
  if (!lock || !state_is_current()) return;
  const std::filesystem::path path = search_index_path(key);
  if (!create_private_directories(path.parent_path())) return;
  std::string bytes;
  BinaryWriter writer(bytes);
  writer.write_u32(kSearchIndexFileVersion);
  writer.write_u64(search_cache_key_.search_fingerprint);
  writer.write_text(key.storage_key());
  // The write result is ignored. A failed save only means a later process builds the engine again.
  write_engine_snapshot(writer, engine);
  (void)write_file_atomic(path, bytes);
}

}  // namespace qv
