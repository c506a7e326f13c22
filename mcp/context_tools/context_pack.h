#pragma once
// quorvalent_context_pack: one search turned into a bounded bundle of
// verbatim evidence for a model. Each ranked hit becomes an evidence envelope
// holding an excerpt of the record's content (never a summary), its
// provenance, an event time read from its metadata and the local device id;
// the excerpts together stay within a character budget. Fixed contracts
// around the envelopes are what the model-vendor adapter checks later. Each
// call logs one telemetry event of kind "context_pack".

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

inline constexpr std::string_view kContextPackMode = "bounded_local_context_pack";
inline constexpr std::string_view kContextPackSurfaceSchema = "quorvalent_context_pack_product_surface_contract_v1";

// Argument defaults and bounds. Out-of-range values are clamped, never refused.
inline constexpr uint64_t kContextPackDefaultLimit = 5;
inline constexpr uint64_t kContextPackMinLimit = 1;
inline constexpr uint64_t kContextPackMaxLimit = 50;
inline constexpr uint64_t kContextPackDefaultMaxChars = 4000;
inline constexpr uint64_t kContextPackMinMaxChars = 256;
inline constexpr uint64_t kContextPackMaxMaxChars = 20000;
inline constexpr uint64_t kContextPackMinCharsPerHit = 64;
inline constexpr uint64_t kContextPackMaxCharsPerHit = 8000;

// The seven failure-mode controls of the answerability policy, every one true
// in a pack; the adapter accepts exactly this set.
inline constexpr std::string_view kContextPackFailureModeControls[] = {
    "temporal_reasoning_requires_explicit_evidence_order",
    "count_math_requires_explicit_evidence_items",
    "person_place_disambiguation_requires_direct_span",
    "contradiction_supersession_requires_explicit_order",
    "state_evolution_requires_explicit_change_and_temporal_scope",
    "insufficient_evidence_requires_abstention",
    "abstention_is_terminal_for_memory_derived_claims",
};

// The metadata keys an event time is taken from, first match wins.
inline constexpr std::string_view kContextPackEventTimeKeys[] = {
    "event_time", "date", "datetime", "date_time", "session_date", "session_datetime", "created_at", "timestamp",
};

// The clamped numbers of one call.
struct ContextPackBudget {
  uint64_t limit = kContextPackDefaultLimit;
  uint64_t max_chars = kContextPackDefaultMaxChars;
  uint64_t max_chars_per_hit = kContextPackDefaultMaxChars;
};

// `limit`, `max_chars` and `max_chars_per_hit` of `arguments`, each an
// unsigned JSON integer or else absent, defaulted and clamped: limit 1..50
// (default 5), max_chars 256..20000 (default 4000), max_chars_per_hit
// 64..8000 (default max_chars) and then at most max_chars.
ContextPackBudget context_pack_budget(const json::Value& arguments);

// The event time of a record's metadata text: the first of the keys above
// whose value is a string that bounded_context_pack_event_time accepts;
// nothing for metadata that does not parse as an object.
std::optional<std::string> context_pack_event_time(std::string_view metadata_json);

// The answerability policy every pack states; the adapter hashes it.
json::Value context_pack_answerability_policy();

// Reads the local device identity document of a store directory.
using LocalDeviceDocument = json::Value (*)(const std::filesystem::path& store_dir);

// The pack for `arguments`, stamped with the document that `local_device`
// gives for `store_dir`. Errors, in this order: "quorvalent_context_pack
// requires query"; "unknown privacy class: <text>"; the store's error text;
// the learning policy's load error; "store is busy: ..." when another process
// holds the store; the telemetry log's error. The log is read before the
// search runs, so a broken log fails the call before anything is written; no
// failure leaves an event behind.
//
// Side effects: opening creates the store directory; `local_device` may write
// the identity files; telemetry.json gets one event (digests, no texts).
Result<json::Value, std::string> context_pack_with_device(const std::filesystem::path& store_dir,
                                                          const json::Value& arguments,
                                                          LocalDeviceDocument local_device);

// quorvalent_context_pack: context_pack_with_device stamped with the device
// identity of `store_dir`, whose reading may create or rewrite the identity
// and signing key files.
Result<json::Value, std::string> context_pack_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments);

}  // namespace qv
