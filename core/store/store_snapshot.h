#pragma once
// The snapshot files of a store directory.
//
// `records.json` is the file that counts: a pretty JSON object with the keys
// "version" (1), "records" (every live record, ascending id) and "tombstones"
// (every tombstone, ascending id), each record and tombstone with its keys in
// field order, no final line feed.
//
// `records.bin` is a binary copy of the same state with the store's content
// index, stamped with the size and times of the records.json it was made
// from; while the stamp matches, opening reads it instead of parsing the JSON.
// Layout (little-endian): u32 version 4, u64 store_len, u128
// modified_unix_ns, u128 changed_unix_ns, text json_sha256, u64
// record_count, u64 tombstone_count, map text -> record, map u64 -> text
// (content index), map text -> tombstone. Texts and maps carry a u64 length.
//
// `records.bin.sha256` holds the SHA-256 of records.bin as 64 lower-case
// hexadecimal characters (nothing else, no line feed). A records.bin is used
// only when that file names its exact bytes: any damage to records.bin, a
// missing or damaged digest file (homes written before it existed have
// none), or a copy left by an interrupted write sends the load to
// records.json, which then writes both anew.
//
// All three files are replaced whole through their temporary siblings
// records.json.tmp, records.bin.tmp and records.bin.sha256.tmp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/store/durable_error.h"
#include "core/store/store.h"

namespace qv {

inline constexpr std::string_view kRecordsJsonName = "records.json";
inline constexpr std::string_view kRecordsBinName = "records.bin";
inline constexpr std::string_view kRecordsBinDigestName = "records.bin.sha256";
inline constexpr std::uint32_t kStoreSnapshotVersion = 1;
inline constexpr std::uint32_t kBinaryStoreSnapshotVersion = 4;

// A deleted record, kept until it is restored or purged.
struct TombstoneRecord {
  std::string id;  // the deleted record's id; its key in the tombstone map
  u128 deleted_at_unix_ms = 0;
  MemoryRecord record;  // the record as it was

  bool operator==(const TombstoneRecord&) const = default;
};

// Tombstones by id, iterated in ascending byte order of the id.
using TombstoneMap = std::map<std::string, TombstoneRecord, std::less<>>;

// JSON value form (keys in byte order): "deleted_at_unix_ms", "id", "record".
// Fails only when a time exceeds 2^64-1, the value form's integer range.
Result<json::Value, std::string> to_json_value(const TombstoneRecord& tombstone);

// The stamp of a records.json: its directory, size and times. Two stamps are
// equal when all four fields are.
struct StoreOpenCacheKey {
  std::filesystem::path root;
  std::uint64_t store_len = 0;
  u128 modified_unix_ns = 0;  // 0 when before the epoch
  u128 changed_unix_ns = 0;   // negative seconds or nanoseconds count as 0
  // Not part of the records.bin stamp: every rewrite renames a new file into
  // place, so these tell two rewrites of equal size within one clock tick
  // apart.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // The stamp of `records_json` (metadata read following links), or Io.
  static Result<StoreOpenCacheKey, DurableStoreError> from_path(
      const std::filesystem::path& root, const std::filesystem::path& records_json);
  static StoreOpenCacheKey from_metadata(const std::filesystem::path& root,
                                         const FileMetadata& metadata);

  bool operator==(const StoreOpenCacheKey&) const = default;
};

// The content of a records.json as read.
struct StoreSnapshot {
  std::uint32_t version = kStoreSnapshotVersion;  // read, never compared
  std::vector<MemoryRecord> records;
  std::vector<TombstoneRecord> tombstones;  // absent key: none
};

// The records.json text of a store: records in `MemoryStore::list` order,
// tombstones in id order. Cannot fail.
std::string encode_store_snapshot_json(const MemoryStore& store, const TombstoneMap& tombstones);

// Reads a records.json text: keys in any order, unknown keys skipped,
// "version" and "records" required, "tombstones" optional, nothing but white
// space after the object. Errors carry the reader's message and position.
Result<StoreSnapshot, json::Error> decode_store_snapshot_json(std::string_view text);

// The records.bin bytes for a records.json with stamp `stamp` and digest
// `json_sha256`. Cannot fail.
std::string encode_binary_store_snapshot(const StoreOpenCacheKey& stamp,
                                         std::string_view json_sha256, const MemoryStore& store,
                                         const TombstoneMap& tombstones);

// True when every tombstone's key equals its id and its record's id, and the
// record's content, wing and room are not blank.
bool validate_tombstones(const TombstoneMap& tombstones);

// Writes records.json, then records.bin stamped for the new records.json,
// then its digest file. The digest file goes first, so that no step cut short
// leaves a binary copy that passes for the new records.json.
// Errors: Io when records.json cannot be written (the old file stays). A
// records.bin that cannot be written with its digest is removed silently (it
// would keep the old state, purged drawers included): the next load parses
// the JSON instead.
// REQUIRES: the store lock of `root` is held.
// REQUIRES: `root` exists.
Status<DurableStoreError> persist_store_snapshot(const std::filesystem::path& root,
                                                 const MemoryStore& store,
                                                 const TombstoneMap& tombstones);

// Writes records.bin for `stamp`, then its digest file. Errors: Io (a
// records.bin without its digest file is never used).
Status<DurableStoreError> save_binary_store_snapshot(const std::filesystem::path& root,
                                                     const StoreOpenCacheKey& stamp,
                                                     const MemoryStore& store,
                                                     const TombstoneMap& tombstones,
                                                     std::string_view json_sha256);

struct LoadedStore {
  std::shared_ptr<const MemoryStore> memory_store;
  std::shared_ptr<const TombstoneMap> tombstones;
};

// Loads the state of the records.json whose stamp is `key`: from records.bin
// when the digest file names its bytes, its version is 4, its stamp equals
// `key`, its counts match its maps, its tombstones are consistent and the
// store accepts its maps; otherwise
// from records.json (then a fresh records.bin is written, ignoring failures,
// when the store lock can be had at once and records.json still has stamp
// `key`).
// Errors: Io when records.json cannot be read, Decode when it is not a
// snapshot, Store when a record breaks a store rule. Of two tombstones with
// one id the later stays.
Result<LoadedStore, DurableStoreError> load_store_snapshot(const std::filesystem::path& root,
                                                           const std::filesystem::path& records_json,
                                                           const StoreOpenCacheKey& key);

}  // namespace qv
