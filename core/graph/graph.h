#pragma once
// The memory graph: a small in-memory graph of people, places, things,
// activities, preferences, profile facts, times, sessions, turns and assets,
// built over the candidate records of one search. Every node and edge is
// backed by evidence pointers into the records it was read from; ids derive
// from kinds and canonical texts, so the same records always give the same
// graph and adding something twice merges into what is there.
//
// Use from search orchestration (one graph per search, dropped afterwards):
//
//   GraphQueryCues cues = parse_graph_query_cues(query);
//   if (!cues.intents.empty()) {
//     MemoryGraph graph;
//     for (const MemoryRecord* r : candidates) graph.index_record(*r);
//     for (const MemoryRecord* r : candidates) {
//       float bonus = graph.candidate_features_for_record(cues, *r).score;  // 0 to 0.16
//       if (bonus > 0) ...add it to the candidate's fused score
//     }
//   }
//
// This header is the entry point: it also brings the graph's text rules
// (graph_extract.h), transcript turns (graph_turns.h), query cues
// (graph_cues.h), candidate features (graph_features.h) and asset evidence
// spans (graph_assets.h).

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/records/contracts.h"
#include "core/graph/graph_assets.h"
#include "core/graph/graph_cues.h"
#include "core/graph/graph_extract.h"
#include "core/graph/graph_features.h"
#include "core/graph/graph_turns.h"

namespace qv {

// The text names are part of node ids and canonical keys.
enum class MemoryNodeKind : uint8_t {
  Person = 0,
  Organization = 1,
  Place = 2,
  Object = 3,  // a liked thing; also an asset provenance view
  Activity = 4,
  Topic = 5,
  Event = 6,
  Preference = 7,
  Trait = 8,
  ProfileFact = 9,
  TemporalAnchor = 10,
  Session = 11,
  Turn = 12,
  Asset = 13,
};

enum class MemoryEdgeKind : uint8_t {
  MentionedIn = 0,
  SaidBy = 1,
  About = 2,
  ParticipatedIn = 3,
  Likes = 4,
  Dislikes = 5,
  HasTrait = 6,
  HasProfileFact = 7,
  LocatedAt = 8,
  OccurredOn = 9,
  Before = 10,
  After = 11,
  Supports = 12,
  Contradicts = 13,
  Supersedes = 14,
  HasAsset = 15,
};

enum class EvidenceKind : uint8_t {
  Record = 0,  // the record as a whole
  Turn = 1,    // one transcript turn of the record's content
  Asset = 2,   // one asset attached to the record
};

// Text names: "person", "profile_fact", "temporal_anchor", ...;
// "mentioned_in", "has_asset", ...; "record", "turn", "asset".
std::string_view as_str(MemoryNodeKind kind);
std::string_view as_str(MemoryEdgeKind kind);
std::string_view as_str(EvidenceKind kind);

// Where a node or edge was read from. Ordered field by field in declaration
// order (absent before present, texts bytewise).
struct EvidencePointer {
  EvidenceKind kind = EvidenceKind::Record;
  std::string record_id;
  std::optional<uint32_t> turn_index;       // present exactly for Turn
  std::optional<std::string> asset_uri;     // present exactly for Asset
  std::optional<std::string> source_uri;    // the record's, carried along, never checked

  // The pointer of one asset of a record: kind Asset, the record's id and
  // source_uri, the asset's uri.
  static EvidencePointer asset(const MemoryRecord& record, const MemoryAssetDescriptor& asset);

  // "record:<id>", "turn:<id>:<index>" (0 when absent), "asset:<id>:<uri>"
  // ("" when absent). Pointers differing only in source_uri share a key.
  std::string key() const;

  // A record_id that is not blank, and turn_index/asset_uri present exactly
  // as the kind requires.
  bool is_valid() const;

  auto operator<=>(const EvidencePointer&) const = default;
  bool operator==(const EvidencePointer&) const = default;
};

struct MemoryNode {
  std::string id;             // graph_node_id(kind, canonical_key)
  MemoryNodeKind kind = MemoryNodeKind::Person;
  std::string label;          // display text as first seen
  std::string canonical_key;  // decides node identity
  std::vector<EvidencePointer> evidence;  // sorted, unique, never empty once stored
  float confidence = 1.0f;    // 0 to 1; the larger wins on merge
  std::optional<std::string> first_seen;  // bytewise smaller wins on merge
  std::optional<std::string> last_seen;   // bytewise larger wins on merge

  // A node with id graph_node_id(kind, canonical_key), the one pointer as
  // evidence, confidence 1 and no times.
  static MemoryNode evidence_backed(MemoryNodeKind kind, std::string label, std::string canonical_key,
                                    EvidencePointer evidence);

  bool operator==(const MemoryNode&) const = default;
};

struct MemoryEdge {
  std::string id;  // graph_edge_id(source, target, kind)
  MemoryEdgeKind kind = MemoryEdgeKind::MentionedIn;
  std::string source;  // must name a node of the graph
  std::string target;  // must name a node of the graph
  std::vector<EvidencePointer> evidence;  // sorted, unique, never empty once stored
  float weight = 1.0f;      // the larger wins on merge
  float confidence = 1.0f;  // the larger wins on merge
  MemoryLifecycleState lifecycle_state = MemoryLifecycleState::Active;  // the lower wins on merge
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;

  bool operator==(const MemoryEdge&) const = default;
};

// The one error type of graph operations.
struct GraphError {
  enum class Kind : uint8_t {
    NodeWithoutEvidence,  // `node_id`: a node added with no evidence
    EdgeWithoutEvidence,  // `edge_id`: an edge added with no evidence
    InvalidEvidence,      // `evidence_key`: the key of the first invalid pointer
    MissingSourceNode,    // `node_id`: the edge's source is not in the graph
    MissingTargetNode,    // `node_id`: the edge's target is not in the graph
  };

  Kind kind = Kind::NodeWithoutEvidence;
  std::string value;  // the variant's one field

  static GraphError node_without_evidence(std::string node_id) {
    return {Kind::NodeWithoutEvidence, std::move(node_id)};
  }
  static GraphError edge_without_evidence(std::string edge_id) {
    return {Kind::EdgeWithoutEvidence, std::move(edge_id)};
  }
  static GraphError invalid_evidence(std::string evidence_key) {
    return {Kind::InvalidEvidence, std::move(evidence_key)};
  }
  static GraphError missing_source_node(std::string node_id) {
    return {Kind::MissingSourceNode, std::move(node_id)};
  }
  static GraphError missing_target_node(std::string node_id) {
    return {Kind::MissingTargetNode, std::move(node_id)};
  }

  bool operator==(const GraphError&) const = default;
};

// Structured debug form, as in `InvalidEvidence { evidence_key: "record: " }`.
std::string debug_form(const GraphError& error);

// The first 8 bytes of the SHA-256 of the text, as 16 lower-case hex digits.
std::string stable_suffix(std::string_view text);
// "node:<kind>:" + stable_suffix(canonical_key).
std::string graph_node_id(MemoryNodeKind kind, std::string_view canonical_key);
// "edge:<kind>:" + stable_suffix(source + NUL + target).
std::string graph_edge_id(std::string_view source, std::string_view target, MemoryEdgeKind kind);

class MemoryGraph {
 public:
  template <typename V>
  using TextMap = std::map<std::string, V, std::less<>>;
  using IdSet = std::set<std::string, std::less<>>;

  MemoryGraph() = default;

  // Inserts the node, or merges it into the stored node of the same kind and
  // canonical key (larger confidence, evidence union, widest first/last seen;
  // the stored id, label and key stay). Returns the id the content is now
  // stored under. Fails, leaving the graph unchanged, with
  // NodeWithoutEvidence or InvalidEvidence.
  Result<std::string, GraphError> add_node(MemoryNode node);

  // Inserts the edge, or merges it into the stored edge with its id (larger
  // weight and confidence, lower lifecycle state, evidence union, widest
  // times). Fails, leaving the graph unchanged, with MissingSourceNode,
  // MissingTargetNode (checked first), EdgeWithoutEvidence or
  // InvalidEvidence.
  Result<std::string, GraphError> add_edge(MemoryEdge edge);

  // Adds a node with canonical key "<kind>:" + canonical_label(label),
  // confidence min(percent, 100) / 100 and both times `time`.
  // REQUIRES: `evidence` is valid (a broken invariant throws std::logic_error).
  std::string add_semantic_node(uint8_t confidence_percent, MemoryNodeKind kind, std::string_view label,
                                const EvidencePointer& evidence, const std::optional<std::string>& time);

  // Adds an edge of weight 1, confidence min(percent, 100) / 100, the given
  // state and both times `time`.
  // REQUIRES: both nodes exist and `evidence` is valid (else std::logic_error).
  std::string add_record_edge(MemoryLifecycleState state, uint8_t confidence_percent, std::string_view source,
                              std::string_view target, MemoryEdgeKind kind, const EvidencePointer& evidence,
                              const std::optional<std::string>& time);

  // Adds the nodes and edges one record yields: its session, metadata date
  // and place, each transcript turn with its speaker, preferences, facts and
  // activities, and each asset with its evidence spans. Never fails; a
  // record whose id is blank contributes nothing.
  void index_record(const MemoryRecord& record);

  // The graph features of one record for a query: what the nodes and edges
  // citing the record, its turns and its assets answer of the cues. A record
  // the graph does not know gives empty features and score 0. Reads only.
  GraphCandidateFeatures candidate_features_for_record(const GraphQueryCues& cues,
                                                       const MemoryRecord& record) const;

  // Adds what the elements citing one evidence key contribute to `features`
  // (not normalised).
  void accumulate_candidate_features_for_evidence_key(const GraphQueryCues& cues, std::string_view evidence_key,
                                                      GraphCandidateFeatures& features) const;

  const TextMap<MemoryNode>& nodes() const { return nodes_; }
  const TextMap<MemoryEdge>& edges() const { return edges_; }
  // Key: kind name, NUL, canonical key.
  const TextMap<std::string>& canonical_index() const { return canonical_index_; }
  const TextMap<IdSet>& outgoing() const { return outgoing_; }
  const TextMap<IdSet>& incoming() const { return incoming_; }
  // Evidence key to the ids of every node and edge citing it.
  const TextMap<IdSet>& evidence_index() const { return evidence_index_; }
  // Record id to every evidence key indexed for it.
  const TextMap<IdSet>& record_evidence() const { return record_evidence_; }

 private:
  void index_evidence_item(const EvidencePointer& pointer, const std::string& owner_id);
  // The accumulation, skipping the hit collection of nodes in `seen`.
  void accumulate_features(const GraphQueryCues& cues, std::string_view evidence_key,
                           GraphCandidateFeatures& features, std::set<std::string_view>& seen) const;

  TextMap<MemoryNode> nodes_;
  TextMap<MemoryEdge> edges_;
  TextMap<std::string> canonical_index_;
  TextMap<IdSet> outgoing_;
  TextMap<IdSet> incoming_;
  TextMap<IdSet> evidence_index_;
  TextMap<IdSet> record_evidence_;
};

}  // namespace qv
