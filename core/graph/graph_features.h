#pragma once
// Ranking features a search candidate draws from the memory graph: which of
// the query's intents, focus words, named people and media the graph elements
// built from the record answer, and the small score they add (0 to 0.16).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/graph_cues.h"

namespace qv {

struct GraphCandidateFeatures {
  std::vector<std::string> element_ids;            // reached nodes and edges; sorted, unique
  std::vector<std::string> focus_hits;             // query focus terms found; sorted, unique
  std::vector<std::string> subject_hits;           // query subject terms found on people; sorted, unique
  std::vector<GraphModalityCue> matched_modality_cues;  // ascending, unique
  std::set<GraphQueryIntent> matched_intents;
  float score = 0.0f;

  bool operator==(const GraphCandidateFeatures&) const = default;
};

// The most a candidate's graph features add to its score.
inline constexpr float kGraphFeatureScoreCap = 0.16f;

// Adds to `hits` every term of `terms` that equals one of the graph query
// tokens of `text` (see graph_query_tokens), once per occurrence.
// REQUIRES: `terms` sorted ascending, as GraphQueryCues keeps its lists.
void collect_focus_term_hits(const std::vector<std::string>& terms, std::string_view text,
                             std::vector<std::string>& hits);

// Sorts and de-duplicates the lists and sets `score`: 0 when no intent, focus,
// subject or modality matched, else
// min(0.045*intents + 0.018*focus + 0.03*modalities + 0.004*min(elements, 5), 0.16)
// in 32-bit floats, added in that order.
void normalize_candidate_features(GraphCandidateFeatures& features);

}  // namespace qv
