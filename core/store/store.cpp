/*
 * Keeps memory records in a map by id, plus two derived structures: a content index from a hash of
 * content and tenant to the holding id, and a listing of pointers into the map, sorted by id, each
 * with a lazily built encoded form. Each mutating call looks up and validates before it touches
 * these structures, so they agree. add, restore, update and remove also pass the record's search
 * hash before and after to forget_search_memo. Listing pointers depend on map entries staying put:
 * copies rebuild them, and moves hand them over.
 */
#include "core/store/store.h"

#include <algorithm>
#include <utility>

#include "base/debug_form.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/store/search.h"

namespace qv {

namespace {

// Blank content, wing, room, then the assets: the order every entry point
// checks a record in.
Status<StoreError> validate_record_fields(std::string_view content, std::string_view wing,
                                          std::string_view room,
                                          const std::vector<MemoryAssetDescriptor>& assets) {
  // The first blank field wins, so a record blank in both content and wing reports EmptyContent.
  if (is_blank(content)) return err(StoreError::empty_content());
  if (is_blank(wing)) return err(StoreError::empty_wing());
  if (is_blank(room)) return err(StoreError::empty_room());
  return validate_assets(assets);
}

std::string_view kind_name(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::EmptyContent: return "EmptyContent";
    case StoreError::Kind::EmptyWing: return "EmptyWing";
    case StoreError::Kind::EmptyRoom: return "EmptyRoom";
    case StoreError::Kind::InvalidAsset: return "InvalidAsset";
    case StoreError::Kind::DuplicateContent: return "DuplicateContent";
    case StoreError::Kind::NotFound: return "NotFound";
    case StoreError::Kind::InvalidSnapshot: return "InvalidSnapshot";
  }
  return "";
}

// Kinds with no value field give an empty name and print as the bare kind.
std::string_view field_name(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::InvalidAsset:
    case StoreError::Kind::InvalidSnapshot: return "detail";
    case StoreError::Kind::DuplicateContent: return "existing_id";
    case StoreError::Kind::NotFound: return "id";
    default: return "";
  }
}

// An absent change leaves the field as it is; a present one moves its content into the field.
void apply_text_update(std::optional<std::string>& field, OptionalTextUpdate& change) {
  if (change) field = std::move(*change);
}

}  // namespace

// For example, a NotFound error gives NotFound { id: followed by the debug_quote of its value and
// a closing brace, while EmptyRoom gives only EmptyRoom.
std::string debug_form(const StoreError& error) {
  std::string out(kind_name(error.kind));
  const std::string_view field = field_name(error.kind);
  if (field.empty()) return out;
  out += " { ";
  out += field;
  out += ": ";
  out += debug_quote(error.value);
  out += " }";
  return out;
}

// This is the key for duplicate detection. Wing and room are left out, so the same content filed
// in another room of the same tenant counts as a duplicate.
uint64_t content_hash(std::string_view content, const std::optional<std::string>& tenant_id) {
  StableIdHasher hasher;
  hasher.text(content);
  hasher.optional_text(tenant_id);
  return hasher.finish();
}

// Unlike content_hash, this also covers wing and room, so a record's id and its content-index key
// come from different inputs.
std::string memory_record_id(std::string_view content, std::string_view wing,
                             std::string_view room, const std::optional<std::string>& tenant_id) {
  StableIdHasher hasher;
  hasher.text(content);
  hasher.text(wing);
  hasher.text(room);
  hasher.optional_text(tenant_id);
  return stable_id("mem_", hasher.finish());
}

// Stops at the first bad asset, and an empty list passes. A blank metadata_json is allowed; any
// other text must parse as JSON.
Status<StoreError> validate_assets(const std::vector<MemoryAssetDescriptor>& assets) {
  for (const auto& asset : assets) {
    if (is_blank(asset.uri)) return err(StoreError::invalid_asset("asset uri must not be empty"));
    if (!is_blank(asset.metadata_json) && !json::parse(asset.metadata_json).ok()) {
      return err(StoreError::invalid_asset("asset metadata_json must be valid JSON for " +
                                           asset.uri));
    }
  }
  return Unit{};
}

// Leaves out the uri and metadata_json, so editing metadata never counts as a source change.
// Absent texts become empty and absent bytes become 0, so a missing byte count and a count of 0
// fingerprint alike: modality:<name>|media_type:|sha256:|bytes:0|extractor:|text:.
std::string asset_fingerprint(const MemoryAssetDescriptor& asset) {
  const auto text = [](const std::optional<std::string>& value) -> std::string_view {
    return value ? std::string_view(*value) : std::string_view();
  };
  std::string out = "modality:";
  out += as_str(asset.modality);
  out += "|media_type:";
  out += text(asset.media_type);
  out += "|sha256:";
  out += text(asset.sha256);
  out += "|bytes:";
  out += std::to_string(asset.bytes.value_or(0));
  out += "|extractor:";
  out += text(asset.extractor);
  out += "|text:";
  out += text(asset.text_representation);
  return out;
}

// source_changed is true only when a previous asset is given and its fingerprint differs; only
// then is the old fingerprint recorded.
MemoryAssetDescriptor annotate_asset_freshness(MemoryAssetDescriptor asset,
                                               const MemoryAssetDescriptor* previous) {
  const std::string fingerprint = asset_fingerprint(asset);
  std::string previous_fingerprint;
  bool changed = false;
  if (previous != nullptr) {
    previous_fingerprint = asset_fingerprint(*previous);
    changed = previous_fingerprint != fingerprint;
  }

  // Metadata that is blank, invalid or not an object is replaced by an empty object, so its
  // earlier text is lost.
  json::Value metadata = json::Value::object();
  if (auto parsed = json::parse(asset.metadata_json); parsed.ok() && parsed->is_object()) {
    metadata = std::move(*parsed);
  }
  // A stale flag that is already a bool carries over; the rest of any old block is rebuilt.
  bool stale = false;
  if (const json::Value* freshness = metadata.find("asset_freshness");
      freshness != nullptr && freshness->is_object()) {
    if (const json::Value* flag = freshness->find("stale"); flag != nullptr && flag->is_bool()) {
      stale = *flag->as_bool();
    }
  }

  json::Value block = json::Object{
      {"contract", "memory_asset_freshness_v1"},
      {"content_fingerprint", fingerprint},
      {"stale", stale},
      {"source_changed", changed},
  };
  if (changed) block["previous_content_fingerprint"] = previous_fingerprint;
  metadata["asset_freshness"] = std::move(block);
  asset.metadata_json = json::to_compact(metadata);
  return asset;
}

// Checks each record in turn and stops at the first failure. The content check comes before the id
// check, so a record that repeats both an earlier record's content and its id reports
// DuplicateContent with the earlier id.
Result<MemoryStore, StoreError> MemoryStore::from_records(std::vector<MemoryRecord> records) {
  MemoryStore store;
  store.records_.reserve(records.size());
  store.content_index_.reserve(records.size());
  for (auto& record : records) {
    if (auto ok = validate_record_fields(record.content, record.wing, record.room, record.assets);
        !ok) {
      return err(std::move(ok).error());
    }
    const uint64_t hash = content_hash(record.content, record.tenant_id);
    if (auto found = store.content_index_.find(hash); found != store.content_index_.end()) {
      return err(StoreError::duplicate_content(found->second));
    }
    // Two records under one id would leave one of them unreachable.
    if (store.records_.count(record.id) != 0) {
      return err(StoreError::invalid_snapshot("duplicate record id " + record.id));
    }
    store.content_index_.emplace(hash, record.id);
    std::string id = record.id;
    store.records_.emplace(std::move(id), std::move(record));
  }
  store.rebuild_listing(nullptr);
  return store;
}

// Equal sizes, plus every record's hash pointing back at its own key, mean the index holds exactly
// one entry per record. Distinct keys need distinct entries, so with equal counts no stray entry
// can be left over.
Result<MemoryStore, StoreError> MemoryStore::from_preindexed(RecordMap records,
                                                             ContentIndex content_index) {
  if (records.size() != content_index.size()) {
    return err(StoreError::invalid_snapshot("content index does not cover every record id"));
  }
  for (const auto& [key, record] : records) {
    if (key != record.id) {
      return err(StoreError::invalid_snapshot("records map key " + key +
                                              " does not match record payload id " + record.id));
    }
    if (auto ok = validate_record_fields(record.content, record.wing, record.room, record.assets);
        !ok) {
      return err(std::move(ok).error());
    }
    const auto found = content_index.find(content_hash(record.content, record.tenant_id));
    if (found == content_index.end()) {
      return err(StoreError::invalid_snapshot("content index missing hash for record id " + key));
    }
    if (found->second != key) {
      return err(StoreError::invalid_snapshot("content index hash for record id " + key +
                                              " points to " + found->second));
    }
  }
  MemoryStore store;
  store.records_ = std::move(records);
  store.content_index_ = std::move(content_index);
  store.rebuild_listing(nullptr);
  return store;
}

// Fails on invalid fields, on content the same tenant already holds, or on a derived id that is
// already taken. Nothing changes until all three checks pass.
Result<MemoryRecord, StoreError> MemoryStore::add(NewMemoryRecord input) {
  if (auto ok = validate_record_fields(input.content, input.wing, input.room, input.assets); !ok) {
    return err(std::move(ok).error());
  }
  const uint64_t hash = content_hash(input.content, input.tenant_id);
  if (auto found = content_index_.find(hash); found != content_index_.end()) {
    return err(StoreError::duplicate_content(found->second));
  }
  std::string id = memory_record_id(input.content, input.wing, input.room, input.tenant_id);
  // Updates keep ids while content changes, so a derived id can already be
  // taken by a record of other content: refuse rather than overwrite it.
  if (records_.count(id) != 0) return err(StoreError::duplicate_content(std::move(id)));

  MemoryRecord record;
  record.id = id;
  record.content = std::move(input.content);
  record.wing = std::move(input.wing);
  record.room = std::move(input.room);
  record.tenant_id = std::move(input.tenant_id);
  record.user_id = std::move(input.user_id);
  record.agent_id = std::move(input.agent_id);
  record.privacy_class = input.privacy_class;
  record.lifecycle = input.lifecycle ? std::move(*input.lifecycle) : LifecycleMetadata::initial();
  record.source_uri = std::move(input.source_uri);
  record.source_hash = std::move(input.source_hash);
  record.assets = std::move(input.assets);
  record.metadata_json = std::move(input.metadata_json);

  content_index_.emplace(hash, id);
  auto [slot, inserted] = records_.emplace(std::move(id), std::move(record));
  // slot->second is the map's own entry, and the listing keeps that address.
  list_record(slot->second);
  forget_search_memo(slot->first, std::nullopt, record_search_hash(slot->second));
  return slot->second;
}

// Keeps the record's own id instead of deriving one. A taken id is an InvalidSnapshot here,
// whereas add reports it as DuplicateContent.
Result<MemoryRecord, StoreError> MemoryStore::restore(MemoryRecord record) {
  if (auto ok = validate_record_fields(record.content, record.wing, record.room, record.assets); !ok) {
    return err(std::move(ok).error());
  }
  const uint64_t hash = content_hash(record.content, record.tenant_id);
  if (auto found = content_index_.find(hash); found != content_index_.end()) {
    return err(StoreError::duplicate_content(found->second));
  }
  if (records_.count(record.id) != 0) {
    return err(StoreError::invalid_snapshot("duplicate record id " + record.id));
  }
  content_index_.emplace(hash, record.id);
  std::string id = record.id;
  auto [slot, inserted] = records_.emplace(std::move(id), std::move(record));
  list_record(slot->second);
  forget_search_memo(slot->first, std::nullopt, record_search_hash(slot->second));
  return slot->second;
}

// Null when no record has this id. The pointer points into the map and ends when that record is
// removed.
const MemoryRecord* MemoryStore::get(std::string_view id) const {
  const auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second;
}

Result<MemoryRecord, StoreError> MemoryStore::remove(std::string_view id) {
  const auto found = records_.find(id);
  if (found == records_.end()) return err(StoreError::not_found(std::string(id)));
  // The listing entry is found by the record's address, so it must be erased before the record
  // leaves the map.
  listed_.erase(listed_entry(found->second));
  MemoryRecord record = std::move(found->second);
  records_.erase(found);
  content_index_.erase(content_hash(record.content, record.tenant_id));
  forget_search_memo(record.id, record_search_hash(record), std::nullopt);
  return record;
}

// Works on a copy, so a validation or duplicate failure leaves the stored record, index and
// listing as they were. The id never changes, even when the new wing, room or content would derive
// a different one.
Result<MemoryRecord, StoreError> MemoryStore::update(std::string_view id,
                                                     UpdateMemoryRecord change) {
  const auto found = records_.find(id);
  if (found == records_.end()) return err(StoreError::not_found(std::string(id)));

  MemoryRecord updated = found->second;
  // Taken before the change, as the index key to drop if the update goes through.
  const uint64_t old_hash = content_hash(updated.content, updated.tenant_id);

  if (change.content) updated.content = std::move(*change.content);
  if (change.wing) updated.wing = std::move(*change.wing);
  if (change.room) updated.room = std::move(*change.room);
  apply_text_update(updated.tenant_id, change.tenant_id);
  apply_text_update(updated.user_id, change.user_id);
  apply_text_update(updated.agent_id, change.agent_id);
  if (change.privacy_class) updated.privacy_class = *change.privacy_class;
  if (change.lifecycle) updated.lifecycle = std::move(*change.lifecycle);
  apply_text_update(updated.source_uri, change.source_uri);
  apply_text_update(updated.source_hash, change.source_hash);
  if (change.metadata_json) updated.metadata_json = std::move(*change.metadata_json);
  // A given asset list replaces the whole list: assets it leaves out are dropped. Each new asset
  // is annotated against the current asset with the same uri, if there is one.
  if (change.assets) {
    std::vector<MemoryAssetDescriptor> assets;
    assets.reserve(change.assets->size());
    for (auto& asset : *change.assets) {
      // The last current asset with the same uri is the one being replaced.
      const MemoryAssetDescriptor* previous = nullptr;
      for (const auto& current : updated.assets) {
        if (current.uri == asset.uri) previous = &current;
      }
      assets.push_back(annotate_asset_freshness(std::move(asset), previous));
    }
    updated.assets = std::move(assets);
  }

  if (auto ok =
          validate_record_fields(updated.content, updated.wing, updated.room, updated.assets);
      !ok) {
    return err(std::move(ok).error());
  }
  const uint64_t new_hash = content_hash(updated.content, updated.tenant_id);
  // The record's own entry does not count, so an update that keeps content and tenant, such as one
  // that only moves the room, passes.
  if (auto holder = content_index_.find(new_hash);
      holder != content_index_.end() && holder->second != found->first) {
    return err(StoreError::duplicate_content(holder->second));
  }

  // Erase comes before insert, so when the hash is unchanged the same key is removed and re-added
  // for the same id.
  content_index_.erase(old_hash);
  content_index_[new_hash] = found->first;
  // The cached form describes the old fields; dropping it makes encoded_records build it again.
  // The record keeps its address, so the listing pointer stays valid.
  listed_entry(found->second)->forms.reset();
  const std::uint64_t before = record_search_hash(found->second);
  found->second = std::move(updated);
  forget_search_memo(found->first, before, record_search_hash(found->second));
  return found->second;
}

// Only the lifecycle changes, so the content index stays as it is; the cached encoded form is
// still dropped.
Result<MemoryRecord, StoreError> MemoryStore::record_feedback(std::string_view id,
                                                              MemoryFeedbackEvent event,
                                                              u128 at_unix_ms) {
  const auto found = records_.find(id);
  if (found == records_.end()) return err(StoreError::not_found(std::string(id)));
  listed_entry(found->second)->forms.reset();
  found->second.lifecycle.apply_feedback(event, at_unix_ms);
  return found->second;
}

// The map is copied, so the listing is rebuilt over the new entries' addresses. The lock keeps
// encoded_records from filling other's forms while they are read, and the copy shares those forms.
MemoryStore::MemoryStore(const MemoryStore& other)
    : records_(other.records_), content_index_(other.content_index_), search_memo_(other.search_memo_) {
  std::lock_guard lock(other.encoding_mutex_);
  rebuild_listing(&other.listed_);
}

MemoryStore& MemoryStore::operator=(const MemoryStore& other) {
  if (this != &other) *this = MemoryStore(other);
  return *this;
}

// Moving a map hands its nodes over, so the listed pointers stay valid.
MemoryStore::MemoryStore(MemoryStore&& other) noexcept
    : records_(std::move(other.records_)),
      content_index_(std::move(other.content_index_)),
      search_memo_(std::move(other.search_memo_)),
      listed_(std::move(other.listed_)) {
  other.records_.clear();
  other.content_index_.clear();
  other.listed_.clear();
}

MemoryStore& MemoryStore::operator=(MemoryStore&& other) noexcept {
  if (this == &other) return *this;
  records_ = std::move(other.records_);
  content_index_ = std::move(other.content_index_);
  search_memo_ = std::move(other.search_memo_);
  listed_ = std::move(other.listed_);
  other.records_.clear();
  other.content_index_.clear();
  other.listed_.clear();
  return *this;
}

namespace {

// std::string compares bytes as unsigned: a prefix sorts before its extensions.
bool listed_before(const MemoryRecord* record, std::string_view id) { return std::string_view(record->id) < id; }

}  // namespace

std::vector<MemoryStore::Listed>::iterator MemoryStore::listed_position(std::string_view id) {
  return std::lower_bound(listed_.begin(), listed_.end(), id,
                          [](const Listed& entry, std::string_view key) { return listed_before(entry.record, key); });
}

// The address check catches an entry that has the same id but points at a different record.
std::vector<MemoryStore::Listed>::iterator MemoryStore::listed_entry(const MemoryRecord& record) {
  auto position = listed_position(record.id);
  if (position == listed_.end() || position->record != &record) {
    // Cannot happen while the order is kept; rebuilt rather than trusted.
    rebuild_listing(nullptr);
    position = listed_position(record.id);
  }
  return position;
}

// Inserts at the id's sorted place with no encoded form yet. The record must already sit at its
// final address in the map.
void MemoryStore::list_record(const MemoryRecord& record) {
  listed_.insert(listed_position(record.id), Listed{&record, nullptr});
}

// With kept, reuses another listing's order and forms by looking each id up in this map. A kept
// listing of a different size, or one naming an id not present here, falls back to a full sort
// with no forms.
void MemoryStore::rebuild_listing(const std::vector<Listed>* kept) {
  listed_.clear();
  listed_.reserve(records_.size());
  if (kept != nullptr && kept->size() == records_.size()) {
    // The kept order names the same ids: no sort, and the forms go along.
    for (const Listed& entry : *kept) {
      const auto found = records_.find(entry.record->id);
      if (found == records_.end()) break;
      listed_.push_back(Listed{&found->second, entry.forms});
    }
    if (listed_.size() == records_.size()) return;
    listed_.clear();
  }
  for (const auto& entry : records_) listed_.push_back(Listed{&entry.second, nullptr});
  std::sort(listed_.begin(), listed_.end(),
            [](const Listed& a, const Listed& b) { return listed_before(a.record, b.record->id); });
}

// Encodes each record on first request and caches the result on its entry until a change resets
// it. The mutex lets const callers fill the cache one at a time. The result is in id order.
std::vector<const MemoryStore::EncodedRecord*> MemoryStore::encoded_records(RecordEncoder encode) const {
  std::vector<const EncodedRecord*> out;
  out.reserve(listed_.size());
  std::lock_guard lock(encoding_mutex_);
  for (const Listed& entry : listed_) {
    if (!entry.forms) entry.forms = std::make_shared<const EncodedRecord>(encode(*entry.record));
    out.push_back(entry.forms.get());
  }
  return out;
}

std::vector<const MemoryRecord*> MemoryStore::list() const {
  std::vector<const MemoryRecord*> out;
  out.reserve(listed_.size());
  for (const Listed& entry : listed_) out.push_back(entry.record);
  return out;
}

}  // namespace qv
