/*
 * Checks how asset metadata becomes graph nodes. asset_evidence_spans reads the evidence_spans
 * array from an asset's metadata JSON. asset_temporal_spans and asset_provenance_views, which
 * asset_evidence_nodes returns together, then build a label and a key for each accepted span from
 * the modality, the uri and the span's fields. Spans that fail a type or kind check give no node,
 * spans with the same key give one node, and only the first 64 array entries are looked at. The
 * last test checks asset_node_matches_modality_cue, which reads an asset node's modality from its
 * key and otherwise from its label.
 */
#include "core/graph/graph.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Nodes = std::vector<AssetSpanNode>;

// Wraps the given array text as the value of evidence_spans, so each test supplies only the array.
// The uri and modality feed the node keys: Image and cat.png give the prefix
// asset_span:image:cat.png.
MemoryAssetDescriptor asset_with(MemoryAssetModality modality, std::string uri, std::string spans_json) {
  MemoryAssetDescriptor asset;
  asset.uri = std::move(uri);
  asset.modality = modality;
  asset.metadata_json = "{\"evidence_spans\": " + spans_json + "}";
  return asset;
}

TEST(AssetEvidenceSpans, FrameSpanGivesSpanAndView) {
  const auto asset = asset_with(MemoryAssetModality::Image, "cat.png",
                                R"([{"kind": "frame", "frame_index": 3, "timestamp_ms": 1500}])");
  // A frame with a timestamp gives one temporal span and one view. Both keys end in frame:3@1500.
  // The view differs only in its asset_view prefix and the provenance suffix on its label.
  EXPECT_EQ(asset_temporal_spans(asset),
            (Nodes{{"image frame 3 at 1500", "asset_span:image:cat.png:frame:3@1500"}}));
  EXPECT_EQ(asset_provenance_views(asset),
            (Nodes{{"image frame 3 at 1500 provenance", "asset_view:image:cat.png:frame:3@1500"}}));
}

TEST(AssetEvidenceSpans, RepeatedKeysYieldOnce) {
  const auto asset = asset_with(MemoryAssetModality::Video, "v.mp4",
                                R"([{"kind": "frame", "frame_index": 3, "timestamp_ms": 1500},
                                    {"kind": "frame", "frame_index": 3, "timestamp_ms": 1500},
                                    {"kind": "frame", "frame_index": 3}])");
  // The first two entries share the key ending frame:3@1500 and collapse into one node. The third
  // entry has no timestamp_ms, so its key ends frame:3 and it stays as a second node. Nodes come
  // out in first-seen order.
  EXPECT_EQ(asset_temporal_spans(asset), (Nodes{{"video frame 3 at 1500", "asset_span:video:v.mp4:frame:3@1500"},
                                                {"video frame 3", "asset_span:video:v.mp4:frame:3"}}));
  EXPECT_EQ(asset_provenance_views(asset).size(), 2u);
}

TEST(AssetEvidenceSpans, SegmentNumberOnlyInTheView) {
  const auto asset = asset_with(MemoryAssetModality::Audio, "u",
                                R"([{"kind": "time_range", "start_ms": 10, "end_ms": 20, "segment_index": 2}])");
  // segment_index 2 is left out of the temporal span but appears in the view key as
  // time_range:segment:2:10-20. Two ranges that differ only in segment would therefore give the
  // same temporal key.
  EXPECT_EQ(asset_temporal_spans(asset), (Nodes{{"audio time_range 10-20", "asset_span:audio:u:time_range:10-20"}}));
  EXPECT_EQ(asset_provenance_views(asset), (Nodes{{"audio time_range:segment:2 10-20 provenance",
                                                   "asset_view:audio:u:time_range:segment:2:10-20"}}));
}

TEST(AssetEvidenceSpans, TimestampAndSegmentKinds) {
  const auto asset = asset_with(MemoryAssetModality::Video, "c",
                                R"([{"kind": "timestamp", "start_ms": 7},
                                    {"kind": "video_segment", "start_ms": 0, "end_ms": 18446744073709551615}])");
  // The timestamp kind uses only start_ms, while video_segment gives a start-end range. The very
  // large end value is carried into both the label and the key, digit for digit.
  EXPECT_EQ(asset_temporal_spans(asset),
            (Nodes{{"video timestamp 7", "asset_span:video:c:timestamp:7"},
                   {"video video_segment 0-18446744073709551615",
                    "asset_span:video:c:video_segment:0-18446744073709551615"}}));
  EXPECT_EQ(asset_provenance_views(asset)[0], (AssetSpanNode{"video timestamp 7 provenance", "asset_view:video:c:timestamp:7"}));
}

TEST(AssetEvidenceSpans, RejectedSpansYieldNothing) {
  // Each entry is refused for one reason: an audio_segment without end_ms, a fractional start, a
  // frame_index written as 1000.0, a negative or quoted frame_index, a kind in the wrong case, a
  // kind that is missing or not a string, array items that are not objects, and an object where
  // the array should be.
  const char* spans[] = {
      R"([{"kind": "audio_segment", "start_ms": 10}])",
      R"([{"kind": "audio_segment", "start_ms": 1.5, "end_ms": 20}])",
      R"([{"kind": "frame", "frame_index": 1000.0}])",
      R"([{"kind": "frame", "frame_index": -1}])",
      R"([{"kind": "frame", "frame_index": "3"}])",
      R"([{"kind": "Frame", "frame_index": 3}])",
      R"([{"frame_index": 3}])",
      R"([{"kind": 1, "frame_index": 3}])",
      R"([3, "frame", null, [1]])",
      R"({"kind": "frame", "frame_index": 3})",
  };
  for (const char* json : spans) {
    const auto asset = asset_with(MemoryAssetModality::Video, "v", json);
    EXPECT_TRUE(asset_temporal_spans(asset).empty()) << json;
    EXPECT_TRUE(asset_provenance_views(asset).empty()) << json;
  }
}

TEST(AssetEvidenceSpans, MetadataThatIsNotAnObjectWithAnArrayGivesNoSpans) {
  // asset_evidence_spans takes the metadata text itself. Invalid JSON, an empty string, a
  // top-level array and an evidence_spans that is not an array all give nothing.
  EXPECT_TRUE(asset_evidence_spans("not json").empty());
  EXPECT_TRUE(asset_evidence_spans("[1, 2]").empty());
  EXPECT_TRUE(asset_evidence_spans(R"({"evidence_spans": {"kind": "frame"}})").empty());
  EXPECT_TRUE(asset_evidence_spans("").empty());
  // Array items are returned unchecked here, so 1 and "x" both count. The node builders in the
  // tests above drop such items.
  EXPECT_EQ(asset_evidence_spans(R"({"evidence_spans": [1, "x"]})").size(), 2u);
}

TEST(AssetEvidenceSpans, DocumentPages) {
  const auto asset = asset_with(MemoryAssetModality::Document, "d.pdf",
                                R"([{"kind": "document_page", "page": 4, "line_start": 2},
                                    {"kind": "document_page", "page": 5, "line_start": 2, "line_end": 9}])");
  // Document pages are not temporal, so only views come out. line_start on its own adds nothing to
  // the view, while a start together with line_end adds lines:2-9.
  EXPECT_TRUE(asset_temporal_spans(asset).empty());
  EXPECT_EQ(asset_provenance_views(asset),
            (Nodes{{"document page 4 provenance", "asset_view:document:d.pdf:page:4"},
                   {"document page 5 lines 2-9 provenance", "asset_view:document:d.pdf:page:5:lines:2-9"}}));
}

TEST(AssetEvidenceSpans, OnlyTheFirst64SpansAreExamined) {
  std::string spans = "[";
  // Sixty-four entries of an unknown kind use up the limit. The valid frame in position 65 is
  // never read, so no span results.
  for (int i = 0; i < 64; ++i) spans += R"({"kind": "nothing"},)";
  spans += R"({"kind": "frame", "frame_index": 1}])";
  EXPECT_TRUE(asset_temporal_spans(asset_with(MemoryAssetModality::Video, "v", spans)).empty());

  std::string full = "[";
  for (int i = 0; i < 70; ++i) full += std::string(i ? "," : "") + R"({"kind": "frame", "frame_index": )" + std::to_string(i) + "}";
  full += "]";
  // With 70 valid frames the limit cuts both lists to 64, and the last frame kept is index 63.
  const auto nodes = asset_evidence_nodes(asset_with(MemoryAssetModality::Video, "v", full));
  EXPECT_EQ(nodes.temporal_spans.size(), 64u);
  EXPECT_EQ(nodes.provenance_views.size(), 64u);
  EXPECT_EQ(nodes.temporal_spans.back().key, "asset_span:video:v:frame:63");
}

// Builds a node of the given kind backed by one Record evidence item. The cases below vary only
// kind, label and key.
MemoryNode node_of(MemoryNodeKind kind, std::string label, std::string key) {
  return MemoryNode::evidence_backed(kind, std::move(label), std::move(key),
                                     {EvidenceKind::Record, "r", std::nullopt, std::nullopt, std::nullopt});
}

TEST(AssetNodeModality, MatchesCuesByModality) {
  using Cue = GraphModalityCue;
  // Multimodal assets answer every cue, while binary and text assets answer none. The modality is
  // taken from the part of the key after asset:, which accepts aliases such as PDF. When the key
  // names no known modality or has no second colon, the label's leading word is tried after blanks
  // are skipped. Object nodes never match.
  const struct {
    const char* name;
    MemoryNode node;
    Cue cue;
    bool expected;
  } cases[] = {
      {"multimodal answers image", node_of(MemoryNodeKind::Asset, "multimodal x", "asset:multimodal:x"), Cue::Image, true},
      {"multimodal answers sensor", node_of(MemoryNodeKind::Asset, "multimodal x", "asset:multimodal:x"), Cue::Sensor, true},
      {"binary answers nothing", node_of(MemoryNodeKind::Asset, "binary x", "asset:binary:x"), Cue::Document, false},
      {"text answers nothing", node_of(MemoryNodeKind::Asset, "text x", "asset:text:x"), Cue::Document, false},
      {"image answers image", node_of(MemoryNodeKind::Asset, "image a.png", "asset:image:a.png"), Cue::Image, true},
      {"image does not answer video", node_of(MemoryNodeKind::Asset, "image a.png", "asset:image:a.png"), Cue::Video, false},
      {"only multimodal answers multimodal", node_of(MemoryNodeKind::Asset, "video v", "asset:video:v"), Cue::Multimodal, false},
      {"alias in key", node_of(MemoryNodeKind::Asset, "?", "asset:PDF:x"), Cue::Document, true},
      {"label word when key does not parse", node_of(MemoryNodeKind::Asset, " Photo of cat", "asset:picture:x"), Cue::Image, true},
      {"label word when key has no second colon", node_of(MemoryNodeKind::Asset, "audio x", "asset:audio"), Cue::Audio, true},
      {"neither key nor label parses", node_of(MemoryNodeKind::Asset, "pictures", "other"), Cue::Image, false},
      {"blank label", node_of(MemoryNodeKind::Asset, "  ", "other"), Cue::Image, false},
      {"object node never matches", node_of(MemoryNodeKind::Object, "image a.png", "asset:image:a.png"), Cue::Image, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_node_matches_modality_cue(c.node, c.cue), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv
