#include "core/store/store_snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/binary.h"
#include "base/digest.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "core/store/store_lock.h"

namespace qv {

namespace {

constexpr json::FieldSpec kSnapshotFields[] = {
    {"version", json::FieldRule::Required},
    {"records", json::FieldRule::Required},
    {"tombstones", json::FieldRule::Default},
};
constexpr json::RecordShape kSnapshotShape{"StoreSnapshot", kSnapshotFields};

constexpr json::FieldSpec kTombstoneFields[] = {
    {"id", json::FieldRule::Required},
    {"deleted_at_unix_ms", json::FieldRule::Required},
    {"record", json::FieldRule::Required},
};
constexpr json::RecordShape kTombstoneShape{"TombstoneRecord", kTombstoneFields};

Status<json::Error> read_tombstone_json(json::Reader& reader, TombstoneRecord& out) {
  return reader.read_record(kTombstoneShape, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0: return r.read_string(out.id);
      case 1: return r.read_u128(out.deleted_at_unix_ms);
      default: return read_memory_record_json(r, out.record);
    }
  });
}

void write_tombstone_binary(BinaryWriter& writer, const TombstoneRecord& tombstone) {
  writer.write_text(tombstone.id);
  writer.write_u128(tombstone.deleted_at_unix_ms);
  write_memory_record_binary(writer, tombstone.record);
}

// Reads one value with `read` into `out`; false when it fails.
template <typename T, typename Read>
bool take(Read&& read, T& out) {
  auto value = read();
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// The state of records.bin, when it decodes and is stamped for `key`. Any
// failure means "use records.json instead"; why does not matter.
std::optional<LoadedStore> decode_binary_store_snapshot(std::string_view bytes,
                                                        const StoreOpenCacheKey& key) {
  BinaryReader r(bytes);
  std::uint32_t version = 0;
  std::uint64_t store_len = 0;
  u128 modified = 0;
  u128 changed = 0;
  std::string json_sha256;
  std::uint64_t record_count = 0;
  std::uint64_t tombstone_count = 0;
  if (!take([&] { return r.read_u32(); }, version) || version != kBinaryStoreSnapshotVersion) {
    return std::nullopt;
  }
  if (!take([&] { return r.read_u64(); }, store_len) ||
      !take([&] { return r.read_u128(); }, modified) ||
      !take([&] { return r.read_u128(); }, changed) ||
      !take([&] { return r.read_text(); }, json_sha256) ||
      !take([&] { return r.read_u64(); }, record_count) ||
      !take([&] { return r.read_u64(); }, tombstone_count)) {
    return std::nullopt;
  }
  // A copy stamped for another records.json is not worth decoding further.
  if (store_len != key.store_len || modified != key.modified_unix_ns ||
      changed != key.changed_unix_ns) {
    return std::nullopt;
  }

  std::uint64_t count = 0;
  MemoryStore::RecordMap records;
  if (!take([&] { return r.read_count(); }, count)) return std::nullopt;
  records.reserve(capped_reservation<std::pair<std::string, MemoryRecord>>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string id;
    MemoryRecord record;
    if (!take([&] { return r.read_text(); }, id) ||
        !take([&] { return read_memory_record_binary(r); }, record)) {
      return std::nullopt;
    }
    records.insert_or_assign(std::move(id), std::move(record));
  }

  MemoryStore::ContentIndex content_index;
  if (!take([&] { return r.read_count(); }, count)) return std::nullopt;
  content_index.reserve(capped_reservation<std::pair<std::uint64_t, std::string>>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t hash = 0;
    std::string id;
    if (!take([&] { return r.read_u64(); }, hash) || !take([&] { return r.read_text(); }, id)) {
      return std::nullopt;
    }
    content_index.insert_or_assign(hash, std::move(id));
  }

  auto tombstones = std::make_shared<TombstoneMap>();
  if (!take([&] { return r.read_count(); }, count)) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string key_id;
    TombstoneRecord tombstone;
    if (!take([&] { return r.read_text(); }, key_id) ||
        !take([&] { return r.read_text(); }, tombstone.id) ||
        !take([&] { return r.read_u128(); }, tombstone.deleted_at_unix_ms) ||
        !take([&] { return read_memory_record_binary(r); }, tombstone.record)) {
      return std::nullopt;
    }
    tombstones->insert_or_assign(std::move(key_id), std::move(tombstone));
  }

  if (record_count != records.size() || tombstone_count != tombstones->size() ||
      !validate_tombstones(*tombstones)) {
    return std::nullopt;
  }
  auto store = MemoryStore::from_preindexed(std::move(records), std::move(content_index));
  if (!store) return std::nullopt;
  return LoadedStore{std::make_shared<MemoryStore>(std::move(*store)), std::move(tombstones)};
}

}  // namespace

Result<json::Value, std::string> to_json_value(const TombstoneRecord& tombstone) {
  if (tombstone.deleted_at_unix_ms > std::numeric_limits<std::uint64_t>::max()) {
    return err("deleted_at_unix_ms does not fit a JSON value: " +
               u128_to_string(tombstone.deleted_at_unix_ms));
  }
  auto record = to_json_value(tombstone.record);
  if (!record) return err(std::move(record).error());
  return json::Value(json::Object{
      {"deleted_at_unix_ms", static_cast<std::uint64_t>(tombstone.deleted_at_unix_ms)},
      {"id", tombstone.id},
      {"record", std::move(*record)},
  });
}

Result<StoreOpenCacheKey, DurableStoreError> StoreOpenCacheKey::from_path(
    const std::filesystem::path& root, const std::filesystem::path& records_json) {
  auto metadata = file_metadata(records_json);
  if (!metadata) return err(DurableStoreError::io(metadata.error()));
  return from_metadata(root, *metadata);
}

StoreOpenCacheKey StoreOpenCacheKey::from_metadata(const std::filesystem::path& root,
                                                   const FileMetadata& metadata) {
  return StoreOpenCacheKey{root,
                           metadata.len,
                           unix_ns_or_zero(metadata.modified),
                           unix_ns_clamped(metadata.changed),
                           metadata.device,
                           metadata.inode};
}

namespace {

// The records.json text of `records` (in that order) and `tombstones`,
// written value by value.
std::string snapshot_json_text(const std::vector<const MemoryRecord*>& records, const TombstoneMap& tombstones) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("version").write_u64(kStoreSnapshotVersion);
  w.key("records").begin_array();
  for (const MemoryRecord* record : records) write_memory_record_json(w, *record);
  w.end_array();
  w.key("tombstones").begin_array();
  for (const auto& [id, tombstone] : tombstones) {
    w.begin_object();
    w.key("id").write_string(tombstone.id);
    w.key("deleted_at_unix_ms").write_u128(tombstone.deleted_at_unix_ms);
    w.key("record");
    write_memory_record_json(w, tombstone.record);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// How the pretty form lays out a non-empty records list.
constexpr std::string_view kEmptyRecords = "\"records\": []";
constexpr std::string_view kFirstRecord = "\n    ";
constexpr std::string_view kNextRecord = ",\n    ";
constexpr std::string_view kAfterRecords = "\n  ";

// A record's JSON is cut from the text of a snapshot holding only it, so it
// is exactly what the writer lays out at that depth; empty if the layout is
// not the expected one (then the whole text is written value by value).
MemoryStore::EncodedRecord encode_record_forms(const MemoryRecord& record) {
  MemoryStore::EncodedRecord forms;
  static const TombstoneMap kNoTombstones;
  const std::string text = snapshot_json_text({&record}, kNoTombstones);
  const std::string head = "{\n  \"version\": " + std::to_string(kStoreSnapshotVersion) + ",\n  \"records\": [" +
                           std::string(kFirstRecord);
  const std::string tail = std::string(kAfterRecords) + "],\n  \"tombstones\": []\n}";
  if (text.size() > head.size() + tail.size() && std::string_view(text).starts_with(head) &&
      std::string_view(text).ends_with(tail)) {
    forms.json = text.substr(head.size(), text.size() - head.size() - tail.size());
  }
  BinaryWriter w(forms.binary);
  w.write_text(record.id);
  write_memory_record_binary(w, record);
  return forms;
}

}  // namespace

namespace {

// A records.json text: a string, or a buffer that several threads filled
// (a string of that size would first be zero-filled by one thread).
class SnapshotText {
 public:
  explicit SnapshotText(std::string text) : string_(std::move(text)) {}
  SnapshotText(std::unique_ptr<char[]> buffer, std::size_t size) : buffer_(std::move(buffer)), size_(size) {}

  std::string_view view() const { return buffer_ ? std::string_view(buffer_.get(), size_) : std::string_view(string_); }

 private:
  std::string string_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

// A large text is put together by up to this many threads, one per this
// many bytes: copying kept bytes into fresh memory is bound by its page
// faults, which threads take side by side.
constexpr std::size_t kMaxTextThreads = 4;
constexpr std::size_t kBytesPerTextThread = std::size_t{2} << 20;

SnapshotText snapshot_json(const MemoryStore& store, const TombstoneMap& tombstones) {
  if (store.empty()) return SnapshotText(snapshot_json_text({}, tombstones));
  // The frame around the list, then the kept text of every record.
  const std::string frame = snapshot_json_text({}, tombstones);
  const std::size_t list = frame.find(kEmptyRecords);
  if (list == std::string::npos) return SnapshotText(snapshot_json_text(store.list(), tombstones));
  const std::size_t open_end = list + kEmptyRecords.size() - 1;  // just after '['
  const std::vector<const MemoryStore::EncodedRecord*> forms = store.encoded_records(encode_record_forms);
  // Where each record's separator starts, and the end of the last record.
  std::vector<std::size_t> starts;
  starts.reserve(forms.size() + 1);
  std::size_t at = open_end;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (forms[i]->json.empty()) return SnapshotText(snapshot_json_text(store.list(), tombstones));
    starts.push_back(at);
    at += (i == 0 ? kFirstRecord : kNextRecord).size() + forms[i]->json.size();
  }
  starts.push_back(at);
  const std::size_t size = at + kAfterRecords.size() + (frame.size() - open_end);

  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  char* const out = buffer.get();
  const auto fill = [&forms, &starts, out](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view separator = i == 0 ? kFirstRecord : kNextRecord;
      char* to = out + starts[i];
      std::memcpy(to, separator.data(), separator.size());
      std::memcpy(to + separator.size(), forms[i]->json.data(), forms[i]->json.size());
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(size / kBytesPerTextThread, 1, kMaxTextThreads);
  std::vector<std::future<void>> parts;
  parts.reserve(threads - 1);
  // Where no thread can be started, a part is filled when waited for.
  for (std::size_t t = 1; t < threads; ++t) {
    parts.push_back(std::async(std::launch::async | std::launch::deferred, fill, forms.size() * t / threads,
                               forms.size() * (t + 1) / threads));
  }
  std::memcpy(out, frame.data(), open_end);
  fill(0, forms.size() / threads);
  char* tail = out + starts.back();
  std::memcpy(tail, kAfterRecords.data(), kAfterRecords.size());
  std::memcpy(tail + kAfterRecords.size(), frame.data() + open_end, frame.size() - open_end);
  for (std::future<void>& part : parts) part.get();
  return SnapshotText(std::move(buffer), size);
}

}  // namespace

std::string encode_store_snapshot_json(const MemoryStore& store, const TombstoneMap& tombstones) {
  return std::string(snapshot_json(store, tombstones).view());
}

Result<StoreSnapshot, json::Error> decode_store_snapshot_json(std::string_view text) {
  StoreSnapshot snapshot;
  json::Reader reader(text);
  auto st = reader.read_record(kSnapshotShape, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0: return r.read_u32(snapshot.version);
      case 1:
        snapshot.records.clear();
        return r.read_list([&](json::Reader& item) {
          MemoryRecord record;
          auto read = read_memory_record_json(item, record);
          if (read) snapshot.records.push_back(std::move(record));
          return read;
        });
      default:
        snapshot.tombstones.clear();
        return r.read_list([&](json::Reader& item) {
          TombstoneRecord tombstone;
          auto read = read_tombstone_json(item, tombstone);
          if (read) snapshot.tombstones.push_back(std::move(tombstone));
          return read;
        });
    }
  });
  if (st) st = reader.finish();
  if (!st) return err(std::move(st).error());
  return snapshot;
}

namespace {

// The head of records.bin: everything before its maps.
std::string binary_snapshot_head(const StoreOpenCacheKey& stamp, std::string_view json_sha256,
                                 std::uint64_t record_count, std::uint64_t tombstone_count) {
  std::string out;
  BinaryWriter w(out);
  w.write_u32(kBinaryStoreSnapshotVersion);
  w.write_u64(stamp.store_len);
  w.write_u128(stamp.modified_unix_ns);
  w.write_u128(stamp.changed_unix_ns);
  w.write_text(json_sha256);
  w.write_u64(record_count);
  w.write_u64(tombstone_count);
  return out;
}

// The maps of records.bin after `head_size` bytes left for the head, which
// depends on the stamp of a records.json that may not be written yet.
std::string binary_snapshot_maps(std::size_t head_size, const MemoryStore& store, const TombstoneMap& tombstones) {
  const std::vector<const MemoryStore::EncodedRecord*> forms = store.encoded_records(encode_record_forms);
  std::size_t size = head_size + 3 * sizeof(std::uint64_t);
  for (const MemoryStore::EncodedRecord* form : forms) size += form->binary.size();
  for (const auto& [hash, id] : store.content_index()) size += 2 * sizeof(std::uint64_t) + id.size();
  std::string out;
  out.reserve(size);
  out.resize(head_size);
  BinaryWriter w(out);
  w.write_count(forms.size());
  // The writer appends to `out`, so kept bytes can go in between. The map's
  // order is free; the store's id order is the one at hand.
  for (const MemoryStore::EncodedRecord* form : forms) out += form->binary;
  w.write_count(store.content_index().size());
  for (const auto& [hash, id] : store.content_index()) {
    w.write_u64(hash);
    w.write_text(id);
  }
  w.write_count(tombstones.size());
  for (const auto& [id, tombstone] : tombstones) {
    w.write_text(id);
    write_tombstone_binary(w, tombstone);
  }
  return out;
}

// The whole records.bin: `maps`, made with `head_size` bytes of room, with
// `head` in that room. A head of that size (the usual case: only its digest
// varies in length, and SHA-256 digests do not) is copied in place.
std::string complete_binary_snapshot(std::string maps, std::size_t head_size, const std::string& head) {
  maps.replace(0, head_size, head);
  return maps;
}

// Work done beside other work; where no thread can be started, it is done
// when asked for.
constexpr auto kBeside = std::launch::async | std::launch::deferred;

// Writes records.bin, then the digest file that vouches for those bytes
// (hashed while records.bin is written). Until the digest file is in place,
// the new records.bin is not used.
Status<DurableStoreError> write_binary_copy(const std::filesystem::path& root, const std::string& bytes) {
  std::future<std::string> digest = std::async(kBeside, [&bytes] { return sha256_hex(bytes); });
  if (auto st = write_file_atomic(root / kRecordsBinName, bytes); !st) {
    return err(DurableStoreError::io(st.error()));
  }
  if (auto st = write_file_atomic(root / kRecordsBinDigestName, digest.get()); !st) {
    return err(DurableStoreError::io(st.error()));
  }
  return Unit{};
}

// The state of records.bin, when its digest file names its exact bytes and
// it decodes and is stamped for `key`. The bytes are hashed while they are
// decoded; a decoded state is dropped when they turn out to be other bytes.
std::optional<LoadedStore> load_binary_copy(const std::filesystem::path& root, const StoreOpenCacheKey& key) {
  auto named = read_file(root / kRecordsBinDigestName);
  if (!named || named->size() != 64) return std::nullopt;
  auto bytes = read_file(root / kRecordsBinName);
  if (!bytes) return std::nullopt;
  const std::string& copy = *bytes;
  std::future<std::string> digest = std::async(kBeside, [&copy] { return sha256_hex(copy); });
  std::optional<LoadedStore> loaded = decode_binary_store_snapshot(copy, key);
  if (digest.get() != *named) return std::nullopt;
  return loaded;
}

}  // namespace

std::string encode_binary_store_snapshot(const StoreOpenCacheKey& stamp,
                                         std::string_view json_sha256, const MemoryStore& store,
                                         const TombstoneMap& tombstones) {
  const std::string head = binary_snapshot_head(stamp, json_sha256, store.size(), tombstones.size());
  return complete_binary_snapshot(binary_snapshot_maps(head.size(), store, tombstones), head.size(), head);
}

bool validate_tombstones(const TombstoneMap& tombstones) {
  for (const auto& [key, tombstone] : tombstones) {
    if (key != tombstone.id || key != tombstone.record.id) return false;
    if (is_blank(tombstone.record.content) || is_blank(tombstone.record.wing) ||
        is_blank(tombstone.record.room)) {
      return false;
    }
  }
  return true;
}

Status<DurableStoreError> save_binary_store_snapshot(const std::filesystem::path& root,
                                                     const StoreOpenCacheKey& stamp,
                                                     const MemoryStore& store,
                                                     const TombstoneMap& tombstones,
                                                     std::string_view json_sha256) {
  return write_binary_copy(root, encode_binary_store_snapshot(stamp, json_sha256, store, tombstones));
}

Status<DurableStoreError> persist_store_snapshot(const std::filesystem::path& root,
                                                 const MemoryStore& store,
                                                 const TombstoneMap& tombstones) {
  // The maps of records.bin and the digest of the JSON text need nothing of
  // the JSON write: they are made on other threads meanwhile. (Where no
  // thread can be started, each is made when it is asked for.) The maps
  // leave room for a head with a digest of SHA-256's length. An early
  // return waits for both threads, which read the text and the store.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  const std::size_t head_size = binary_snapshot_head(StoreOpenCacheKey{}, std::string(64, '0'), 0, 0).size();
  std::future<std::string> maps =
      std::async(kPolicy, [head_size, &store, &tombstones] { return binary_snapshot_maps(head_size, store, tombstones); });
  const SnapshotText made_text = snapshot_json(store, tombstones);
  const std::string_view text = made_text.view();
  std::future<std::string> digest = std::async(kPolicy, [text] { return sha256_hex(text); });
  const std::filesystem::path records_json = root / kRecordsJsonName;
  // From here on, the binary copy in place describes the old records.json:
  // without its digest file it cannot pass for the new one, whichever step
  // below is cut short (its stamp alone may match when both files are
  // written within one tick of the file clock and have one size).
  (void)remove_file(root / kRecordsBinDigestName);
  if (auto st = write_file_atomic(records_json, text); !st) {
    return err(DurableStoreError::io(st.error()));
  }
  auto stamp = StoreOpenCacheKey::from_path(root, records_json);
  std::string maps_made = maps.get();
  const std::string digest_made = digest.get();
  // The JSON is written; a missing binary copy costs only a slower open,
  // while an old one would keep drawers the JSON no longer has.
  bool saved = false;
  if (stamp) {
    const std::string head = binary_snapshot_head(*stamp, digest_made, store.size(), tombstones.size());
    const std::string bytes = complete_binary_snapshot(std::move(maps_made), head_size, head);
    saved = write_binary_copy(root, bytes).ok();
  }
  if (!saved) (void)remove_file(root / kRecordsBinName);
  return Unit{};
}

Result<LoadedStore, DurableStoreError> load_store_snapshot(const std::filesystem::path& root,
                                                           const std::filesystem::path& records_json,
                                                           const StoreOpenCacheKey& key) {
  if (auto loaded = load_binary_copy(root, key)) return std::move(*loaded);

  auto text = read_file(records_json);
  if (!text) return err(DurableStoreError::io(text.error()));
  const std::string digest = sha256_hex(*text);
  auto snapshot = decode_store_snapshot_json(*text);
  if (!snapshot) return err(DurableStoreError::decode(snapshot.error()));
  auto store = MemoryStore::from_records(std::move(snapshot->records));
  if (!store) return err(DurableStoreError::from_store(std::move(store).error()));
  auto tombstones = std::make_shared<TombstoneMap>();
  for (TombstoneRecord& tombstone : snapshot->tombstones) {
    std::string id = tombstone.id;
    tombstones->insert_or_assign(std::move(id), std::move(tombstone));
  }
  // Only under the lock (a reader does not wait for it), and only while the
  // JSON read is still the file in place: a copy of replaced content would
  // never be used and could keep drawers purged since.
  using namespace std::chrono_literals;
  if (auto lock = lock_store(root, 0ms)) {
    if (auto now = StoreOpenCacheKey::from_path(root, records_json); now && *now == key) {
      (void)save_binary_store_snapshot(root, key, *store, *tombstones, digest);
    }
  }
  return LoadedStore{std::make_shared<MemoryStore>(std::move(*store)), std::move(tombstones)};
}

}  // namespace qv
