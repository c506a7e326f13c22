#pragma once
// The record model of the memory store: drawers (`MemoryRecord`) with their
// lifecycle block and asset descriptors, the enumerations they use, the
// visibility filter `Scope`, and the plain inputs and outputs of adding,
// updating and searching records.
//
// Every type here is a plain value: copying copies every field.
// Field order in each struct is the declaration order that the pretty JSON
// text form and the binary form follow; do not reorder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/binary.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/u128.h"

namespace qv {

// ---------------------------------------------------------------------------
// Enumerations. The underlying value is the variant index (the binary code);
// as_str gives the text value used in every JSON form.

// Sensitivity order: a privacy ceiling admits a record whose class is not
// above it (compare with <=).
enum class PrivacyClass : uint32_t {
  Public = 0,
  Internal = 1,
  PiiPotential = 2,
  SecretsPossible = 3,
  Regulated = 4,
};
inline constexpr uint32_t kPrivacyClassCount = 5;

enum class MemoryLifecycleState : uint32_t {
  Active = 0,
  Stale = 1,
  Contradicted = 2,
  Archived = 3,
};
inline constexpr uint32_t kMemoryLifecycleStateCount = 4;

enum class MemoryAssetModality : uint32_t {
  Text = 0,
  Document = 1,
  Audio = 2,
  Image = 3,
  Video = 4,
  Binary = 5,
  Tool = 6,
  Sensor = 7,
  Multimodal = 8,
};
inline constexpr uint32_t kMemoryAssetModalityCount = 9;

enum class MemoryAssetExtractionStatus : uint32_t {
  NativeText = 0,
  Extracted = 1,
  PendingLocalExtractor = 2,
  Unsupported = 3,
};
inline constexpr uint32_t kMemoryAssetExtractionStatusCount = 4;

// Never stored as such: parsed from text and recorded through its text value
// in `LifecycleMetadata::last_feedback_event`.
enum class MemoryFeedbackEvent : uint32_t {
  Retrieved = 0,
  Used = 1,
  Ignored = 2,
  Helped = 3,
  Harmful = 4,
  Corrected = 5,
  Contradicted = 6,
  Stale = 7,
  Archived = 8,
};
inline constexpr uint32_t kMemoryFeedbackEventCount = 9;

// Text values in declaration order (index = variant index).
inline constexpr std::array<std::string_view, kPrivacyClassCount> kPrivacyClassNames = {
    "public", "internal", "pii_potential", "secrets_possible", "regulated"};
inline constexpr std::array<std::string_view, kMemoryLifecycleStateCount>
    kMemoryLifecycleStateNames = {"active", "stale", "contradicted", "archived"};
inline constexpr std::array<std::string_view, kMemoryAssetModalityCount>
    kMemoryAssetModalityNames = {"text",   "document", "audio",  "image",     "video",
                                 "binary", "tool",     "sensor", "multimodal"};
inline constexpr std::array<std::string_view, kMemoryAssetExtractionStatusCount>
    kMemoryAssetExtractionStatusNames = {"native_text", "extracted", "pending_local_extractor",
                                         "unsupported"};
inline constexpr std::array<std::string_view, kMemoryFeedbackEventCount>
    kMemoryFeedbackEventNames = {"retrieved", "used",         "ignored", "helped",  "harmful",
                                 "corrected", "contradicted", "stale",   "archived"};

// Text values ("public", "pii_potential", "pending_local_extractor", ...).
std::string_view as_str(PrivacyClass value);
std::string_view as_str(MemoryLifecycleState value);
std::string_view as_str(MemoryAssetModality value);
std::string_view as_str(MemoryAssetExtractionStatus value);
std::string_view as_str(MemoryFeedbackEvent value);

// Exact, case-sensitive match of a text value, nothing trimmed.
// Error: "unknown privacy class: " + text as given.
Result<PrivacyClass, std::string> privacy_class_from_str(std::string_view text);
// Error: "unknown memory feedback event: " + text as given.
Result<MemoryFeedbackEvent, std::string> memory_feedback_event_from_str(std::string_view text);
// Lenient: trims Unicode white space, lowers A-Z, accepts aliases ("pdf",
// "photo", "transcript", "tool_event", "omni_modal", ...).
// Error: "unknown memory asset modality: " + text as given.
// The JSON record readers do NOT use this; they accept the nine text values only.
Result<MemoryAssetModality, std::string> memory_asset_modality_from_str(std::string_view text);

// Exact text-value lookups without an error text (nothing when unknown).
std::optional<PrivacyClass> privacy_class_from_name(std::string_view name);
std::optional<MemoryLifecycleState> memory_lifecycle_state_from_name(std::string_view name);
std::optional<MemoryAssetModality> memory_asset_modality_from_name(std::string_view name);
std::optional<MemoryAssetExtractionStatus> memory_asset_extraction_status_from_name(
    std::string_view name);

// ---------------------------------------------------------------------------
// Records.

struct LifecycleMetadata {
  MemoryLifecycleState state = MemoryLifecycleState::Active;
  uint8_t confidence_percent = 100;
  uint64_t feedback_count = 0;
  uint64_t helped_count = 0;
  uint64_t harmful_count = 0;
  uint64_t corrected_count = 0;
  uint64_t contradicted_count = 0;
  std::optional<u128> last_used_unix_ms;
  std::optional<u128> last_feedback_unix_ms;
  std::optional<std::string> last_feedback_event;

  // The block of a freshly added record: active, 100 %, counters 0, no times,
  // no last event. Same as a default-constructed value.
  static LifecycleMetadata initial() { return LifecycleMetadata{}; }

  // Applies one feedback event at time `now` in place. Cannot fail.
  void apply_feedback(MemoryFeedbackEvent event, u128 now);

  bool operator==(const LifecycleMetadata&) const = default;
};

struct MemoryAssetDescriptor {
  std::string uri;
  MemoryAssetModality modality = MemoryAssetModality::Text;
  std::optional<std::string> media_type;
  std::optional<std::string> sha256;
  std::optional<uint64_t> bytes;
  std::optional<std::string> extractor;
  MemoryAssetExtractionStatus extraction_status = MemoryAssetExtractionStatus::PendingLocalExtractor;
  std::optional<std::string> text_representation;
  std::string metadata_json;  // a JSON document held as text

  bool operator==(const MemoryAssetDescriptor&) const = default;
};

struct MemoryRecord {
  std::string id;
  std::string content;
  std::string wing;
  std::string room;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  PrivacyClass privacy_class = PrivacyClass::Public;
  LifecycleMetadata lifecycle;
  std::optional<std::string> source_uri;
  std::optional<std::string> source_hash;
  std::vector<MemoryAssetDescriptor> assets;
  std::string metadata_json;  // a JSON document held as text

  bool operator==(const MemoryRecord&) const = default;
};

// Visibility filter of a caller. An absent field restricts nothing.
struct Scope {
  std::vector<std::string> group_ids;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> wing;
  std::optional<std::string> room;
  std::optional<std::string> workspace_id;

  // True when `record` lies inside this scope: exact tenant/agent/wing/room
  // checks, then the workspace and group-sharing facts of the record's
  // metadata_json, then the user rule. Never fails: metadata that is not a
  // JSON object supplies no facts. The privacy class plays no part.
  bool matches_record(const MemoryRecord& record) const;

  bool operator==(const Scope&) const = default;
};

// Input of MemoryStore::add; the store assigns the id.
struct NewMemoryRecord {
  std::string content;
  std::string wing;
  std::string room;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  PrivacyClass privacy_class = PrivacyClass::Public;
  std::optional<std::string> source_uri;
  std::optional<std::string> source_hash;
  std::vector<MemoryAssetDescriptor> assets;
  std::string metadata_json;
  std::optional<LifecycleMetadata> lifecycle;  // absent: the initial block

  bool operator==(const NewMemoryRecord&) const = default;
};

// Change of a field that may itself be absent on the record:
//   std::nullopt            keep the stored value
//   std::optional(nullopt)  clear the field (a tool argument given as null)
//   "text"                  set it
using OptionalTextUpdate = std::optional<std::optional<std::string>>;

// Input of MemoryStore::update; an absent field keeps the stored value.
struct UpdateMemoryRecord {
  std::optional<std::string> content;
  std::optional<std::string> wing;
  std::optional<std::string> room;
  OptionalTextUpdate tenant_id;
  OptionalTextUpdate user_id;
  OptionalTextUpdate agent_id;
  std::optional<PrivacyClass> privacy_class;
  std::optional<LifecycleMetadata> lifecycle;
  OptionalTextUpdate source_uri;
  OptionalTextUpdate source_hash;
  std::optional<std::vector<MemoryAssetDescriptor>> assets;
  std::optional<std::string> metadata_json;

  bool operator==(const UpdateMemoryRecord&) const = default;
};

struct SearchRequest {
  std::string query;
  Scope scope;
  std::optional<PrivacyClass> privacy_ceiling;  // absent: no ceiling
  std::size_t limit = 0;                        // the most hits returned

  bool operator==(const SearchRequest&) const = default;
};

struct SearchHit {
  MemoryRecord record;
  float score = 0.0f;
  std::vector<std::string> reasons;  // each "lane:<name>"

  bool operator==(const SearchHit&) const = default;
};

// True when `ceiling` admits a record of class `privacy` (absent: no ceiling).
inline bool privacy_admits(std::optional<PrivacyClass> ceiling, PrivacyClass privacy) {
  return !ceiling || static_cast<uint32_t>(privacy) <= static_cast<uint32_t>(*ceiling);
}

// ---------------------------------------------------------------------------
// JSON value form (tool results): objects with keys in byte order, absent
// optionals as null, enumerations as their text values.

json::Value to_json_value(PrivacyClass value);
json::Value to_json_value(MemoryLifecycleState value);
json::Value to_json_value(MemoryAssetModality value);
json::Value to_json_value(MemoryAssetExtractionStatus value);
json::Value to_json_value(MemoryFeedbackEvent value);
json::Value to_json_value(const MemoryAssetDescriptor& asset);
// Fails only when a time exceeds 2^64-1 (the value form's integer range).
Result<json::Value, std::string> to_json_value(const LifecycleMetadata& lifecycle);
Result<json::Value, std::string> to_json_value(const MemoryRecord& record);

// ---------------------------------------------------------------------------
// JSON text form (snapshot files): keys in declaration order, absent
// optionals as null, times as decimal integers of any size. Cannot fail.

// Writes the record as one value into a document being written field by field.
void write_memory_record_json(json::Writer& writer, const MemoryRecord& record);

// Appends the record as pretty JSON starting with its opening brace at the
// current position; inner lines are indented (depth + 1) * 2 spaces and the
// closing brace depth * 2 spaces, so a caller that is writing an enclosing
// pretty document at nesting depth `depth` can embed the record in place.
void write_memory_record_pretty(std::string& out, const MemoryRecord& record, int depth = 0);

// ---------------------------------------------------------------------------
// JSON readers. Both accept the keyed form (keys in any order, unknown keys
// skipped, a repeated key refused, missing optionals none, `lifecycle`,
// `assets` and the last three descriptor fields defaulted) and the
// positional form (an array of the field values in field order).

// Text reader: reads one record at the reader's position, leaving it after
// the record. Errors carry the position (json::Error::to_string gives
// "<message> at line L column C").
Status<json::Error> read_memory_record_json(json::Reader& reader, MemoryRecord& out);
Status<json::Error> read_lifecycle_json(json::Reader& reader, LifecycleMetadata& out);
Status<json::Error> read_asset_json(json::Reader& reader, MemoryAssetDescriptor& out);
// A whole document holding one record (white space may surround it).
Result<MemoryRecord, std::string> memory_record_from_json_text(std::string_view text);

// Value reader (tool arguments): errors carry no position.
Result<LifecycleMetadata, std::string> lifecycle_from_json_value(const json::Value& value);
Result<MemoryAssetDescriptor, std::string> asset_from_json_value(const json::Value& value);
// A JSON array of descriptors; anything else: "invalid type: <found>, expected a sequence".
Result<std::vector<MemoryAssetDescriptor>, std::string> assets_from_json_value(
    const json::Value& value);

// ---------------------------------------------------------------------------
// Binary form: the record's fields in declaration order with nothing around
// them (the enclosing file carries the version).

void write_memory_record_binary(BinaryWriter& writer, const MemoryRecord& record);
// Reads one record and advances past exactly its bytes. Errors: "invalid
// value: integer `<code>`, expected variant index 0 <= i < <count>", "tag for
// enum is not valid, found <tag>", "string is not valid utf8...", "io error: ...".
Result<MemoryRecord, std::string> read_memory_record_binary(BinaryReader& reader);

}  // namespace qv
