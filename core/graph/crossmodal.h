#pragma once
// Cross-modal candidate fusion: after the engine has ranked a search's
// candidates, evidence it cannot see raises some of them. A query may name
// media ("the screenshot", "the voicemail") or point into an asset ("segment
// 3", "page 4", "at 01:02:03", "00:10-00:25"); candidates whose assets answer
// gain reciprocal-rank terms (offset 50), and their reasons say why.
//
// An asset takes part only when its metadata_json declares the versioned
// contracts below; anything else (unparsable metadata, a missing member, a
// member of the wrong JSON type, another contract version) simply fails the
// check. Nothing here fails loudly or keeps state between calls.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/records/contracts.h"
#include "core/host/environment.h"
#include "core/graph/graph_cues.h"
#include "core/retrieval/hybrid_search.h"
#include "core/store/store.h"
#include "core/retrieval/tokenizer.h"

namespace qv {

// ---------------------------------------------------------------------------
// Modality cues and focus-term hits.

// Only the ASCII letters and digits of `text`, in order, letters lowered:
// "Q3-Report.pdf" gives "q3reportpdf".
std::string normalize_focus_token_for_matching(std::string_view text);

// The cue whose graph word list holds `token` exactly (case-sensitive; the
// callers pass normalised tokens), or nothing.
std::optional<GraphModalityCue> modality_cues_for_token(std::string_view token);

// True when an asset of this modality answers the cue: document, audio,
// image, video, tool and sensor assets answer the cue of their name, a
// multimodal asset every cue, text and binary assets none.
bool asset_answers_modality_cue(MemoryAssetModality modality, GraphModalityCue cue);

// The focus terms that go with each modality cue of a query.
using FocusTermMap = std::map<GraphModalityCue, std::vector<std::string>>;

// Ties the query's focus terms (normalised) to the cues named in their clause
// (clauses end at "then", "and", "but", "or"); a graph cue left without terms
// gets all of them. Empty when the query names no medium or no focus term
// survives normalisation.
FocusTermMap focus_term_map_for_query(std::string_view query, const GraphQueryCues& cues);

// The graph modality cues in the order the normalised query tokens name them,
// then those no token names, in their own order.
std::vector<GraphModalityCue> ordered_modality_cues_for_query(
    std::string_view query, std::span<const GraphModalityCue> modality_cues);

// How many of `terms` (each non-empty, counted once) occur in the normalised
// content, followed by one space and the normalised text representation of
// the asset when it has one.
std::size_t count_focus_term_hits_for_asset(const MemoryRecord& record,
                                             const MemoryAssetDescriptor& asset,
                                             std::span<const std::string> terms);

// The best focus-term hit count of the record's assets over the cues that
// have terms in `map`, each cue counted on the assets that answer it; 0 when
// no cue has terms or no asset answers. Freshness and contracts play no part.
std::size_t modality_focus_hit_count(const MemoryRecord& record,
                                     std::span<const GraphModalityCue> cues,
                                     const FocusTermMap& map);

// ---------------------------------------------------------------------------
// Asset metadata contracts. Every predicate taking a metadata value expects
// the parsed metadata_json of the asset; a value that is not an object fails.

// "text_offsets", "document_page_regions", "audio_timeline_segments",
// "image_regions", "video_frame_timeline", "binary_byte_ranges",
// "tool_event_fields", "sensor_event_series", "multimodal_asset_views".
std::string_view evidence_view_slot_for_modality(MemoryAssetModality modality);

// Reads the "asset_freshness" block the store writes: fresh unless marked
// stale, and after a source change only when a native embedding was ingested
// again for the current content fingerprint. Unparsable text is not fresh.
bool asset_is_fresh_for_cross_modal_fusion(std::string_view metadata_json);

// The asset's metadata parses and declares the fusion contracts for its
// modality.
bool asset_has_cross_modal_fusion_contract(const MemoryAssetDescriptor& asset);
// Identity, provenance and cross-modal fusion contracts ("rrf" candidate
// fusion), the fusion block's "modality" matching when it names one.
bool asset_has_cross_modal_fusion_contracts(MemoryAssetModality modality,
                                            const json::Value& metadata);

// Identity and provenance contracts plus an ingested, valid native embedding
// whose slot is declared and probed as local and model-free.
bool asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality modality,
                                                     const json::Value& metadata);

// The "vector" of a "native_embedding_ingest" value: 1 to 4096 finite numbers
// matching "vector_dimensions", each rounded to the nearest float (a finite
// value beyond the float range becomes an infinity); else nothing.
std::optional<std::vector<float>> native_embedding_vector_from_ingest(const json::Value& ingest);
bool native_embedding_ingest_vector_is_valid(const json::Value& ingest);

bool native_embedding_slot_matches_contract(MemoryAssetModality modality,
                                            const json::Value& metadata, std::string_view slot_id);
// `slots` is the "native_vector_slots" value.
bool native_embedding_runtime_probe_matches_contract(MemoryAssetModality modality,
                                                     const json::Value& slots,
                                                     std::string_view slot_id);

// Local-only, model-free evidence views declared for the modality.
bool asset_has_native_evidence_views_contract(MemoryAssetModality modality,
                                              const json::Value& metadata);
// The evidence views list the modality's view slot with a coordinate system.
bool native_evidence_views_support_modality(MemoryAssetModality modality,
                                            const json::Value& metadata);

// ---------------------------------------------------------------------------
// Temporal alignment cues and evidence spans.

struct TemporalAlignmentCues {
  std::optional<std::uint64_t> segment_index;
  std::optional<std::uint64_t> frame_index;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> timestamp_ms;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range_ms;  // start <= end

  bool empty() const {
    return !segment_index && !frame_index && !page && !timestamp_ms && !range_ms;
  }
  bool operator==(const TemporalAlignmentCues&) const = default;
};

// The query's cue tokens: ASCII-lowered, split at runs of Unicode white
// space, each trimmed at both ends of everything but ASCII letters and
// digits, '-', ',', '.' and ':'; empty pieces dropped.
std::vector<std::string> temporal_cue_tokens(std::string_view query);

// Reads "segment N", "frame N", "page N" (or "segment:N"), the first clock
// time and the first time range of the query. A range may be written with
// '-', "->", "-->" or an en dash between two clock times.
TemporalAlignmentCues parse_temporal_alignment_cues(std::string_view query);

// "M:S" or "H:M:S", seconds with an optional fraction after '.' or ','
// (its first three digits, as milliseconds); nothing for any other shape,
// a sign other than a leading '+', or a value beyond 64 bits.
std::optional<std::uint64_t> parse_timestamp_millis(std::string_view text);

// The number after `keyword` (within the next three tokens) or after
// "keyword:" in one token; nothing when none, or when the first number found
// does not fit in 64 bits.
std::optional<std::uint64_t> parse_number_after_keyword(std::span<const std::string> tokens,
                                                        std::string_view keyword);

// Identity, provenance and evidence-span contracts.
bool asset_has_evidence_span_contracts(const json::Value& metadata);

bool span_contains_timestamp(const json::Value& span, std::uint64_t t);
// Both ends included: touching counts as overlap.
bool span_overlaps_range(const json::Value& span, std::uint64_t start, std::uint64_t end);
// Every present cue holds for the span; empty cues match every span.
bool span_matches_temporal_cues(const json::Value& span, const TemporalAlignmentCues& cues);

struct TemporalMatch {
  bool matched = false;
  bool exact = false;  // a matching span's "timestamp_ms" is the cue's timestamp

  bool operator==(const TemporalMatch&) const = default;
};

// Looks at the record's fresh assets with the fusion contract (answering a
// cue of `modality_cues` when there are any) that declare evidence spans and
// evidence views for their modality.
TemporalMatch temporal_match_for_record(const MemoryRecord& record,
                                        const TemporalAlignmentCues& cues,
                                        std::span<const GraphModalityCue> modality_cues);

// ---------------------------------------------------------------------------
// Fusion.

struct CrossModalCandidate {
  std::string id;
  std::size_t hits = 0;
  float score = 0.0f;  // the document's score on entry
};

// Id to 1-based rank, candidates ordered by hits descending, then score
// descending (NaN last), then id ascending bytewise. A repeated id keeps its
// later rank.
TextMap<std::size_t> rank_cross_modal_candidates(std::vector<CrossModalCandidate> candidates);

// A fusion weight read from an environment value: a decimal number (sign,
// fraction, exponent, "inf", "infinity", "nan" in any case), nothing trimmed.
// Unset or unreadable gives 0, a negative value 0, a value above `max` gives
// `max`; a NaN passes through (and later adds nothing).
float fusion_weight_from_text(const std::optional<std::string>& text, float max);

inline constexpr float kNativeEmbeddingRrfWeightMax = 0.45f;
inline constexpr float kProvenanceViewRrfWeightMax = 0.35f;

// Reads QUORVALENT_NATIVE_EMBEDDING_RRF_WEIGHT and
// QUORVALENT_PROVENANCE_VIEW_RRF_WEIGHT from `env` and fuses.
std::vector<FusedDocument> apply_cross_modal_candidate_fusion_with_native_query_embedding(
    const MemoryStore& store, std::string_view query, std::vector<FusedDocument> list,
    const Environment& env = Environment::process());

// Adds to each document 1/(position + 50) and the modality, focus, priority,
// temporal, native-embedding and provenance-view terms its record earns,
// appends the matching reasons (each once) and re-sorts in the ranking order.
// The same documents come back; a query naming no medium and no temporal cue
// returns the list untouched.
std::vector<FusedDocument> apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
    const MemoryStore& store, std::string_view query, std::vector<FusedDocument> list,
    float native_weight, float provenance_weight);

}  // namespace qv
