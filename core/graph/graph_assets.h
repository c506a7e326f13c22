#pragma once
// Evidence spans of an asset: the frames, instants, segments and document
// pages its metadata names. The graph gives each one an asset temporal span
// (a temporal_anchor node, keys "asset_span:...") and an asset provenance view
// (an object node, keys "asset_view:...") next to the asset node.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/records/contracts.h"
#include "core/graph/graph_cues.h"

namespace qv {

struct MemoryNode;

// One derived span: the node's label and canonical key.
struct AssetSpanNode {
  std::string label;
  std::string key;

  bool operator==(const AssetSpanNode&) const = default;
};

// The elements of the array under "evidence_spans" of the metadata object, as
// they are; empty when the text is not JSON, not an object, lacks the key or
// holds something other than an array there.
std::vector<json::Value> asset_evidence_spans(std::string_view metadata_json);

// Both derivations of one asset from a single read of its metadata. Each
// looks at the first 64 spans only and drops a span whose key it already
// produced; pairs come in span order.
struct AssetEvidenceNodes {
  std::vector<AssetSpanNode> temporal_spans;    // frames, timestamps, segments
  std::vector<AssetSpanNode> provenance_views;  // the same, and document pages
};
AssetEvidenceNodes asset_evidence_nodes(const MemoryAssetDescriptor& asset);

// "image frame 3 at 1500" / "asset_span:image:cat.png:frame:3@1500", ...
std::vector<AssetSpanNode> asset_temporal_spans(const MemoryAssetDescriptor& asset);
// "image frame 3 at 1500 provenance" / "asset_view:image:cat.png:frame:3@1500", ...
std::vector<AssetSpanNode> asset_provenance_views(const MemoryAssetDescriptor& asset);

// Whether an asset node answers a modality cue of the query. The modality is
// read from the canonical key "asset:<modality>:<uri>", else from the first
// word of the label, by the lenient modality parser. A multimodal asset
// answers every cue, text and binary assets none, the others their own cue;
// a node of another kind never matches.
bool asset_node_matches_modality_cue(const MemoryNode& node, GraphModalityCue cue);

}  // namespace qv
