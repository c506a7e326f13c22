/*
 * Checks how MemoryGraph::index_record turns one MemoryRecord into nodes and edges. Each record
 * gets a session node, plus a date and a place read from its metadata JSON. Its "Name: text" lines
 * become persons and turns, and the turn text yields preferences, traits, residences, roles and
 * activities. Its assets become asset nodes with their evidence spans. The GraphIndex fixture
 * holds a fresh graph per test and finds nodes by recomputing their ids with graph_node_id, so
 * every lookup depends on the key scheme. Counts over nodes() and edges() catch extra entries that
 * lookups of the expected ones would miss.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Wing and room are fixed so that only id, content and metadata vary between tests. The default
// metadata is an empty JSON object, which the tests treat as giving no date and no place.
MemoryRecord record_with(std::string id, std::string content, std::string metadata = "{}") {
  MemoryRecord record;
  record.id = std::move(id);
  record.content = std::move(content);
  record.wing = "w";
  record.room = "r";
  record.metadata_json = std::move(metadata);
  return record;
}

class GraphIndex : public ::testing::Test {
 protected:
  // Recomputes the id from kind and key the way the graph does, then returns null when it is
  // absent, so tests can assert absence with EXPECT_EQ against nullptr.
  const MemoryNode* node(MemoryNodeKind kind, const std::string& key) const {
    auto found = graph.nodes().find(graph_node_id(kind, key));
    return found == graph.nodes().end() ? nullptr : &found->second;
  }
  // Semantic keys are the kind's text form, a colon and the canonicalised label, so callers may
  // pass display casing such as "Oslo".
  const MemoryNode* semantic(MemoryNodeKind kind, const std::string& label) const {
    return node(kind, std::string(as_str(kind)) + ":" + canonical_label(label));
  }
  // A null endpoint yields false instead of being dereferenced, so a missing node fails the
  // expectation rather than crashing the test run.
  bool has_edge(const MemoryNode* source, const MemoryNode* target, MemoryEdgeKind kind) const {
    return source && target && graph.edges().contains(graph_edge_id(source->id, target->id, kind));
  }
  std::size_t count(MemoryNodeKind kind) const {
    std::size_t n = 0;
    // The bool comparison adds 0 or 1, so this counts the nodes of one kind across the whole map.
    for (const auto& [id, node] : graph.nodes()) n += node.kind == kind;
    return n;
  }
  std::size_t count(MemoryEdgeKind kind) const {
    std::size_t n = 0;
    for (const auto& [id, edge] : graph.edges()) n += edge.kind == kind;
    return n;
  }
  // Person keys canonicalise the name, so names that differ only in case or spacing resolve to one
  // node.
  const MemoryNode* person(const std::string& name) const { return node(MemoryNodeKind::Person, "person:" + canonical_label(name)); }
  // Turn keys use the record id and the turn's line index as the transcript parser reports it,
  // starting at 1.
  const MemoryNode* turn(const std::string& record, int index) const {
    return node(MemoryNodeKind::Turn, "turn:" + record + ":" + std::to_string(index));
  }

  MemoryGraph graph;
};

// The "date" key holds a number, so the trimmed "timestamp" string supplies the date. The city "
// the Oslo!" loses its leading "the" and its trailing punctuation. The 37 percent confidence
// becomes 0.37, and the session label comes from source_uri. The content has no colon, so it
// yields no turns, which leaves exactly 3 nodes and 2 edges.
TEST_F(GraphIndex, SessionDateAndPlaceFromMetadata) {
  MemoryRecord record = record_with("r1", "no turns here", R"({"date": 5, "timestamp": " 2024-05-01 ", "city": "  the Oslo!"})");
  record.source_uri = "file:///notes.txt";
  record.lifecycle.confidence_percent = 37;
  graph.index_record(record);

  const MemoryNode* session = node(MemoryNodeKind::Session, "session:r1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->label, "file:///notes.txt");
  EXPECT_EQ(session->confidence, 0.37f);
  EXPECT_EQ(session->first_seen, "2024-05-01");
  EXPECT_EQ(session->evidence[0].source_uri, "file:///notes.txt");

  const MemoryNode* anchor = node(MemoryNodeKind::TemporalAnchor, "temporal:2024-05-01");
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(anchor->first_seen, std::nullopt);  // not dated
  EXPECT_TRUE(has_edge(session, anchor, MemoryEdgeKind::OccurredOn));

  const MemoryNode* place = semantic(MemoryNodeKind::Place, "Oslo");
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(place->label, "Oslo");
  EXPECT_TRUE(has_edge(session, place, MemoryEdgeKind::LocatedAt));
  EXPECT_EQ(graph.nodes().size(), 3u);
  EXPECT_EQ(graph.edges().size(), 2u);
}

// The first present key decides, even when its value is useless. "date" is blank, so no anchor is
// made and created_at is never consulted. Likewise "location" holds "this", which yields no place,
// so "city" is never reached.
TEST_F(GraphIndex, FirstStringKeyDecidesDateAndPlace) {
  graph.index_record(record_with("r1", "", R"({"date": "  ", "created_at": "2024-01-01", "location": "this", "city": "Paris"})"));
  EXPECT_EQ(count(MemoryNodeKind::TemporalAnchor), 0u);
  EXPECT_EQ(count(MemoryNodeKind::Place), 0u);
  EXPECT_EQ(node(MemoryNodeKind::Session, "session:r1")->first_seen, std::nullopt);
}

// An array, or text that does not parse, is ignored without error. Only the two sessions remain,
// and with no source_uri the session label falls back to the record id.
TEST_F(GraphIndex, MetadataThatIsNotAnObjectGivesNothing) {
  graph.index_record(record_with("r1", "", "[\"date\", \"2024\"]"));
  graph.index_record(record_with("r2", "", "not json"));
  EXPECT_EQ(graph.nodes().size(), 2u);  // the two sessions
  EXPECT_EQ(node(MemoryNodeKind::Session, "session:r1")->label, "r1");
}

// Sessions are per record even when source_uri matches, but the two spellings of the name
// canonicalise to one person. That person keeps the first label and collects one evidence pointer
// from each record's turn.
TEST_F(GraphIndex, SessionsPerRecordPeoplePerName) {
  MemoryRecord a = record_with("r1", "Alice Smith: hi");
  MemoryRecord b = record_with("r2", "alice   SMITH: hello");
  a.source_uri = b.source_uri = "same";
  graph.index_record(a);
  graph.index_record(b);
  EXPECT_EQ(count(MemoryNodeKind::Session), 2u);
  EXPECT_EQ(count(MemoryNodeKind::Person), 1u);
  const MemoryNode* alice = person("Alice Smith");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->label, "Alice Smith");
  EXPECT_EQ(alice->evidence.size(), 2u);
  EXPECT_TRUE(has_edge(turn("r2", 1), alice, MemoryEdgeKind::SaidBy));
  // MentionedIn runs from the turn to its session.
  EXPECT_TRUE(has_edge(turn("r1", 1), node(MemoryNodeKind::Session, "session:r1"), MemoryEdgeKind::MentionedIn));
}

// The list rule splits only at commas, giving the fragments "hiking" and "camping and coffee". The
// first is an Activity and the second an Object, and each gets a "likes" Preference linked by
// Likes and About. The turn is separately About each activity word in its text, including
// "camping" inside the second fragment. Liking creates no ParticipatedIn edge.
TEST_F(GraphIndex, LikesWithListRuleAndActivities) {
  graph.index_record(record_with("r1", "User: I like hiking, camping and coffee"));
  const MemoryNode* user = person("User");
  const MemoryNode* hiking = semantic(MemoryNodeKind::Activity, "hiking");
  const MemoryNode* mixed = semantic(MemoryNodeKind::Object, "camping and coffee");
  const MemoryNode* likes_hiking = semantic(MemoryNodeKind::Preference, "likes hiking");
  const MemoryNode* likes_mixed = semantic(MemoryNodeKind::Preference, "likes camping and coffee");
  ASSERT_TRUE(user && hiking && mixed && likes_hiking && likes_mixed);
  EXPECT_TRUE(has_edge(user, likes_hiking, MemoryEdgeKind::Likes));
  EXPECT_TRUE(has_edge(likes_hiking, hiking, MemoryEdgeKind::About));
  EXPECT_TRUE(has_edge(user, likes_mixed, MemoryEdgeKind::Likes));
  EXPECT_TRUE(has_edge(likes_mixed, mixed, MemoryEdgeKind::About));

  const MemoryNode* camping = semantic(MemoryNodeKind::Activity, "camping");
  ASSERT_NE(camping, nullptr);
  EXPECT_TRUE(has_edge(turn("r1", 1), camping, MemoryEdgeKind::About));
  EXPECT_TRUE(has_edge(turn("r1", 1), hiking, MemoryEdgeKind::About));
  EXPECT_EQ(count(MemoryEdgeKind::ParticipatedIn), 0u);
  EXPECT_EQ(count(MemoryNodeKind::Activity), 2u);
}

// "don't like" maps to Dislikes. A six-item list with five commas is not split, so it stays one
// Object and no "b" node exists.
TEST_F(GraphIndex, DislikesAndCommaLimit) {
  graph.index_record(record_with("r1", "Bo: I don't like spiders\nBo: I like a, b, c, d, e, f"));
  EXPECT_TRUE(has_edge(person("Bo"), semantic(MemoryNodeKind::Preference, "dislikes spiders"), MemoryEdgeKind::Dislikes));
  EXPECT_NE(semantic(MemoryNodeKind::Object, "a, b, c, d, e, f"), nullptr);
  EXPECT_EQ(semantic(MemoryNodeKind::Object, "b"), nullptr);
}

// "but" ends the first fragment, so "hate rain" and "love sun" become two separate preferences of
// opposite kinds, and no more.
TEST_F(GraphIndex, ConnectorEndsAFragment) {
  graph.index_record(record_with("r1", "Bo: I hate rain but I love sun"));
  EXPECT_TRUE(has_edge(person("Bo"), semantic(MemoryNodeKind::Preference, "dislikes rain"), MemoryEdgeKind::Dislikes));
  EXPECT_TRUE(has_edge(person("Bo"), semantic(MemoryNodeKind::Preference, "likes sun"), MemoryEdgeKind::Likes));
  EXPECT_EQ(count(MemoryNodeKind::Preference), 2u);
}

// "favorite ... is blue" gives "likes blue". Cy's line has no "is" value, so it adds no
// preference.
TEST_F(GraphIndex, FavoritePattern) {
  graph.index_record(record_with("r1", "Bo: My favorite color is blue\nCy: my favorite color"));
  EXPECT_TRUE(has_edge(person("Bo"), semantic(MemoryNodeKind::Preference, "likes blue"), MemoryEdgeKind::Likes));
  EXPECT_EQ(count(MemoryNodeKind::Preference), 1u);
}

TEST_F(GraphIndex, TraitsRolesAndResidences) {
  graph.index_record(record_with("r1", "Bo: I'm allergic to peanuts. I live in Paris. I work as a nurse, and I am a runner"));
  const MemoryNode* bo = person("Bo");
  EXPECT_TRUE(has_edge(bo, semantic(MemoryNodeKind::Trait, "allergic to peanuts"), MemoryEdgeKind::HasTrait));
  EXPECT_TRUE(has_edge(bo, semantic(MemoryNodeKind::Place, "Paris"), MemoryEdgeKind::LocatedAt));
  EXPECT_TRUE(has_edge(bo, semantic(MemoryNodeKind::ProfileFact, "nurse"), MemoryEdgeKind::HasProfileFact));
  EXPECT_TRUE(has_edge(bo, semantic(MemoryNodeKind::ProfileFact, "runner"), MemoryEdgeKind::HasProfileFact));
  // The list rule splits "nurse, and I am a runner" at its comma.
  EXPECT_NE(semantic(MemoryNodeKind::ProfileFact, "and I am a runner"), nullptr);
}

// "went hiking" is a participation trigger, so Bo gets ParticipatedIn. Cy's "Hiking is fun" only
// makes turn 2 About the same Activity node.
TEST_F(GraphIndex, ActivityTriggersDecideParticipation) {
  graph.index_record(record_with("r1", "Bo: I went hiking yesterday\nCy: Hiking is fun"));
  const MemoryNode* hiking = semantic(MemoryNodeKind::Activity, "hiking");
  EXPECT_TRUE(has_edge(turn("r1", 1), hiking, MemoryEdgeKind::About));
  EXPECT_TRUE(has_edge(person("Bo"), hiking, MemoryEdgeKind::ParticipatedIn));
  EXPECT_TRUE(has_edge(turn("r1", 2), hiking, MemoryEdgeKind::About));
  EXPECT_FALSE(has_edge(person("Cy"), hiking, MemoryEdgeKind::ParticipatedIn));
}

// The "Speaker:" line is not a turn of its own and stays inside turn 1's text, which keeps its
// inner spacing but loses the trailing space. Its value still replaces "User" as the person, and
// that person's label collapses the runs of spaces.
TEST_F(GraphIndex, SpeakerLineNamesThePerson) {
  graph.index_record(record_with("r1", "User: hello there\nSpeaker:   Ana   Lu "));
  ASSERT_NE(person("Ana Lu"), nullptr);
  EXPECT_EQ(person("User"), nullptr);
  EXPECT_EQ(turn("r1", 1)->label, "User: hello there\nSpeaker:   Ana   Lu");
  EXPECT_EQ(person("Ana Lu")->label, "Ana Lu");
}

// An asset node is keyed by modality and uri, is itself undated, and has evidence of kind Asset
// keyed by record and uri. Each entry in evidence_spans adds a TemporalAnchor dated with the
// record's date and an Object view. Both are keyed by span kind, frame_index and timestamp_ms, as
// in "frame:3@1500".
TEST_F(GraphIndex, AssetsWithSpansAndViews) {
  MemoryRecord record = record_with("r1", "", R"({"date": "2024-06-01"})");
  MemoryAssetDescriptor asset;
  asset.uri = "photos/a.png";
  asset.modality = MemoryAssetModality::Image;
  asset.metadata_json = R"({"evidence_spans": [{"kind": "frame", "frame_index": 3, "timestamp_ms": 1500}]})";
  record.assets.push_back(asset);
  graph.index_record(record);

  const MemoryNode* image = node(MemoryNodeKind::Asset, "asset:image:photos/a.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->label, "image photos/a.png");
  EXPECT_EQ(image->first_seen, std::nullopt);
  EXPECT_EQ(image->evidence[0].key(), "asset:r1:photos/a.png");
  EXPECT_TRUE(has_edge(node(MemoryNodeKind::Session, "session:r1"), image, MemoryEdgeKind::HasAsset));

  const MemoryNode* span = node(MemoryNodeKind::TemporalAnchor, "asset_span:image:photos/a.png:frame:3@1500");
  const MemoryNode* view = node(MemoryNodeKind::Object, "asset_view:image:photos/a.png:frame:3@1500");
  ASSERT_TRUE(span && view);
  EXPECT_EQ(span->first_seen, "2024-06-01");
  EXPECT_EQ(view->label, "image frame 3 at 1500 provenance");
  EXPECT_TRUE(has_edge(image, span, MemoryEdgeKind::OccurredOn));
  EXPECT_TRUE(has_edge(image, view, MemoryEdgeKind::HasAsset));
}

// A record id of only spaces indexes nothing and does not throw, even though its content would
// otherwise yield a person and a preference.
TEST_F(GraphIndex, BlankRecordIdContributesNothing) {
  MemoryRecord record = record_with("  ", "Bo: I like tea");
  EXPECT_NO_THROW(graph.index_record(record));
  EXPECT_TRUE(graph.nodes().empty());
  EXPECT_TRUE(graph.edges().empty());
}

// The ids come from keys, so a second pass merges into the same entries and leaves nodes, edges
// and the evidence index equal to the first pass.
TEST_F(GraphIndex, IndexingTwiceChangesNothing) {
  const MemoryRecord record = record_with("r1", "Bo: I like tea\nBo: I went swimming", R"({"date": "2024"})");
  graph.index_record(record);
  const auto nodes = graph.nodes();
  const auto edges = graph.edges();
  const auto evidence = graph.evidence_index();
  graph.index_record(record);
  EXPECT_EQ(graph.nodes(), nodes);
  EXPECT_EQ(graph.edges(), edges);
  EXPECT_EQ(graph.evidence_index(), evidence);
}

}  // namespace
}  // namespace qv
