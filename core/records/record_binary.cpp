// Binary form of the records: fields in declaration order, nothing else.

#include <string>

#include "base/binary.h"
#include "core/records/contracts.h"

namespace qv {

namespace {

// An optional field: its tag, then the value when present.
template <typename T, typename Write>
void write_optional(BinaryWriter& w, const std::optional<T>& value, Write write_value) {
  // The tag is written in both cases, so a reader always consumes exactly one tag and then reads a
  // value only when the tag is set. `write_value` is a BinaryWriter member applied to `w`.
  w.write_option_tag(value.has_value());
  if (value) (w.*write_value)(*value);
}

void write_optional_text(BinaryWriter& w, const std::optional<std::string>& text) {
  write_optional(w, text, &BinaryWriter::write_text);
}

void write_optional_u128(BinaryWriter& w, const std::optional<u128>& value) {
  write_optional(w, value, &BinaryWriter::write_u128);
}

// Lifecycle fields go out in this exact order, and read_lifecycle reads them back in the same
// order, so a change to one side must be made to the other.
void write_lifecycle(BinaryWriter& w, const LifecycleMetadata& lifecycle) {
  // Enums are stored as their underlying number widened to 32 bits.
  w.write_enum(static_cast<uint32_t>(lifecycle.state));
  // confidence_percent takes a single byte in the stream.
  w.write_u8(lifecycle.confidence_percent);
  w.write_u64(lifecycle.feedback_count);
  w.write_u64(lifecycle.helped_count);
  w.write_u64(lifecycle.harmful_count);
  w.write_u64(lifecycle.corrected_count);
  w.write_u64(lifecycle.contradicted_count);
  write_optional_u128(w, lifecycle.last_used_unix_ms);
  write_optional_u128(w, lifecycle.last_feedback_unix_ms);
  write_optional_text(w, lifecycle.last_feedback_event);
}

// The order mirrors read_asset. uri and metadata_json carry no tag and are always written, even
// when empty.
void write_asset(BinaryWriter& w, const MemoryAssetDescriptor& asset) {
  w.write_text(asset.uri);
  w.write_enum(static_cast<uint32_t>(asset.modality));
  write_optional_text(w, asset.media_type);
  write_optional_text(w, asset.sha256);
  write_optional(w, asset.bytes, &BinaryWriter::write_u64);
  write_optional_text(w, asset.extractor);
  w.write_enum(static_cast<uint32_t>(asset.extraction_status));
  write_optional_text(w, asset.text_representation);
  w.write_text(asset.metadata_json);
}

// Each reader stops at the first error; `out` is then unspecified and the
// caller drops it.

#define QV_TRY_READ(target, expr)                       \
  do {                                                  \
    auto qv_read_ = (expr);                             \
    if (!qv_read_) return err(std::move(qv_read_).error()); \
    target = std::move(*qv_read_);                      \
  } while (false)

// Wraps read_text in the Status form so it composes with QV_TRY. `out` is replaced only when the
// read succeeds.
Status<std::string> read_text(BinaryReader& r, std::string& out) {
  QV_TRY_READ(out, r.read_text());
  return Unit{};
}

// An optional field: its tag, then the value when the tag says present.
template <typename T, typename Read>
Status<std::string> read_optional(BinaryReader& r, std::optional<T>& out, Read read_value) {
  // When the tag says absent, nothing more is consumed and `out` is cleared, so a reused optional
  // cannot keep an earlier value.
  bool present = false;
  QV_TRY_READ(present, r.read_option_tag());
  if (!present) {
    out.reset();
    return Unit{};
  }
  QV_TRY_READ(out, (r.*read_value)());
  return Unit{};
}

Status<std::string> read_optional_text(BinaryReader& r, std::optional<std::string>& out) {
  return read_optional(r, out, &BinaryReader::read_text);
}

Status<std::string> read_optional_u128(BinaryReader& r, std::optional<u128>& out) {
  return read_optional(r, out, &BinaryReader::read_u128);
}

// The variant count is handed to the reader along with the code. The cast below relies on the
// returned code naming a variant of E, so `count` must be E's number of variants.
template <typename E>
Status<std::string> read_enum(BinaryReader& r, uint32_t count, E& out) {
  uint32_t code = 0;
  QV_TRY_READ(code, r.read_enum(count));
  out = static_cast<E>(code);
  return Unit{};
}

// Unlike QV_TRY_READ, this passes an already formed Status back unchanged instead of unwrapping a
// value.
#define QV_TRY(expr)                     \
  do {                                   \
    auto qv_status_ = (expr);            \
    if (!qv_status_) return qv_status_;  \
  } while (false)

Status<std::string> read_lifecycle(BinaryReader& r, LifecycleMetadata& out) {
  QV_TRY(read_enum(r, kMemoryLifecycleStateCount, out.state));
  QV_TRY_READ(out.confidence_percent, r.read_u8());
  QV_TRY_READ(out.feedback_count, r.read_u64());
  QV_TRY_READ(out.helped_count, r.read_u64());
  QV_TRY_READ(out.harmful_count, r.read_u64());
  QV_TRY_READ(out.corrected_count, r.read_u64());
  QV_TRY_READ(out.contradicted_count, r.read_u64());
  QV_TRY(read_optional_u128(r, out.last_used_unix_ms));
  QV_TRY(read_optional_u128(r, out.last_feedback_unix_ms));
  QV_TRY(read_optional_text(r, out.last_feedback_event));
  return Unit{};
}

Status<std::string> read_asset(BinaryReader& r, MemoryAssetDescriptor& out) {
  QV_TRY(read_text(r, out.uri));
  QV_TRY(read_enum(r, kMemoryAssetModalityCount, out.modality));
  QV_TRY(read_optional_text(r, out.media_type));
  QV_TRY(read_optional_text(r, out.sha256));
  QV_TRY(read_optional(r, out.bytes, &BinaryReader::read_u64));
  QV_TRY(read_optional_text(r, out.extractor));
  QV_TRY(read_enum(r, kMemoryAssetExtractionStatusCount, out.extraction_status));
  QV_TRY(read_optional_text(r, out.text_representation));
  QV_TRY(read_text(r, out.metadata_json));
  return Unit{};
}

// Reads in the order write_memory_record_binary writes. The stream has no field names or lengths,
// so one field out of step misreads everything after it.
Status<std::string> read_record(BinaryReader& r, MemoryRecord& out) {
  QV_TRY(read_text(r, out.id));
  QV_TRY(read_text(r, out.content));
  QV_TRY(read_text(r, out.wing));
  QV_TRY(read_text(r, out.room));
  QV_TRY(read_optional_text(r, out.tenant_id));
  QV_TRY(read_optional_text(r, out.user_id));
  QV_TRY(read_optional_text(r, out.agent_id));
  QV_TRY(read_enum(r, kPrivacyClassCount, out.privacy_class));
  QV_TRY(read_lifecycle(r, out.lifecycle));
  QV_TRY(read_optional_text(r, out.source_uri));
  QV_TRY(read_optional_text(r, out.source_hash));
  uint64_t count = 0;
  QV_TRY_READ(count, r.read_count());
  // Cleared first so a reused record does not keep assets from an earlier read.
  out.assets.clear();
  // A damaged count must not reserve what the input does not back.
  out.assets.reserve(capped_reservation<MemoryAssetDescriptor>(count));
  // Each asset is read into a fresh local and appended only when complete. On an error, `out`
  // keeps the assets read before the failing one.
  for (uint64_t i = 0; i < count; ++i) {
    MemoryAssetDescriptor asset;
    QV_TRY(read_asset(r, asset));
    out.assets.push_back(std::move(asset));
  }
  QV_TRY(read_text(r, out.metadata_json));
  return Unit{};
}

#undef QV_TRY
#undef QV_TRY_READ

}  // namespace

// The order here is the whole format and must match read_record field for field. For example, an
// absent tenant_id writes only its tag, while a present one writes the tag and then the text.
void write_memory_record_binary(BinaryWriter& writer, const MemoryRecord& record) {
  writer.write_text(record.id);
  writer.write_text(record.content);
  writer.write_text(record.wing);
  writer.write_text(record.room);
  write_optional_text(writer, record.tenant_id);
  write_optional_text(writer, record.user_id);
  write_optional_text(writer, record.agent_id);
  writer.write_enum(static_cast<uint32_t>(record.privacy_class));
  write_lifecycle(writer, record.lifecycle);
  write_optional_text(writer, record.source_uri);
  write_optional_text(writer, record.source_hash);
  // The count precedes the assets so the reader knows how many follow. An empty list writes a zero
  // count and no asset bytes.
  writer.write_count(record.assets.size());
  for (const auto& asset : record.assets) write_asset(writer, asset);
  writer.write_text(record.metadata_json);
}

// read_record fills a default-constructed record. Its Status error is moved into the Result, and
// on success the filled record is returned.
Result<MemoryRecord, std::string> read_memory_record_binary(BinaryReader& reader) {
  MemoryRecord record;
  if (auto st = read_record(reader, record); !st) return err(std::move(st).error());
  return record;
}

}  // namespace qv
