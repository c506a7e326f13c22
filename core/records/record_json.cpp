// JSON forms of the record model: the value form of tool results (keys in
// byte order), the text form of the snapshot files (keys in declaration
// order), and the readers of both.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/records/contracts.h"

namespace qv {

namespace {

using json::FieldRule;
using json::FieldSpec;
using json::RecordShape;

// ---------------------------------------------------------------------------
// Value form.

// The value form holds integers of at most 64 bits.
Result<json::Value, std::string> optional_time_value(const std::optional<u128>& time,
                                                     std::string_view field) {
  // Absent times become JSON null rather than being left out, so both keys appear in every value
  // form.
  if (!time) return json::Value(nullptr);
  // Values beyond the 64-bit range are refused with an error naming the field and followed by the
  // value's text. A last_used_unix_ms of 2^64 is one such case.
  if (*time > UINT64_MAX) {
    return err(std::string(field) + " does not fit in a 64-bit JSON integer: " +
               u128_to_string(*time));
  }
  return json::Value(static_cast<uint64_t>(*time));
}

// ---------------------------------------------------------------------------
// Text form.

void write_lifecycle(json::Writer& w, const LifecycleMetadata& lifecycle) {
  // In the text form, keys follow declaration order. The times go through write_optional_u128, so
  // unlike the value form they are not limited to 64 bits.
  w.begin_object();
  w.key("state").write_string(as_str(lifecycle.state));
  w.key("confidence_percent").write_u64(lifecycle.confidence_percent);
  w.key("feedback_count").write_u64(lifecycle.feedback_count);
  w.key("helped_count").write_u64(lifecycle.helped_count);
  w.key("harmful_count").write_u64(lifecycle.harmful_count);
  w.key("corrected_count").write_u64(lifecycle.corrected_count);
  w.key("contradicted_count").write_u64(lifecycle.contradicted_count);
  w.key("last_used_unix_ms").write_optional_u128(lifecycle.last_used_unix_ms);
  w.key("last_feedback_unix_ms").write_optional_u128(lifecycle.last_feedback_unix_ms);
  w.key("last_feedback_event").write_optional_string(lifecycle.last_feedback_event);
  w.end_object();
}

void write_asset(json::Writer& w, const MemoryAssetDescriptor& asset) {
  w.begin_object();
  w.key("uri").write_string(asset.uri);
  // Enums are written by name through as_str. The readers map names back by position in the
  // matching names array.
  w.key("modality").write_string(as_str(asset.modality));
  w.key("media_type").write_optional_string(asset.media_type);
  w.key("sha256").write_optional_string(asset.sha256);
  w.key("bytes").write_optional_u64(asset.bytes);
  w.key("extractor").write_optional_string(asset.extractor);
  w.key("extraction_status").write_string(as_str(asset.extraction_status));
  w.key("text_representation").write_optional_string(asset.text_representation);
  w.key("metadata_json").write_string(asset.metadata_json);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Readers, written once over json::Reader (text) and json::ValueReader.

constexpr FieldSpec kLifecycleFields[] = {
    {"state", FieldRule::Required},
    {"confidence_percent", FieldRule::Required},
    {"feedback_count", FieldRule::Required},
    {"helped_count", FieldRule::Required},
    {"harmful_count", FieldRule::Required},
    {"corrected_count", FieldRule::Required},
    {"contradicted_count", FieldRule::Required},
    {"last_used_unix_ms", FieldRule::Optional},
    {"last_feedback_unix_ms", FieldRule::Optional},
    {"last_feedback_event", FieldRule::Optional},
};
// A field's position in kLifecycleFields is the index the read_record callback receives.
// read_lifecycle's switch depends on that order, so entries cannot be reordered without updating
// it.
constexpr RecordShape kLifecycleShape{"LifecycleMetadata", kLifecycleFields};

// uri and modality are Required, and the last three use Default. read_asset resets the descriptor
// first, so that reset value is what those fields hold unless one is read from input.
constexpr FieldSpec kAssetFields[] = {
    {"uri", FieldRule::Required},
    {"modality", FieldRule::Required},
    {"media_type", FieldRule::Optional},
    {"sha256", FieldRule::Optional},
    {"bytes", FieldRule::Optional},
    {"extractor", FieldRule::Optional},
    {"extraction_status", FieldRule::Default},
    {"text_representation", FieldRule::Default},
    {"metadata_json", FieldRule::Default},
};
constexpr RecordShape kAssetShape{"MemoryAssetDescriptor", kAssetFields};

// metadata_json is Required here, although it is Default for assets. lifecycle and assets are
// Default and start from the reset MemoryRecord.
constexpr FieldSpec kRecordFields[] = {
    {"id", FieldRule::Required},
    {"content", FieldRule::Required},
    {"wing", FieldRule::Required},
    {"room", FieldRule::Required},
    {"tenant_id", FieldRule::Optional},
    {"user_id", FieldRule::Optional},
    {"agent_id", FieldRule::Optional},
    {"privacy_class", FieldRule::Required},
    {"lifecycle", FieldRule::Default},
    {"source_uri", FieldRule::Optional},
    {"source_hash", FieldRule::Optional},
    {"assets", FieldRule::Default},
    {"metadata_json", FieldRule::Required},
};
constexpr RecordShape kRecordShape{"MemoryRecord", kRecordFields};

// Looks the input name up in `names` and casts its position to E. Each names array must therefore
// list the variants in the enum's numeric order.
template <typename E, typename R, std::size_t N>
Status<json::Error> read_enum(R& r, const std::array<std::string_view, N>& names, E& out) {
  auto index = r.read_variant(std::span<const std::string_view>(names));
  // The reader's error passes through and `out` is left untouched.
  if (!index) return err(std::move(index).error());
  out = static_cast<E>(*index);
  return Unit{};
}

template <typename R>
Status<json::Error> read_lifecycle(R& r, LifecycleMetadata& out) {
  // Reset before reading, so fields that are not read keep their defaults and nothing carries over
  // from a reused object.
  out = LifecycleMetadata{};
  // The callback receives the reader positioned on one field together with that field's index in
  // kLifecycleFields. Each case reads exactly that field.
  return r.read_record(kLifecycleShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return read_enum(f, kMemoryLifecycleStateNames, out.state);
      case 1: return f.read_u8(out.confidence_percent);
      case 2: return f.read_u64(out.feedback_count);
      case 3: return f.read_u64(out.helped_count);
      case 4: return f.read_u64(out.harmful_count);
      case 5: return f.read_u64(out.corrected_count);
      case 6: return f.read_u64(out.contradicted_count);
      case 7: return f.read_optional_u128(out.last_used_unix_ms);
      case 8: return f.read_optional_u128(out.last_feedback_unix_ms);
      // default covers index 9, the last entry, last_feedback_event.
      default: return f.read_optional_string(out.last_feedback_event);
    }
  });
}

template <typename R>
Status<json::Error> read_asset(R& r, MemoryAssetDescriptor& out) {
  out = MemoryAssetDescriptor{};  // extraction_status pending, no text, empty metadata
  return r.read_record(kAssetShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.uri);
      case 1: return read_enum(f, kMemoryAssetModalityNames, out.modality);
      case 2: return f.read_optional_string(out.media_type);
      case 3: return f.read_optional_string(out.sha256);
      case 4: return f.read_optional_u64(out.bytes);
      case 5: return f.read_optional_string(out.extractor);
      case 6: return read_enum(f, kMemoryAssetExtractionStatusNames, out.extraction_status);
      case 7: return f.read_optional_string(out.text_representation);
      // default covers index 8, metadata_json.
      default: return f.read_string(out.metadata_json);
    }
  });
}

template <typename R>
Status<json::Error> read_assets(R& r, std::vector<MemoryAssetDescriptor>& out) {
  // Cleared first. Each element is read into a fresh descriptor and appended only when complete,
  // so on error `out` holds the elements before the failing one.
  out.clear();
  return r.read_list([&](R& element) -> Status<json::Error> {
    MemoryAssetDescriptor asset;
    if (auto st = read_asset(element, asset); !st) return st;
    out.push_back(std::move(asset));
    return Unit{};
  });
}

template <typename R>
Status<json::Error> read_record(R& r, MemoryRecord& out) {
  out = MemoryRecord{};  // initial lifecycle, no assets
  // Case numbers follow kRecordFields positions 0 to 11, and default covers index 12,
  // metadata_json. lifecycle and assets recurse with the same reader type R, so one template
  // serves both text and value input.
  return r.read_record(kRecordShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_string(out.id);
      case 1: return f.read_string(out.content);
      case 2: return f.read_string(out.wing);
      case 3: return f.read_string(out.room);
      case 4: return f.read_optional_string(out.tenant_id);
      case 5: return f.read_optional_string(out.user_id);
      case 6: return f.read_optional_string(out.agent_id);
      case 7: return read_enum(f, kPrivacyClassNames, out.privacy_class);
      case 8: return read_lifecycle(f, out.lifecycle);
      case 9: return f.read_optional_string(out.source_uri);
      case 10: return f.read_optional_string(out.source_hash);
      case 11: return read_assets(f, out.assets);
      default: return f.read_string(out.metadata_json);
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Value form.

json::Value to_json_value(PrivacyClass value) { return json::Value(as_str(value)); }
// In the value form, enum values are their as_str names, the same names the text form uses.
json::Value to_json_value(MemoryLifecycleState value) { return json::Value(as_str(value)); }
json::Value to_json_value(MemoryAssetModality value) { return json::Value(as_str(value)); }
json::Value to_json_value(MemoryAssetExtractionStatus value) { return json::Value(as_str(value)); }
json::Value to_json_value(MemoryFeedbackEvent value) { return json::Value(as_str(value)); }

// Both times are converted before anything is built. The first one out of 64-bit range aborts with
// its error, so no partial object is returned.
Result<json::Value, std::string> to_json_value(const LifecycleMetadata& lifecycle) {
  auto last_used = optional_time_value(lifecycle.last_used_unix_ms, "last_used_unix_ms");
  if (!last_used) return err(std::move(last_used).error());
  auto last_feedback =
      optional_time_value(lifecycle.last_feedback_unix_ms, "last_feedback_unix_ms");
  if (!last_feedback) return err(std::move(last_feedback).error());
  // Keys are listed in byte order, the order the value form promises.
  return json::Value(json::Object{
      {"confidence_percent", lifecycle.confidence_percent},
      {"contradicted_count", lifecycle.contradicted_count},
      {"corrected_count", lifecycle.corrected_count},
      {"feedback_count", lifecycle.feedback_count},
      {"harmful_count", lifecycle.harmful_count},
      {"helped_count", lifecycle.helped_count},
      {"last_feedback_event", json::optional_text(lifecycle.last_feedback_event)},
      {"last_feedback_unix_ms", std::move(*last_feedback)},
      {"last_used_unix_ms", std::move(*last_used)},
      {"state", to_json_value(lifecycle.state)},
  });
}

// This conversion cannot fail, because bytes is already 64 bits and needs no range check. Absent
// optionals become null.
json::Value to_json_value(const MemoryAssetDescriptor& asset) {
  return json::Value(json::Object{
      {"bytes", asset.bytes ? json::Value(*asset.bytes) : json::Value(nullptr)},
      {"extraction_status", to_json_value(asset.extraction_status)},
      {"extractor", json::optional_text(asset.extractor)},
      {"media_type", json::optional_text(asset.media_type)},
      {"metadata_json", asset.metadata_json},
      {"modality", to_json_value(asset.modality)},
      {"sha256", json::optional_text(asset.sha256)},
      {"text_representation", json::optional_text(asset.text_representation)},
      {"uri", asset.uri},
  });
}

// Only the lifecycle can fail, so it is converted first. The assets are then converted one by one,
// in record order, into a pre-sized array.
Result<json::Value, std::string> to_json_value(const MemoryRecord& record) {
  auto lifecycle = to_json_value(record.lifecycle);
  if (!lifecycle) return err(std::move(lifecycle).error());
  json::Array assets;
  assets.reserve(record.assets.size());
  for (const auto& asset : record.assets) assets.push_back(to_json_value(asset));
  return json::Value(json::Object{
      {"agent_id", json::optional_text(record.agent_id)},
      {"assets", std::move(assets)},
      {"content", record.content},
      {"id", record.id},
      {"lifecycle", std::move(*lifecycle)},
      {"metadata_json", record.metadata_json},
      {"privacy_class", to_json_value(record.privacy_class)},
      {"room", record.room},
      {"source_hash", json::optional_text(record.source_hash)},
      {"source_uri", json::optional_text(record.source_uri)},
      {"tenant_id", json::optional_text(record.tenant_id)},
      {"user_id", json::optional_text(record.user_id)},
      {"wing", record.wing},
  });
}

// ---------------------------------------------------------------------------
// Text form.

void write_memory_record_json(json::Writer& w, const MemoryRecord& record) {
  // Keys follow declaration order, matching kRecordFields. assets is always written as an array,
  // possibly empty.
  w.begin_object();
  w.key("id").write_string(record.id);
  w.key("content").write_string(record.content);
  w.key("wing").write_string(record.wing);
  w.key("room").write_string(record.room);
  w.key("tenant_id").write_optional_string(record.tenant_id);
  w.key("user_id").write_optional_string(record.user_id);
  w.key("agent_id").write_optional_string(record.agent_id);
  w.key("privacy_class").write_string(as_str(record.privacy_class));
  // The key is emitted alone because write_lifecycle opens its own object as the value.
  w.key("lifecycle");
  write_lifecycle(w, record.lifecycle);
  w.key("source_uri").write_optional_string(record.source_uri);
  w.key("source_hash").write_optional_string(record.source_hash);
  w.key("assets").begin_array();
  for (const auto& asset : record.assets) write_asset(w, asset);
  w.end_array();
  w.key("metadata_json").write_string(record.metadata_json);
  w.end_object();
}

// Renders the record in the writer's Pretty style and appends it to `out`, shifted right by
// `depth` levels of two spaces each.
void write_memory_record_pretty(std::string& out, const MemoryRecord& record, int depth) {
  json::Writer w(json::Writer::Style::Pretty);
  write_memory_record_json(w, record);
  const std::string text = w.take();
  // A zero or negative depth appends the text unshifted.
  if (depth <= 0) {
    out += text;
    return;
  }
  // Strings never hold a raw line feed (it is escaped), so every line feed
  // starts a layout line that moves `depth` levels right.
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  // The first line gets no pad, since it continues wherever `out` already ends. A depth of 2, for
  // example, inserts four spaces after each line feed.
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == '\n') out += pad;
  }
}

// ---------------------------------------------------------------------------
// Readers.

Status<json::Error> read_memory_record_json(json::Reader& reader, MemoryRecord& out) {
  // These wrappers instantiate the shared readers for the text reader. Unlike
  // memory_record_from_json_text they do not call finish, so the reader is left just after the
  // value.
  return read_record(reader, out);
}
Status<json::Error> read_lifecycle_json(json::Reader& reader, LifecycleMetadata& out) {
  return read_lifecycle(reader, out);
}
Status<json::Error> read_asset_json(json::Reader& reader, MemoryAssetDescriptor& out) {
  return read_asset(reader, out);
}

// finish runs only after a successful read. A failure from either step becomes the Error's
// to_string text.
Result<MemoryRecord, std::string> memory_record_from_json_text(std::string_view text) {
  json::Reader reader(text);
  MemoryRecord record;
  auto st = read_record(reader, record);
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  return record;
}

// The value-form readers reuse the same templates over json::ValueReader and have no finish step.
Result<LifecycleMetadata, std::string> lifecycle_from_json_value(const json::Value& value) {
  json::ValueReader reader(value);
  LifecycleMetadata lifecycle;
  if (auto st = read_lifecycle(reader, lifecycle); !st) return err(st.error().to_string());
  return lifecycle;
}

Result<MemoryAssetDescriptor, std::string> asset_from_json_value(const json::Value& value) {
  json::ValueReader reader(value);
  MemoryAssetDescriptor asset;
  if (auto st = read_asset(reader, asset); !st) return err(st.error().to_string());
  return asset;
}

Result<std::vector<MemoryAssetDescriptor>, std::string> assets_from_json_value(
    const json::Value& value) {
  // `value` is read as a list of asset objects through read_assets. The first bad element fails
  // the whole list.
  json::ValueReader reader(value);
  std::vector<MemoryAssetDescriptor> assets;
  if (auto st = read_assets(reader, assets); !st) return err(st.error().to_string());
  return assets;
}

}  // namespace qv
