/*
 * Checks graph feature scoring. normalize_candidate_features sorts and deduplicates the hit lists
 * and sets a capped score. MemoryGraph::candidate_features_for_record gathers, for an indexed
 * record, the graph elements it reaches and the query cues they match. Records must go in through
 * index_record first. A record the graph has not indexed gives empty features.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Texts = std::vector<std::string>;
using Intent = GraphQueryIntent;
using Cue = GraphModalityCue;

// Fills the fields a record needs for indexing. Wing and room are fixed because no test here
// varies them.
MemoryRecord record_with(std::string id, std::string content, std::string metadata = "{}") {
  MemoryRecord record;
  record.id = std::move(id);
  record.content = std::move(content);
  record.wing = "w";
  record.room = "r";
  record.metadata_json = std::move(metadata);
  return record;
}

// Builds features with the given numbers of distinct intents, focus hits, subject hits, modality
// cues and element ids. It then normalises them, so score holds the weighted, capped total.
GraphCandidateFeatures counted(std::size_t intents, std::size_t focus, std::size_t subjects, std::size_t modalities,
                               std::size_t elements) {
  GraphCandidateFeatures f;
  for (std::size_t i = 0; i < intents; ++i) f.matched_intents.insert(static_cast<Intent>(i));
  for (std::size_t i = 0; i < focus; ++i) f.focus_hits.push_back("f" + std::to_string(i));
  for (std::size_t i = 0; i < subjects; ++i) f.subject_hits.push_back("s" + std::to_string(i));
  for (std::size_t i = 0; i < modalities; ++i) f.matched_modality_cues.push_back(static_cast<Cue>(i));
  for (std::size_t i = 0; i < elements; ++i) f.element_ids.push_back("e" + std::to_string(i));
  normalize_candidate_features(f);
  return f;
}

TEST(GraphFeatureScore, WeightsAndCap) {
  // One intent, two focus hits and six elements score 0.101. The second case goes over the limit
  // and is clamped to kGraphFeatureScoreCap, which is 0.16.
  EXPECT_NEAR(counted(1, 2, 0, 0, 6).score, 0.101f, 1e-6);
  EXPECT_EQ(counted(3, 4, 0, 2, 5).score, 0.16f);
  EXPECT_EQ(counted(3, 4, 0, 2, 5).score, kGraphFeatureScoreCap);
  EXPECT_NEAR(counted(0, 0, 1, 0, 2).score, 0.008f, 1e-7);
  EXPECT_EQ(counted(0, 0, 0, 0, 9).score, 0.0f);  // reached elements alone score nothing
  EXPECT_NEAR(counted(0, 0, 0, 1, 1).score, 0.034f, 1e-6);
}

TEST(GraphFeatureScore, NormalisingSortsAndDeduplicates) {
  GraphCandidateFeatures f;
  f.element_ids = {"b", "a", "b"};
  f.focus_hits = {"z", "z", "y"};
  f.matched_modality_cues = {Cue::Video, Cue::Audio, Cue::Video};
  // Normalising sorts each list and removes repeats. So b, a, b becomes a, b, and Video, Audio,
  // Video becomes Audio, Video.
  normalize_candidate_features(f);
  EXPECT_EQ(f.element_ids, (Texts{"a", "b"}));
  EXPECT_EQ(f.focus_hits, (Texts{"y", "z"}));
  EXPECT_EQ(f.matched_modality_cues, (std::vector<Cue>{Cue::Audio, Cue::Video}));
}

TEST(CollectFocusTermHits, MatchesWholeTokens) {
  Texts hits;
  // The text splits into the lowercase tokens person, alice and smith. ali is not a whole token,
  // so it adds nothing.
  collect_focus_term_hits({"ali", "alice", "person"}, "person:Alice smith", hits);
  EXPECT_EQ(hits, (Texts{"person", "alice"}));  // in token order, unsorted until normalised
}

TEST(GraphFeatures, NamedSpeakerReachedThroughTurnKey) {
  MemoryGraph graph;
  const MemoryRecord record = record_with("r1", "Alice: I went to the park");
  graph.index_record(record);
  const GraphQueryCues cues = parse_graph_query_cues("Where did Alice go?");
  const GraphCandidateFeatures f = graph.candidate_features_for_record(cues, record);

  const std::string session = graph_node_id(MemoryNodeKind::Session, "session:r1");
  const std::string turn = graph_node_id(MemoryNodeKind::Turn, "turn:r1:1");
  const std::string alice = graph_node_id(MemoryNodeKind::Person, "person:alice");
  Texts expected{session, turn, alice, graph_edge_id(turn, session, MemoryEdgeKind::MentionedIn),
                 graph_edge_id(turn, alice, MemoryEdgeKind::SaidBy)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.element_ids, expected);
  EXPECT_EQ(f.focus_hits, Texts{"alice"});
  EXPECT_EQ(f.subject_hits, Texts{"alice"});
  // The query yields Place and Activity intents, but none of the reached elements matches them.
  EXPECT_TRUE(f.matched_intents.empty());
  EXPECT_NEAR(f.score, 0.038f, 1e-6);
}

TEST(GraphFeatures, IntentsMatchReachedKinds) {
  MemoryGraph graph;
  const MemoryRecord record = record_with("r1", "Bo: I went hiking in the hills", R"({"city": "Oslo"})");
  graph.index_record(record);
  const GraphCandidateFeatures f =
      graph.candidate_features_for_record(parse_graph_query_cues("Where did Bo go hiking?"), record);
  // Unlike the test above, both intents match here, where the record carries Oslo metadata and the
  // word hiking.
  EXPECT_EQ(f.matched_intents, (std::set<Intent>{Intent::Place, Intent::Activity}));
  EXPECT_EQ(f.focus_hits, (Texts{"bo", "hiking"}));
  EXPECT_EQ(f.subject_hits, Texts{"bo"});
}

TEST(GraphFeatures, UnknownRecordScoresZero) {
  MemoryGraph graph;
  graph.index_record(record_with("r1", "Alice: hi"));
  const GraphCandidateFeatures f =
      graph.candidate_features_for_record(parse_graph_query_cues("Where did Alice go?"), record_with("r2", "Alice: hi"));
  // r2 was never indexed, so even identical content gives default features.
  EXPECT_EQ(f, GraphCandidateFeatures{});
}

TEST(GraphFeatures, ProvenanceViewsAddNothing) {
  MemoryGraph graph;
  MemoryRecord record = record_with("r1", "");
  MemoryAssetDescriptor asset;
  asset.uri = "cat.png";
  asset.modality = MemoryAssetModality::Image;
  asset.metadata_json = R"({"evidence_spans": [{"kind": "frame", "frame_index": 3, "timestamp_ms": 1500}]})";
  record.assets.push_back(asset);
  graph.index_record(record);
  const GraphCandidateFeatures f =
      graph.candidate_features_for_record(parse_graph_query_cues("which photo frame provenance"), record);

  const std::string image = graph_node_id(MemoryNodeKind::Asset, "asset:image:cat.png");
  const std::string span = graph_node_id(MemoryNodeKind::TemporalAnchor, "asset_span:image:cat.png:frame:3@1500");
  const std::string view = graph_node_id(MemoryNodeKind::Object, "asset_view:image:cat.png:frame:3@1500");
  // element_ids is sorted after normalising, so binary_search can test membership.
  auto has = [&](const std::string& id) { return std::binary_search(f.element_ids.begin(), f.element_ids.end(), id); };
  EXPECT_TRUE(has(image));
  EXPECT_TRUE(has(span));
  EXPECT_TRUE(has(graph_edge_id(image, span, MemoryEdgeKind::OccurredOn)));
  // The view node and its edge are kept out of the reached elements. The image's temporal span and
  // its OccurredOn edge are kept in.
  EXPECT_FALSE(has(view));
  EXPECT_FALSE(has(graph_edge_id(image, view, MemoryEdgeKind::HasAsset)));
  // "provenance" appears only on the view, so it is no focus hit; the view's
  // object kind gives no object intent either.
  EXPECT_EQ(f.focus_hits, Texts{"frame"});
  EXPECT_FALSE(f.matched_intents.contains(Intent::Object));
  EXPECT_EQ(f.matched_modality_cues, std::vector<Cue>{Cue::Image});
}

TEST(GraphFeatures, MultimodalAssetAnswersEveryCue) {
  MemoryGraph graph;
  MemoryRecord record = record_with("r1", "");
  MemoryAssetDescriptor asset;
  asset.uri = "bundle";
  asset.modality = MemoryAssetModality::Multimodal;
  asset.metadata_json = "{}";
  record.assets.push_back(asset);
  graph.index_record(record);
  const GraphCandidateFeatures f =
      graph.candidate_features_for_record(parse_graph_query_cues("the photo and the video"), record);
  // A single Multimodal asset node answers both the Image and the Video cue.
  EXPECT_EQ(f.matched_modality_cues, (std::vector<Cue>{Cue::Image, Cue::Video}));
  EXPECT_EQ(f.matched_intents, std::set<Intent>{Intent::Modality});
  // 1 intent, 2 modalities, 3 elements (session, asset, has_asset edge).
  EXPECT_NEAR(f.score, 0.045f + 0.06f + 0.012f, 1e-6);
}

}  // namespace
}  // namespace qv
