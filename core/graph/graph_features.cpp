/*
 * Scores how well a memory record matches a parsed query by looking up the graph elements filed
 * under the record's evidence keys. candidate_features_for_record builds one key for the record,
 * one per transcript turn and one per asset. It feeds each key to accumulate_features, which
 * gathers element ids, matched intents, focus and subject hits and modality cues into one
 * GraphCandidateFeatures. A shared seen set keeps a node's text from being searched twice across
 * keys. normalize_candidate_features then sorts and deduplicates the lists and turns their counts
 * into a capped weighted score.
 */
#include "core/graph/graph_features.h"

#include <algorithm>
#include <optional>

#include "core/graph/graph.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Per-item weights of the score. With 2 intents, 3 focus hits, 1 modality cue and 7 elements
// (counted as 5), the sum is 0.09 + 0.054 + 0.03 + 0.02 = 0.194 before the cap.
constexpr float kIntentWeight = 0.045f;
constexpr float kFocusWeight = 0.018f;
constexpr float kModalityWeight = 0.03f;
constexpr float kElementWeight = 0.004f;
constexpr std::size_t kMaxCountedElements = 5;

// Nodes whose key has this prefix are skipped, both as elements and as edge endpoints, so they add
// no ids, intents or hits.
constexpr std::string_view kProvenanceViewPrefix = "asset_view:";

// Trait and ProfileFact both answer Profile; any kind not listed answers no intent.
std::optional<GraphQueryIntent> node_intent(MemoryNodeKind kind) {
  switch (kind) {
    case MemoryNodeKind::Preference: return GraphQueryIntent::Preference;
    case MemoryNodeKind::Trait:
    case MemoryNodeKind::ProfileFact: return GraphQueryIntent::Profile;
    case MemoryNodeKind::Place: return GraphQueryIntent::Place;
    case MemoryNodeKind::Activity: return GraphQueryIntent::Activity;
    case MemoryNodeKind::Object: return GraphQueryIntent::Object;
    case MemoryNodeKind::TemporalAnchor: return GraphQueryIntent::Temporal;
    case MemoryNodeKind::Asset: return GraphQueryIntent::Modality;
    default: return std::nullopt;
  }
}

// OccurredOn, Before and After all answer Temporal, and Contradicts and Supersedes answer Change;
// unlisted kinds answer none.
std::optional<GraphQueryIntent> edge_intent(MemoryEdgeKind kind) {
  switch (kind) {
    case MemoryEdgeKind::Likes:
    case MemoryEdgeKind::Dislikes: return GraphQueryIntent::Preference;
    case MemoryEdgeKind::HasTrait:
    case MemoryEdgeKind::HasProfileFact: return GraphQueryIntent::Profile;
    case MemoryEdgeKind::LocatedAt: return GraphQueryIntent::Place;
    case MemoryEdgeKind::ParticipatedIn: return GraphQueryIntent::Activity;
    case MemoryEdgeKind::About: return GraphQueryIntent::Object;
    case MemoryEdgeKind::OccurredOn:
    case MemoryEdgeKind::Before:
    case MemoryEdgeKind::After: return GraphQueryIntent::Temporal;
    case MemoryEdgeKind::Contradicts:
    case MemoryEdgeKind::Supersedes: return GraphQueryIntent::Change;
    case MemoryEdgeKind::HasAsset: return GraphQueryIntent::Modality;
    default: return std::nullopt;
  }
}

bool is_provenance_view(const MemoryNode& node) { return node.canonical_key.starts_with(kProvenanceViewPrefix); }

// An intent counts only when the query asked for it; matched_intents is a set, so repeats add
// nothing.
void match_intent(const GraphQueryCues& cues, std::optional<GraphQueryIntent> intent, GraphCandidateFeatures& features) {
  if (intent && cues.intents.contains(*intent)) features.matched_intents.insert(*intent);
}

// Focus hits on the label and canonical key of a node, and subject hits when
// it is a person. A node reached again adds the same hits, so `seen` skips it
// (a turn node is the endpoint of many edges and its label is long).
void collect_node_hits(const GraphQueryCues& cues, const MemoryNode& node, GraphCandidateFeatures& features,
                       std::set<std::string_view>& seen) {
  // seen holds views of ids owned by nodes_, which stay valid as long as the graph is not changed
  // during the call.
  if (!seen.insert(node.id).second) return;
  collect_focus_term_hits(cues.focus_terms, node.label, features.focus_hits);
  collect_focus_term_hits(cues.focus_terms, node.canonical_key, features.focus_hits);
  // Subject terms are searched only on Person nodes.
  if (node.kind == MemoryNodeKind::Person) {
    collect_focus_term_hits(cues.subject_terms, node.label, features.subject_hits);
    collect_focus_term_hits(cues.subject_terms, node.canonical_key, features.subject_hits);
  }
}

template <typename T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

void collect_focus_term_hits(const std::vector<std::string>& terms, std::string_view text,
                             std::vector<std::string>& hits) {
  // terms must be sorted for binary_search, and the focus and subject lists from
  // parse_graph_query_cues are. Each run is lowered with ASCII rules into one reused buffer, and
  // hits are appended with repeats for normalize_candidate_features to remove.
  if (terms.empty()) return;
  std::string token;
  for_each_alphanumeric_run(text, [&](std::string_view piece) {
    token.assign(piece);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (std::binary_search(terms.begin(), terms.end(), token)) hits.push_back(token);
  });
}

void normalize_candidate_features(GraphCandidateFeatures& features) {
  sort_unique(features.element_ids);
  sort_unique(features.focus_hits);
  sort_unique(features.subject_hits);
  sort_unique(features.matched_modality_cues);
  // Counts are taken after deduplication, and at most five element ids are counted.
  const std::size_t intents = features.matched_intents.size();
  const std::size_t focus = features.focus_hits.size();
  const std::size_t subjects = features.subject_hits.size();
  const std::size_t modalities = features.matched_modality_cues.size();
  const std::size_t elements = std::min(features.element_ids.size(), kMaxCountedElements);
  // Subject hits matter only to this zero check and add no weight; element ids without any other
  // hit give a score of zero.
  if (intents == 0 && focus == 0 && subjects == 0 && modalities == 0) {
    features.score = 0.0f;
    return;
  }
  float score = kIntentWeight * static_cast<float>(intents);
  score = score + kFocusWeight * static_cast<float>(focus);
  score = score + kModalityWeight * static_cast<float>(modalities);
  score = score + kElementWeight * static_cast<float>(elements);
  features.score = std::min(score, kGraphFeatureScoreCap);
}

// Starts a fresh seen set and leaves the lists unsorted and the score untouched;
// normalize_candidate_features has to run afterwards.
void MemoryGraph::accumulate_candidate_features_for_evidence_key(const GraphQueryCues& cues,
                                                                 std::string_view evidence_key,
                                                                 GraphCandidateFeatures& features) const {
  std::set<std::string_view> seen;
  accumulate_features(cues, evidence_key, features, seen);
}

void MemoryGraph::accumulate_features(const GraphQueryCues& cues, std::string_view evidence_key,
                                      GraphCandidateFeatures& features, std::set<std::string_view>& seen) const {
  // evidence_index_ maps a key to ids that may name a node or an edge. The id is tried as a node
  // first, then as an edge, and an id found in neither is skipped.
  auto owners = evidence_index_.find(evidence_key);
  if (owners == evidence_index_.end()) return;
  const bool modality_intent = cues.intents.contains(GraphQueryIntent::Modality);
  for (const std::string& id : owners->second) {
    if (auto found = nodes_.find(id); found != nodes_.end()) {
      const MemoryNode& node = found->second;
      if (is_provenance_view(node)) continue;
      features.element_ids.push_back(id);
      match_intent(cues, node_intent(node.kind), features);
      collect_node_hits(cues, node, features, seen);
      // An asset node adds each asked modality cue it answers; cues are checked only when the
      // query has the Modality intent.
      if (node.kind == MemoryNodeKind::Asset && modality_intent) {
        for (GraphModalityCue cue : cues.modality_cues) {
          if (asset_node_matches_modality_cue(node, cue)) features.matched_modality_cues.push_back(cue);
        }
      }
      continue;
    }
    auto found = edges_.find(id);
    if (found == edges_.end()) continue;
    const MemoryEdge& edge = found->second;
    auto source = nodes_.find(edge.source);
    auto target = nodes_.find(edge.target);
    // An endpoint missing from nodes_ becomes null and is left out of the checks below, while the
    // edge itself still counts.
    const MemoryNode* source_node = source == nodes_.end() ? nullptr : &source->second;
    const MemoryNode* target_node = target == nodes_.end() ? nullptr : &target->second;
    if ((source_node && is_provenance_view(*source_node)) || (target_node && is_provenance_view(*target_node))) {
      continue;
    }
    features.element_ids.push_back(id);
    match_intent(cues, edge_intent(edge.kind), features);
    // A HasAsset edge answers a cue when either endpoint does; a non-asset endpoint never matches,
    // so only the asset side decides.
    if (edge.kind == MemoryEdgeKind::HasAsset && modality_intent) {
      for (GraphModalityCue cue : cues.modality_cues) {
        const bool source_answers = source_node && asset_node_matches_modality_cue(*source_node, cue);
        const bool target_answers = target_node && asset_node_matches_modality_cue(*target_node, cue);
        if (source_answers || target_answers) features.matched_modality_cues.push_back(cue);
      }
    }
    if (source_node) collect_node_hits(cues, *source_node, features, seen);
    if (target_node) collect_node_hits(cues, *target_node, features, seen);
  }
}

GraphCandidateFeatures MemoryGraph::candidate_features_for_record(const GraphQueryCues& cues,
                                                                  const MemoryRecord& record) const {
  GraphCandidateFeatures features;
  std::set<std::string_view> seen;
  // Keys take the forms "record:<id>", "turn:<id>:<turn index>" for each parsed turn, and each
  // asset's evidence pointer key. One seen set spans them all, and element ids reached through
  // several keys are merged by the final normalisation.
  accumulate_features(cues, "record:" + record.id, features, seen);
  for (const TranscriptTurn& turn : parse_transcript_turns(record.content)) {
    accumulate_features(cues, "turn:" + record.id + ":" + std::to_string(turn.turn_index), features, seen);
  }
  for (const MemoryAssetDescriptor& asset : record.assets) {
    accumulate_features(cues, EvidencePointer::asset(record, asset).key(), features, seen);
  }
  normalize_candidate_features(features);
  return features;
}

}  // namespace qv
