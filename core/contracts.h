#pragma once
// The record model of the memory store: drawers (`MemoryRecord`) with their
// lifecycle block and asset descriptors, the enumerations they use, the
// visibility filter `Scope`, and the plain inputs and outputs of adding,
// updating and searching records.
//
// Every type here is a plain value: copying copies every field.
// Field order in each struct is the declaration order that the pretty JSON
// text form and the binary form follow; do not reorder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Pretty JSON text form (snapshot files): keys in declaration order, two-space
// indent, absent optionals as null, times as decimal integers of any size.
// Appends the object starting with its opening brace at the current position;
// inner lines are indented (depth + 1) * 2 spaces and the closing brace
// depth * 2 spaces, so a caller that is writing an enclosing pretty document at
// nesting depth `depth` can embed the record in place. Cannot fail.
void write_memory_record_pretty(std::string& out, const MemoryRecord& record, int depth = 0);

}  // namespace qv
