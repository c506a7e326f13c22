#pragma once
// MemoryStore: the drawers of one store directory held in memory, by id, with
// a content index that keeps two records of one content and tenant apart.
// Plain data without locks and without I/O; holders share it read-only and
// change a private copy.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/u128.h"
#include "core/records/contracts.h"
#include "core/retrieval/tokenizer.h"

namespace qv {

// The one error type of the store.
struct StoreError {
  enum class Kind {
    EmptyContent,      // the record's content is blank
    EmptyWing,         // the record's wing is blank
    EmptyRoom,         // the record's room is blank
    InvalidAsset,      // `detail`: an asset failed validate_assets
    DuplicateContent,  // `existing_id`: the id that holds this content/tenant (or this id)
    NotFound,          // `id`: no record has it
    InvalidSnapshot,   // `detail`: the maps or records given to a builder disagree
  };

  Kind kind = Kind::EmptyContent;
  // The variant's one field: `detail` (InvalidAsset, InvalidSnapshot),
  // `existing_id` (DuplicateContent) or `id` (NotFound); empty otherwise.
  std::string value;

  static StoreError empty_content() { return {Kind::EmptyContent, {}}; }
  static StoreError empty_wing() { return {Kind::EmptyWing, {}}; }
  static StoreError empty_room() { return {Kind::EmptyRoom, {}}; }
  static StoreError invalid_asset(std::string detail) {
    return {Kind::InvalidAsset, std::move(detail)};
  }
  static StoreError duplicate_content(std::string existing_id) {
    return {Kind::DuplicateContent, std::move(existing_id)};
  }
  static StoreError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static StoreError invalid_snapshot(std::string detail) {
    return {Kind::InvalidSnapshot, std::move(detail)};
  }

  bool operator==(const StoreError&) const = default;
};

// Structured debug form: "EmptyContent", or the variant name with its field,
// as in `DuplicateContent { existing_id: "mem_73e71122e90a3f12" }`.
std::string debug_form(const StoreError& error);

// SipHash-1-3 (zero key) of the content and tenant id: the content index key.
uint64_t content_hash(std::string_view content, const std::optional<std::string>& tenant_id);

// "mem_" + 16 lower-case hex digits of the hash of content, wing, room and
// tenant id, hashed exactly as given (untrimmed).
std::string memory_record_id(std::string_view content, std::string_view wing,
                             std::string_view room, const std::optional<std::string>& tenant_id);

// Checks assets in order, stopping at the first failure: a blank uri, or a
// metadata_json that is neither blank nor exactly one JSON value.
Status<StoreError> validate_assets(const std::vector<MemoryAssetDescriptor>& assets);

// "modality:<m>|media_type:<t>|sha256:<h>|bytes:<n>|extractor:<e>|text:<r>";
// absent texts contribute nothing, an absent size "0". Uri and metadata take
// no part.
std::string asset_fingerprint(const MemoryAssetDescriptor& asset);

// Rewrites the asset's metadata_json as compact JSON (keys in byte order)
// holding an "asset_freshness" block that compares the asset with the one it
// replaces (if any). Metadata that is not a JSON object is dropped.
MemoryAssetDescriptor annotate_asset_freshness(MemoryAssetDescriptor asset,
                                               const MemoryAssetDescriptor* previous);

// The wrapping sum and the xor of the per-record search hashes that the
// search fingerprint (core/store/search.h) is made of.
struct SearchHashSums {
  std::uint64_t sum = 0;
  std::uint64_t xored = 0;

  void add(std::uint64_t value) {
    sum += value;  // wraps at 64 bits
    xored ^= value;
  }
  void remove(std::uint64_t value) {
    sum -= value;
    xored ^= value;
  }
};

class MemoryStore {
 public:
  // Looked up by string_view without making a string.
  using RecordMap = TextMap<MemoryRecord>;
  using ContentIndex = std::unordered_map<uint64_t, std::string>;

  MemoryStore() = default;  // an empty store (`MemoryStore::new`)
  // Copies are independent (`MemoryStore::clone`); a copy keeps the file
  // forms and the search memo of the original. A moved-from store is empty.
  MemoryStore(const MemoryStore& other);
  MemoryStore& operator=(const MemoryStore& other);
  MemoryStore(MemoryStore&& other) noexcept;
  MemoryStore& operator=(MemoryStore&& other) noexcept;

  // Builds a store from records in list order, checking each as `add` does
  // but keeping its own id. Two records with one id fail with
  // InvalidSnapshot rather than losing one of them.
  static Result<MemoryStore, StoreError> from_records(std::vector<MemoryRecord> records);

  // Takes both maps over after checking that they agree and that every
  // record obeys the store's rules.
  static Result<MemoryStore, StoreError> from_preindexed(RecordMap records,
                                                         ContentIndex content_index);

  // Validates, refuses content the same tenant already stores and an id that
  // is already taken (DuplicateContent naming the holder), derives the id and
  // stores the record. The lifecycle defaults to the initial block.
  Result<MemoryRecord, StoreError> add(NewMemoryRecord record);

  // Puts back a record exactly as it was (a restored tombstone), checked as
  // from_records checks each record: fields, then content held by another
  // record (DuplicateContent), then an id already taken (InvalidSnapshot).
  Result<MemoryRecord, StoreError> restore(MemoryRecord record);

  // The record with this id, or nullptr. The pointer is valid until the next
  // change of the store.
  const MemoryRecord* get(std::string_view id) const;

  Result<MemoryRecord, StoreError> remove(std::string_view id);

  // Applies the change to a copy, validates it as `add` does and refuses a
  // content/tenant pair that another record holds. The id never changes.
  Result<MemoryRecord, StoreError> update(std::string_view id, UpdateMemoryRecord change);

  // Applies one feedback event to the record's lifecycle; returns a copy.
  Result<MemoryRecord, StoreError> record_feedback(std::string_view id, MemoryFeedbackEvent event,
                                                   u128 at_unix_ms);

  // Every record, ordered by id in ascending byte order. The pointers are
  // valid until the next change of the store. The order is kept as records
  // come and go, so listing costs no sort.
  std::vector<const MemoryRecord*> list() const;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  const RecordMap& records() const { return records_; }
  const ContentIndex& content_index() const { return content_index_; }

  // The search fingerprint of the records (core/search.h), computed on first
  // use and kept while the store is unchanged. Safe to call concurrently.
  std::uint64_t search_fingerprint() const;

  // The prepared rerank document of the record with this id (the interaction
  // document of `indexed_record_text`, core/search.h), or null when no record
  // has the id. Prepared once and kept while the store is unchanged, so
  // repeated searches do not prepare their candidates again. Safe to call
  // concurrently.
  std::shared_ptr<const InteractionDocument> interaction_document(std::string_view id) const;

  // The file forms of one record (core/store/store_snapshot.h), kept with the
  // store so that a rewrite of the snapshot files copies the bytes of the
  // records that did not change instead of encoding them again.
  struct EncodedRecord {
    std::string json;    // the record as records.json holds it in its list
    std::string binary;  // its id and record as records.bin holds them in its map
  };
  using RecordEncoder = EncodedRecord (*)(const MemoryRecord&);

  // The forms of every record in `list` order, made by `encode` for the
  // records that changed since they were last asked for and kept until the
  // record changes again. The pointers are valid until the next change of
  // the store. Safe to call concurrently.
  // REQUIRES: every caller passes the same `encode`.
  std::vector<const EncodedRecord*> encoded_records(RecordEncoder encode) const;

 private:
  // One record in the id order, with its kept file forms (null until asked
  // for, and again after the record changes). The record pointer is stable:
  // it points into a node of `records_`.
  struct Listed {
    const MemoryRecord* record = nullptr;
    mutable std::shared_ptr<const EncodedRecord> forms;
  };
  // Where `id` stands or would stand in `listed_`.
  std::vector<Listed>::iterator listed_position(std::string_view id);
  // The entry of `record`, a record of `records_`.
  std::vector<Listed>::iterator listed_entry(const MemoryRecord& record);
  void list_record(const MemoryRecord& record);
  // Builds `listed_` from `records_` (the forms of `kept`, when given and
  // still the same record, are taken over).
  void rebuild_listing(const std::vector<Listed>* kept);

  // What searches derive from the records. Copies share it until one of them
  // changes a searched field (add, remove, update), which gives that copy a
  // fresh one; feedback touches only the lifecycle and keeps it.
  struct SearchMemo {
    std::mutex fingerprint_mutex;
    std::optional<std::uint64_t> fingerprint;
    std::optional<SearchHashSums> sums;
    std::mutex documents_mutex;
    TextMap<std::shared_ptr<const InteractionDocument>> documents;
  };
  // A fresh memo after a change of the record `id`; the search-hash sums are
  // carried over when known: `removed` and `added` are the search hashes of
  // the record before and after the change (none where it did not exist).
  // The prepared documents of the other records are carried over too when
  // no copy shares the memo.
  void forget_search_memo(const std::string& id, std::optional<std::uint64_t> removed,
                          std::optional<std::uint64_t> added);

  RecordMap records_;
  ContentIndex content_index_;
  // Null only in a moved-from store; searches then work without it.
  std::shared_ptr<SearchMemo> search_memo_ = std::make_shared<SearchMemo>();
  // Every record in ascending byte order of id. The forms in it are filled
  // under `encoding_mutex_` by const callers; everything else changes only
  // with the store.
  std::vector<Listed> listed_;
  mutable std::mutex encoding_mutex_;
};

}  // namespace qv
