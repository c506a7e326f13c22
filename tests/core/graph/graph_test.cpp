/*
 * Tests the lower-level MemoryGraph API. It covers id derivation and the key, validity and
 * ordering rules of EvidencePointer. It also covers merging in add_semantic_node and
 * add_record_edge, the error values of add_node and add_edge, and the debug text of GraphError.
 * GraphState copies all seven maps the graph exposes, so a test can compare the graph before and
 * after a rejected add and show that a failure leaves nothing behind. The pointer helpers set only
 * the fields that their kind allows, which is what is_valid demands.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

EvidencePointer record_ptr(std::string id) {
  // Only kind and record id are set; the turn index, the asset uri and the last optional stay
  // absent, as a valid Record pointer requires.
  return {EvidenceKind::Record, std::move(id), std::nullopt, std::nullopt, std::nullopt};
}
EvidencePointer turn_ptr(std::string id, std::optional<uint32_t> index) {
  // The turn index is passed through, so a test can build an invalid Turn pointer by passing
  // nullopt.
  return {EvidenceKind::Turn, std::move(id), index, std::nullopt, std::nullopt};
}
EvidencePointer asset_ptr(std::string id, std::optional<std::string> uri) {
  return {EvidenceKind::Asset, std::move(id), std::nullopt, std::move(uri), std::nullopt};
}

// A snapshot of every map, to show that a failed add changes nothing.
struct GraphState {
  MemoryGraph::TextMap<MemoryNode> nodes;
  MemoryGraph::TextMap<MemoryEdge> edges;
  MemoryGraph::TextMap<std::string> canonical;
  MemoryGraph::TextMap<MemoryGraph::IdSet> outgoing, incoming, evidence, records;
  explicit GraphState(const MemoryGraph& g)
      : nodes(g.nodes()), edges(g.edges()), canonical(g.canonical_index()), outgoing(g.outgoing()),
        incoming(g.incoming()), evidence(g.evidence_index()), records(g.record_evidence()) {}
  // The defaulted comparison is member-wise, so a change to any of the seven maps breaks equality.
  bool operator==(const GraphState&) const = default;
};

// The expected values pin the derivation, so any change to hashing or key text changes these
// strings. Node ids are "node:", the kind's text, a colon and stable_suffix of the canonical key.
// Edge ids use "edge:", the kind and a suffix over both endpoints.
TEST(GraphIds, DeriveFromSha256OfCanonicalTexts) {
  EXPECT_EQ(stable_suffix(""), "e3b0c44298fc1c14");
  EXPECT_EQ(graph_node_id(MemoryNodeKind::Person, "person:alice"), "node:person:bc2ce38e6a0c5811");
  EXPECT_EQ(graph_node_id(MemoryNodeKind::ProfileFact, ""), "node:profile_fact:e3b0c44298fc1c14");
  EXPECT_EQ(graph_edge_id("node:person:x", "node:place:y", MemoryEdgeKind::LocatedAt),
            "edge:located_at:bd3b1b0710027601");
  // Source and target are not interchangeable.
  EXPECT_NE(graph_edge_id("a", "b", MemoryEdgeKind::About), graph_edge_id("b", "a", MemoryEdgeKind::About));
  // Different splits of the same characters give different ids, so the endpoints are not hashed as
  // a plain concatenation.
  EXPECT_NE(graph_edge_id("a", "bc", MemoryEdgeKind::About), graph_edge_id("ab", "c", MemoryEdgeKind::About));
}

// A key is the kind prefix, the record id, then the turn index or the asset uri. A missing index
// prints as 0 and a missing uri as empty, so a key alone cannot show validity. A pointer is valid
// only with a non-blank record id and exactly the field its kind uses.
TEST(EvidencePointer, KeysAndValidity) {
  const struct {
    const char* name;
    EvidencePointer pointer;
    const char* key;
    bool valid;
  } cases[] = {
      {"record", record_ptr("r1"), "record:r1", true},
      {"turn", turn_ptr("r1", 4), "turn:r1:4", true},
      {"turn without index", turn_ptr("r1", std::nullopt), "turn:r1:0", false},
      {"asset", asset_ptr("r1", "a.png"), "asset:r1:a.png", true},
      {"asset without uri", asset_ptr("r1", std::nullopt), "asset:r1:", false},
      {"blank record id", record_ptr(" "), "record: ", false},
      {"record with turn index", {EvidenceKind::Record, "r1", 1u, std::nullopt, std::nullopt}, "record:r1", false},
      {"turn with asset uri", {EvidenceKind::Turn, "r1", 1u, "u", std::nullopt}, "turn:r1:1", false},
      {"asset with turn index", {EvidenceKind::Asset, "r1", 1u, "u", std::nullopt}, "asset:r1:u", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pointer.key(), c.key) << c.name;
    EXPECT_EQ(c.pointer.is_valid(), c.valid) << c.name;
  }
  // source_uri never enters the key, so pointers differing only in source share one key.
  EvidencePointer with_source = record_ptr("r1");
  with_source.source_uri = "file:///x";
  EXPECT_EQ(with_source.key(), "record:r1");
}

// The order compares kind first (Record before Turn), then record id, then turn index. An absent
// index sorts before any value, and indexes compare numerically, so 2 comes before 10. An absent
// source_uri sorts before an empty one, and uris compare bytewise, so "B" comes before "a".
TEST(EvidencePointer, OrderFieldByFieldAbsentFirst) {
  EXPECT_LT(record_ptr("z"), turn_ptr("a", 1));
  EXPECT_LT(turn_ptr("a", 9), turn_ptr("b", 1));
  EXPECT_LT(turn_ptr("a", std::nullopt), turn_ptr("a", 0));
  EXPECT_LT(turn_ptr("a", 2), turn_ptr("a", 10));
  EvidencePointer with_source = record_ptr("r");
  with_source.source_uri = "";
  EXPECT_LT(record_ptr("r"), with_source);
  EXPECT_LT(asset_ptr("r", "B"), asset_ptr("r", "a"));
  EXPECT_LT(asset_ptr("r", "a"), asset_ptr("r", "\xc3\xa9"));  // bytes compare unsigned
}

TEST(MemoryGraphNodes, SameCanonicalLabelMergesIntoFirstNode) {
  MemoryGraph graph;
  const std::string first =
      graph.add_semantic_node(80, MemoryNodeKind::Person, "Alice Smith", turn_ptr("r2", 1), std::nullopt);
  const std::string second =
      graph.add_semantic_node(90, MemoryNodeKind::Person, "  alice   smith ", record_ptr("r1"), std::nullopt);
  EXPECT_EQ(first, second);
  ASSERT_EQ(graph.nodes().size(), 1u);
  const MemoryNode& node = graph.nodes().at(first);
  EXPECT_EQ(node.label, "Alice Smith");
  EXPECT_EQ(node.canonical_key, "person:alice smith");
  EXPECT_EQ(node.id, graph_node_id(MemoryNodeKind::Person, "person:alice smith"));
  EXPECT_EQ(node.evidence, (std::vector<EvidencePointer>{record_ptr("r1"), turn_ptr("r2", 1)}));
  EXPECT_FLOAT_EQ(node.confidence, 0.9f);
  EXPECT_EQ(graph.evidence_index().at("record:r1"), MemoryGraph::IdSet{first});
  EXPECT_EQ(graph.record_evidence().at("r2"), MemoryGraph::IdSet{"turn:r2:1"});
}

// The kind is part of the canonical key, so one label under two kinds gives two ids.
TEST(MemoryGraphNodes, SameLabelOfAnotherKindIsAnotherNode) {
  MemoryGraph graph;
  const std::string place = graph.add_semantic_node(100, MemoryNodeKind::Place, "Paris", record_ptr("r"), std::nullopt);
  const std::string thing = graph.add_semantic_node(100, MemoryNodeKind::Object, "Paris", record_ptr("r"), std::nullopt);
  EXPECT_NE(place, thing);
  EXPECT_EQ(graph.nodes().size(), 2u);
}

// first_seen takes the earlier and last_seen the later of the dates given. Adding 2024-05-02 and
// then 2023-01-01 gives the range 2023-01-01 to 2024-05-02, and the undated third add keeps both.
TEST(MemoryGraphNodes, SeenTimesWidenAndSurviveAnUndatedAdd) {
  MemoryGraph graph;
  const std::string id = graph.add_semantic_node(100, MemoryNodeKind::Place, "Oslo", record_ptr("r1"), "2024-05-02");
  graph.add_semantic_node(100, MemoryNodeKind::Place, "Oslo", record_ptr("r2"), "2023-01-01");
  graph.add_semantic_node(100, MemoryNodeKind::Place, "Oslo", record_ptr("r3"), std::nullopt);
  const MemoryNode& node = graph.nodes().at(id);
  EXPECT_EQ(node.first_seen, "2023-01-01");
  EXPECT_EQ(node.last_seen, "2024-05-02");
}

// Percent is divided by 100, so 37 gives exactly 0.37f, and 255 is capped to 1.0.
TEST(MemoryGraphNodes, ConfidenceFromPercentCapsAt100) {
  MemoryGraph graph;
  const std::string a = graph.add_semantic_node(37, MemoryNodeKind::Topic, "a", record_ptr("r"), std::nullopt);
  const std::string b = graph.add_semantic_node(255, MemoryNodeKind::Topic, "b", record_ptr("r"), std::nullopt);
  EXPECT_EQ(graph.nodes().at(a).confidence, 0.37f);
  EXPECT_EQ(graph.nodes().at(b).confidence, 1.0f);
}

// An identical second add, with the same kind, label, pointer and date, leaves every map
// unchanged.
TEST(MemoryGraphNodes, AddingTheSameNodeTwiceChangesNothing) {
  MemoryGraph graph;
  graph.add_semantic_node(100, MemoryNodeKind::Activity, "hiking", turn_ptr("r", 3), "2024");
  const GraphState before(graph);
  graph.add_semantic_node(100, MemoryNodeKind::Activity, "hiking", turn_ptr("r", 3), "2024");
  EXPECT_EQ(GraphState(graph), before);
}

// Empty and white-space labels both canonicalise to nothing, so they share the key "trait:" and a
// single node.
TEST(MemoryGraphNodes, BlankLabelsOfOneKindShareOneNode) {
  MemoryGraph graph;
  const std::string a = graph.add_semantic_node(100, MemoryNodeKind::Trait, "", record_ptr("r1"), std::nullopt);
  const std::string b = graph.add_semantic_node(100, MemoryNodeKind::Trait, " \t", record_ptr("r2"), std::nullopt);
  EXPECT_EQ(a, b);
  EXPECT_EQ(graph.nodes().at(a).canonical_key, "trait:");
}

// add_node reports failure through its result instead of throwing. Empty evidence gives
// node_without_evidence with the node's id. With several pointers, the first invalid one is
// reported, here the turn without index, not the later blank record.
TEST(MemoryGraphNodes, RejectedNodesLeaveTheGraphUnchanged) {
  MemoryGraph graph;
  graph.add_semantic_node(100, MemoryNodeKind::Place, "Oslo", record_ptr("r1"), std::nullopt);
  const GraphState before(graph);

  MemoryNode empty = MemoryNode::evidence_backed(MemoryNodeKind::Place, "Oslo", "place:oslo", record_ptr("r2"));
  empty.evidence.clear();
  auto no_evidence = graph.add_node(empty);
  ASSERT_FALSE(no_evidence.ok());
  EXPECT_EQ(no_evidence.error(), GraphError::node_without_evidence(empty.id));

  // The valid first pointer is not stored when a later one is invalid.
  MemoryNode mixed = MemoryNode::evidence_backed(MemoryNodeKind::Place, "Oslo", "place:oslo", record_ptr("r3"));
  mixed.evidence.push_back(turn_ptr("r3", std::nullopt));
  mixed.evidence.push_back(record_ptr(" "));
  auto invalid = graph.add_node(mixed);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), GraphError::invalid_evidence("turn:r3:0"));

  EXPECT_EQ(GraphState(graph), before);
}

// add_semantic_node returns a plain id, so an invalid pointer such as an empty record id surfaces
// as std::logic_error.
TEST(MemoryGraphNodes, BrokenInvariantInSemanticAddThrows) {
  MemoryGraph graph;
  EXPECT_THROW(graph.add_semantic_node(100, MemoryNodeKind::Place, "x", record_ptr(""), std::nullopt), std::logic_error);
}

class MemoryGraphEdges : public ::testing::Test {
 protected:
  // Both endpoints exist before each test and share evidence r1, so tests can vary one endpoint or
  // the evidence at a time.
  void SetUp() override {
    a = graph.add_semantic_node(100, MemoryNodeKind::Person, "Ana", record_ptr("r1"), std::nullopt);
    b = graph.add_semantic_node(100, MemoryNodeKind::Place, "Oslo", record_ptr("r1"), std::nullopt);
  }
  // Builds an About edge whose id is derived the way the graph derives it, so a test can compare
  // error ids with empty.id.
  MemoryEdge edge(std::string source, std::string target, std::vector<EvidencePointer> evidence) {
    MemoryEdge e;
    e.id = graph_edge_id(source, target, MemoryEdgeKind::About);
    e.kind = MemoryEdgeKind::About;
    e.source = std::move(source);
    e.target = std::move(target);
    e.evidence = std::move(evidence);
    return e;
  }
  MemoryGraph graph;
  std::string a, b;
};

// The checks run in a fixed order: source exists, target exists, evidence is non-empty, each
// pointer is valid. A missing source is reported even when the target is also missing or the
// evidence is empty. All five failures leave the graph unchanged.
TEST_F(MemoryGraphEdges, EndpointChecksComeFirst) {
  const GraphState before(graph);
  auto both_missing = graph.add_edge(edge("x", "y", {record_ptr("r1")}));
  ASSERT_FALSE(both_missing.ok());
  EXPECT_EQ(both_missing.error(), GraphError::missing_source_node("x"));

  auto missing_source_no_evidence = graph.add_edge(edge("x", b, {}));
  ASSERT_FALSE(missing_source_no_evidence.ok());
  EXPECT_EQ(missing_source_no_evidence.error(), GraphError::missing_source_node("x"));

  auto missing_target = graph.add_edge(edge(a, "y", {record_ptr("r1")}));
  ASSERT_FALSE(missing_target.ok());
  EXPECT_EQ(missing_target.error(), GraphError::missing_target_node("y"));

  MemoryEdge empty = edge(a, b, {});
  auto no_evidence = graph.add_edge(empty);
  ASSERT_FALSE(no_evidence.ok());
  EXPECT_EQ(no_evidence.error(), GraphError::edge_without_evidence(empty.id));

  auto invalid = graph.add_edge(edge(a, b, {record_ptr("r1"), asset_ptr("r1", std::nullopt)}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), GraphError::invalid_evidence("asset:r1:"));

  EXPECT_EQ(GraphState(graph), before);
}

// Edges merge on kind and endpoints. After Archived, Active and Stale adds the edge is Active with
// confidence 0.9, the largest given. Its weight stays 1.0, its dates widen as nodes' do, and its
// evidence is the sorted union of all three pointers. The adjacency sets hold the one id once.
TEST_F(MemoryGraphEdges, SameKindAndEndpointsMerge) {
  const std::string first = graph.add_record_edge(MemoryLifecycleState::Archived, 40, a, b, MemoryEdgeKind::About,
                                                  turn_ptr("r2", 1), "2024-02-01");
  const std::string second = graph.add_record_edge(MemoryLifecycleState::Active, 90, a, b, MemoryEdgeKind::About,
                                                   record_ptr("r1"), "2023-01-01");
  const std::string third = graph.add_record_edge(MemoryLifecycleState::Stale, 10, a, b, MemoryEdgeKind::About,
                                                  record_ptr("r3"), std::nullopt);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  ASSERT_EQ(graph.edges().size(), 1u);
  const MemoryEdge& e = graph.edges().at(first);
  EXPECT_EQ(e.lifecycle_state, MemoryLifecycleState::Active);
  EXPECT_FLOAT_EQ(e.confidence, 0.9f);
  EXPECT_EQ(e.weight, 1.0f);
  EXPECT_EQ(e.first_seen, "2023-01-01");
  EXPECT_EQ(e.last_seen, "2024-02-01");
  EXPECT_EQ(e.evidence, (std::vector<EvidencePointer>{record_ptr("r1"), record_ptr("r3"), turn_ptr("r2", 1)}));
  EXPECT_EQ(graph.outgoing().at(a), MemoryGraph::IdSet{first});
  EXPECT_EQ(graph.incoming().at(b), MemoryGraph::IdSet{first});
  EXPECT_TRUE(graph.evidence_index().at("record:r3").contains(first));

  // Another kind between the same nodes is another edge.
  const std::string other =
      graph.add_record_edge(MemoryLifecycleState::Active, 100, a, b, MemoryEdgeKind::LocatedAt, record_ptr("r1"), std::nullopt);
  // The LocatedAt edge gets its own id, so a's outgoing set now holds two edges.
  EXPECT_NE(other, first);
  EXPECT_EQ(graph.outgoing().at(a).size(), 2u);
}

// Each error renders as its variant name and one quoted field in braces. Quotes, backslashes and
// newlines in the value are escaped, as the last case shows.
TEST(GraphError, DebugForms) {
  const struct {
    GraphError error;
    const char* expected;
  } cases[] = {
      {GraphError::node_without_evidence("node:person:1"), R"(NodeWithoutEvidence { node_id: "node:person:1" })"},
      {GraphError::edge_without_evidence("edge:about:2"), R"(EdgeWithoutEvidence { edge_id: "edge:about:2" })"},
      {GraphError::invalid_evidence("record: "), R"(InvalidEvidence { evidence_key: "record: " })"},
      {GraphError::missing_source_node("x"), R"(MissingSourceNode { node_id: "x" })"},
      {GraphError::missing_target_node("say \"hi\"\\\n"), R"(MissingTargetNode { node_id: "say \"hi\"\\\n" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_form(c.error), c.expected);
  }
}

}  // namespace
}  // namespace qv
