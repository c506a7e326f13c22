/*
 * Builds and merges an evidence-backed memory graph and derives its string ids. Ids come from
 * SHA-256 suffixes of kinds and canonical texts. `add_node` and `add_edge` validate first, then
 * either insert or merge into the stored element. Each keeps evidence lists sorted and unique, and
 * keeps the shared `evidence_index_` and `record_evidence_` maps in step with every stored
 * pointer. `add_semantic_node` and `add_record_edge` are throwing wrappers that build a
 * well-formed element and expect the add to succeed.
 */
#include "core/graph/graph.h"

#include <algorithm>
#include <stdexcept>

#include "base/debug_form.h"
#include "base/digest.h"
#include "base/hex.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Ordering is the defaulted field-by-field `<=>`, so pointers differing only in `source_uri` both
// survive, even though they share one `key()`.
void sort_and_dedup(std::vector<EvidencePointer>& evidence) {
  std::sort(evidence.begin(), evidence.end());
  evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());
}

// Validation runs before anything is sorted or stored, so a failed add
// leaves the graph as it was.
std::optional<GraphError> first_invalid(const std::vector<EvidencePointer>& evidence) {
  // Only the first invalid pointer is reported, in caller order, because this runs before sorting.
  for (const EvidencePointer& pointer : evidence) {
    if (!pointer.is_valid()) return GraphError::invalid_evidence(pointer.key());
  }
  return std::nullopt;
}

// An absent incoming value never overwrites, and comparison is bytewise, so times only order
// correctly if they share one fixed-width format.
void keep_smaller(std::optional<std::string>& stored, const std::optional<std::string>& incoming) {
  if (incoming && (!stored || *incoming < *stored)) stored = incoming;
}

void keep_larger(std::optional<std::string>& stored, const std::optional<std::string>& incoming) {
  if (incoming && (!stored || *incoming > *stored)) stored = incoming;
}

// Adds the sorted, unique `incoming` pointers to the sorted, unique `stored`
// list, keeping it sorted and unique.
void merge_evidence(std::vector<EvidencePointer>& stored, const std::vector<EvidencePointer>& incoming) {
  // Each pointer costs a binary search plus a vector insert, and stored items behind it shift; an
  // equal pointer already present is skipped.
  for (const EvidencePointer& pointer : incoming) {
    auto at = std::lower_bound(stored.begin(), stored.end(), pointer);
    if (at == stored.end() || *at != pointer) stored.insert(at, pointer);
  }
}

// Values above 100 clamp to 1.0; for example 37 gives 0.37 and 150 gives 1.0.
float percent_confidence(uint8_t percent) {
  return static_cast<float>(std::min<unsigned>(percent, 100u)) / 100.0f;
}

// The NUL ends the kind name, so each (kind, key) pair yields a distinct index key, and equal
// canonical keys under different kinds stay separate nodes.
std::string canonical_index_key(MemoryNodeKind kind, std::string_view canonical_key) {
  std::string key(as_str(kind));
  key.push_back('\0');
  key.append(canonical_key);
  return key;
}

}  // namespace

std::string_view as_str(MemoryNodeKind kind) {
  switch (kind) {
    case MemoryNodeKind::Person: return "person";
    case MemoryNodeKind::Organization: return "organization";
    case MemoryNodeKind::Place: return "place";
    case MemoryNodeKind::Object: return "object";
    case MemoryNodeKind::Activity: return "activity";
    case MemoryNodeKind::Topic: return "topic";
    case MemoryNodeKind::Event: return "event";
    case MemoryNodeKind::Preference: return "preference";
    case MemoryNodeKind::Trait: return "trait";
    case MemoryNodeKind::ProfileFact: return "profile_fact";
    case MemoryNodeKind::TemporalAnchor: return "temporal_anchor";
    case MemoryNodeKind::Session: return "session";
    case MemoryNodeKind::Turn: return "turn";
    case MemoryNodeKind::Asset: return "asset";
  }
  // Reached only for a value outside the enumerators, which gives an empty name.
  return "";
}

std::string_view as_str(MemoryEdgeKind kind) {
  switch (kind) {
    case MemoryEdgeKind::MentionedIn: return "mentioned_in";
    case MemoryEdgeKind::SaidBy: return "said_by";
    case MemoryEdgeKind::About: return "about";
    case MemoryEdgeKind::ParticipatedIn: return "participated_in";
    case MemoryEdgeKind::Likes: return "likes";
    case MemoryEdgeKind::Dislikes: return "dislikes";
    case MemoryEdgeKind::HasTrait: return "has_trait";
    case MemoryEdgeKind::HasProfileFact: return "has_profile_fact";
    case MemoryEdgeKind::LocatedAt: return "located_at";
    case MemoryEdgeKind::OccurredOn: return "occurred_on";
    case MemoryEdgeKind::Before: return "before";
    case MemoryEdgeKind::After: return "after";
    case MemoryEdgeKind::Supports: return "supports";
    case MemoryEdgeKind::Contradicts: return "contradicts";
    case MemoryEdgeKind::Supersedes: return "supersedes";
    case MemoryEdgeKind::HasAsset: return "has_asset";
  }
  return "";
}

std::string_view as_str(EvidenceKind kind) {
  switch (kind) {
    case EvidenceKind::Record: return "record";
    case EvidenceKind::Turn: return "turn";
    case EvidenceKind::Asset: return "asset";
  }
  return "";
}

// The pointer takes the record's id and source_uri and the asset's uri, with no turn index, so it
// passes `is_valid` whenever the record id is not blank.
EvidencePointer EvidencePointer::asset(const MemoryRecord& record, const MemoryAssetDescriptor& asset) {
  return EvidencePointer{EvidenceKind::Asset, record.id, std::nullopt, asset.uri, record.source_uri};
}

std::string EvidencePointer::key() const {
  switch (kind) {
    case EvidenceKind::Record:
      return "record:" + record_id;
    case EvidenceKind::Turn:
      // For example, record "r1" with turn 3 gives "turn:r1:3".
      return "turn:" + record_id + ":" + std::to_string(turn_index.value_or(0));
    case EvidenceKind::Asset:
      return "asset:" + record_id + ":" + asset_uri.value_or("");
  }
  return {};
}

bool EvidencePointer::is_valid() const {
  // A record id of only white space is rejected for every kind before the kind-specific field
  // check.
  if (trim_white_space(record_id).empty()) return false;
  switch (kind) {
    case EvidenceKind::Record: return !turn_index && !asset_uri;
    case EvidenceKind::Turn: return turn_index && !asset_uri;
    case EvidenceKind::Asset: return asset_uri && !turn_index;
  }
  return false;
}

MemoryNode MemoryNode::evidence_backed(MemoryNodeKind kind, std::string label, std::string canonical_key,
                                       EvidencePointer evidence) {
  MemoryNode node;
  // This must run before `canonical_key` is moved into the node below.
  node.id = graph_node_id(kind, canonical_key);
  node.kind = kind;
  node.label = std::move(label);
  node.canonical_key = std::move(canonical_key);
  node.evidence.push_back(std::move(evidence));
  return node;
}

std::string debug_form(const GraphError& error) {
  std::string_view name;
  std::string_view field;
  switch (error.kind) {
    // The comma operator sets both the variant name and its single field name in one statement.
    case GraphError::Kind::NodeWithoutEvidence: name = "NodeWithoutEvidence", field = "node_id"; break;
    case GraphError::Kind::EdgeWithoutEvidence: name = "EdgeWithoutEvidence", field = "edge_id"; break;
    case GraphError::Kind::InvalidEvidence: name = "InvalidEvidence", field = "evidence_key"; break;
    case GraphError::Kind::MissingSourceNode: name = "MissingSourceNode", field = "node_id"; break;
    case GraphError::Kind::MissingTargetNode: name = "MissingTargetNode", field = "node_id"; break;
  }
  return debug_struct(name, {{field, debug_quote(error.value)}});
}

std::string stable_suffix(std::string_view text) {
  const Sha256Digest digest = sha256(text);
  // 8 digest bytes give 16 hex digits, so distinct texts can in principle share a suffix.
  return hex_encode(digest.data(), 8);
}

std::string graph_node_id(MemoryNodeKind kind, std::string_view canonical_key) {
  return "node:" + std::string(as_str(kind)) + ":" + stable_suffix(canonical_key);
}

std::string graph_edge_id(std::string_view source, std::string_view target, MemoryEdgeKind kind) {
  // The NUL separator keeps ("ab","c") and ("a","bc") apart, and swapping source and target gives
  // a different id, so edges are directed.
  std::string joined(source);
  joined.push_back('\0');
  joined.append(target);
  return "edge:" + std::string(as_str(kind)) + ":" + stable_suffix(joined);
}

void MemoryGraph::index_evidence_item(const EvidencePointer& pointer, const std::string& owner_id) {
  // The key is used for `evidence_index_` before it is moved into the per-record set at the end.
  std::string key = pointer.key();
  evidence_index_[key].insert(owner_id);
  auto record = record_evidence_.find(pointer.record_id);
  // Record ids are looked up as given, untrimmed, so `record_evidence_` groups keys by the exact
  // id string.
  if (record == record_evidence_.end()) record = record_evidence_.emplace(pointer.record_id, IdSet{}).first;
  record->second.insert(std::move(key));
}

Result<std::string, GraphError> MemoryGraph::add_node(MemoryNode node) {
  // The error carries the caller's `node.id`, which may be empty or arbitrary since nothing here
  // derives it.
  if (node.evidence.empty()) return err(GraphError::node_without_evidence(node.id));
  if (auto invalid = first_invalid(node.evidence)) return err(std::move(*invalid));
  sort_and_dedup(node.evidence);

  // Identity on merge is decided by kind plus canonical key, not by `node.id`; a differing
  // incoming id is ignored and the stored one is returned.
  const std::string index_key = canonical_index_key(node.kind, node.canonical_key);
  if (auto indexed = canonical_index_.find(index_key); indexed != canonical_index_.end()) {
    const std::string stored_id = indexed->second;
    auto stored = nodes_.find(stored_id);
    // The canonical index and the node map are only written together below, so a dangling index
    // entry means that pairing was broken.
    if (stored == nodes_.end()) throw std::logic_error("canonical index points to node");
    MemoryNode& target = stored->second;
    target.confidence = std::max(target.confidence, node.confidence);
    merge_evidence(target.evidence, node.evidence);
    keep_smaller(target.first_seen, node.first_seen);
    keep_larger(target.last_seen, node.last_seen);
    // The stored pointers are indexed under this id already; indexing the
    // whole merged list again would change nothing and cost quadratic time
    // on nodes many records share.
    for (const EvidencePointer& pointer : node.evidence) index_evidence_item(pointer, stored_id);
    return stored_id;
  }

  // Indexing uses the node's own id before `node` is moved into the map.
  std::string id = node.id;
  for (const EvidencePointer& pointer : node.evidence) index_evidence_item(pointer, id);
  canonical_index_.insert_or_assign(index_key, id);
  nodes_.insert_or_assign(id, std::move(node));
  return id;
}

Result<std::string, GraphError> MemoryGraph::add_edge(MemoryEdge edge) {
  // Endpoints are checked before evidence, so an edge to an unknown node reports the missing node
  // even when its evidence is also empty or invalid.
  if (!nodes_.contains(edge.source)) return err(GraphError::missing_source_node(edge.source));
  if (!nodes_.contains(edge.target)) return err(GraphError::missing_target_node(edge.target));
  if (edge.evidence.empty()) return err(GraphError::edge_without_evidence(edge.id));
  if (auto invalid = first_invalid(edge.evidence)) return err(std::move(*invalid));
  sort_and_dedup(edge.evidence);

  // Edge identity is the caller's `edge.id`, not recomputed from source, target and kind; on merge
  // the stored source, target and kind stay.
  std::string id = edge.id;
  auto stored = edges_.find(id);
  if (stored != edges_.end()) {
    MemoryEdge& target = stored->second;
    target.weight = std::max(target.weight, edge.weight);
    target.confidence = std::max(target.confidence, edge.confidence);
    // The numerically lower state wins, for example a stored state of value 2 merged with an
    // incoming 0 becomes 0.
    if (static_cast<uint32_t>(edge.lifecycle_state) < static_cast<uint32_t>(target.lifecycle_state)) {
      target.lifecycle_state = edge.lifecycle_state;
    }
    merge_evidence(target.evidence, edge.evidence);
    keep_smaller(target.first_seen, edge.first_seen);
    keep_larger(target.last_seen, edge.last_seen);
    // As for nodes: only the incoming pointers can be new to the index.
    for (const EvidencePointer& pointer : edge.evidence) index_evidence_item(pointer, id);
    return id;
  }
  // Adjacency is written only on first insert, because a merged edge keeps its stored endpoints,
  // which are already recorded.
  outgoing_[edge.source].insert(id);
  incoming_[edge.target].insert(id);
  stored = edges_.emplace(id, std::move(edge)).first;
  // Indexing reads from the stored copy because `edge` has been moved.
  for (const EvidencePointer& pointer : stored->second.evidence) index_evidence_item(pointer, id);
  return id;
}

std::string MemoryGraph::add_semantic_node(uint8_t confidence_percent, MemoryNodeKind kind, std::string_view label,
                                           const EvidencePointer& evidence, const std::optional<std::string>& time) {
  // Labels with the same `canonical_label` form merge into one node; the label of the first add
  // stays as display text.
  std::string key = std::string(as_str(kind)) + ":" + canonical_label(label);
  MemoryNode node = MemoryNode::evidence_backed(kind, std::string(label), std::move(key), evidence);
  node.confidence = percent_confidence(confidence_percent);
  node.first_seen = time;
  node.last_seen = time;
  auto added = add_node(std::move(node));
  // With one pointer built by the caller, only invalid evidence can fail here, so a failure means
  // the caller broke the REQUIRES clause.
  if (!added) throw std::logic_error("semantic node is valid");
  return std::move(added).value();
}

std::string MemoryGraph::add_record_edge(MemoryLifecycleState state, uint8_t confidence_percent,
                                         std::string_view source, std::string_view target, MemoryEdgeKind kind,
                                         const EvidencePointer& evidence, const std::optional<std::string>& time) {
  // `source` and `target` are not looked up here; a missing node makes `add_edge` fail, and that
  // failure is turned into a throw below.
  MemoryEdge edge;
  edge.id = graph_edge_id(source, target, kind);
  edge.kind = kind;
  edge.source = std::string(source);
  edge.target = std::string(target);
  edge.evidence.push_back(evidence);
  edge.weight = 1.0f;
  edge.confidence = percent_confidence(confidence_percent);
  edge.lifecycle_state = state;
  edge.first_seen = time;
  edge.last_seen = time;
  auto added = add_edge(std::move(edge));
  if (!added) throw std::logic_error("record edge is valid");
  return std::move(added).value();
}

}  // namespace qv
