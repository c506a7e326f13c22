/*
 * Turns the `evidence_spans` array of an asset's metadata JSON into graph span nodes. It also
 * decides whether an asset node matches a query's modality cue. Each of at most 64 spans is read
 * into integer fields and may yield one temporal span and one provenance view. Each of these is
 * keyed from modality, asset uri and span coordinates, and deduplicated per list by key. The
 * modality of an asset node is taken from its canonical key, with the first word of its label as a
 * fallback.
 */
#include "core/graph/graph_assets.h"

#include <optional>
#include <set>

#include "core/graph/graph.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// The cap counts every span examined, including unreadable ones, so spans past index 63 are never
// read.
constexpr std::size_t kMaxSpansPerAsset = 64;

// The fields of one span that count: integers from 0 to 2^64-1 only (a
// negative number, 1000.0 or a string counts as missing).
struct SpanFields {
  // Views into the JSON span, so a `SpanFields` must not outlive the span vector it was read from.
  std::string_view kind;
  std::optional<uint64_t> frame_index;
  std::optional<uint64_t> timestamp_ms;
  std::optional<uint64_t> start_ms;
  std::optional<uint64_t> end_ms;
  std::optional<uint64_t> segment_index;
  std::optional<uint64_t> page;
  std::optional<uint64_t> line_start;
  std::optional<uint64_t> line_end;
};

std::optional<uint64_t> integer_field(const json::Value& span, std::string_view key) {
  const json::Value* value = span.find(key);
  return value ? value->as_u64() : std::nullopt;
}

// A span without a string `kind` is dropped whole; the integer fields are read independently, and
// each may be absent.
std::optional<SpanFields> read_span(const json::Value& span) {
  const json::Value* kind = span.find("kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  SpanFields fields;
  fields.kind = *kind->as_string();
  fields.frame_index = integer_field(span, "frame_index");
  fields.timestamp_ms = integer_field(span, "timestamp_ms");
  fields.start_ms = integer_field(span, "start_ms");
  fields.end_ms = integer_field(span, "end_ms");
  fields.segment_index = integer_field(span, "segment_index");
  fields.page = integer_field(span, "page");
  fields.line_start = integer_field(span, "line_start");
  fields.line_end = integer_field(span, "line_end");
  return fields;
}

bool is_segment_kind(std::string_view kind) {
  return kind == "audio_segment" || kind == "video_segment" || kind == "time_range";
}

std::string num(uint64_t n) { return std::to_string(n); }

// The temporal span of one span, or nothing. `base` is "<m>:<u>".
std::optional<AssetSpanNode> temporal_span(const SpanFields& span, std::string_view m, const std::string& base) {
  const std::string prefix = "asset_span:" + base;
  if (span.kind == "frame" && span.frame_index) {
    const std::string frame = num(*span.frame_index);
    if (span.timestamp_ms) {
      const std::string at = num(*span.timestamp_ms);
      return AssetSpanNode{std::string(m) + " frame " + frame + " at " + at, prefix + ":frame:" + frame + "@" + at};
    }
    return AssetSpanNode{std::string(m) + " frame " + frame, prefix + ":frame:" + frame};
  }
  if (span.kind == "timestamp" && span.start_ms) {
    const std::string start = num(*span.start_ms);
    return AssetSpanNode{std::string(m) + " timestamp " + start, prefix + ":timestamp:" + start};
  }
  if (is_segment_kind(span.kind) && span.start_ms && span.end_ms) {
    const std::string range = num(*span.start_ms) + "-" + num(*span.end_ms);
    const std::string kind(span.kind);
    return AssetSpanNode{std::string(m) + " " + kind + " " + range, prefix + ":" + kind + ":" + range};
  }
  return std::nullopt;
}

// The provenance view of one span, or nothing.
std::optional<AssetSpanNode> provenance_view(const SpanFields& span, std::string_view m, const std::string& base) {
  const std::string prefix = "asset_view:" + base;
  if (span.kind == "frame" && span.frame_index) {
    const std::string frame = num(*span.frame_index);
    if (span.timestamp_ms) {
      const std::string at = num(*span.timestamp_ms);
      return AssetSpanNode{std::string(m) + " frame " + frame + " at " + at + " provenance",
                           prefix + ":frame:" + frame + "@" + at};
    }
    return AssetSpanNode{std::string(m) + " frame " + frame + " provenance", prefix + ":frame:" + frame};
  }
  if (span.kind == "timestamp" && span.start_ms) {
    const std::string start = num(*span.start_ms);
    return AssetSpanNode{std::string(m) + " timestamp " + start + " provenance", prefix + ":timestamp:" + start};
  }
  if (is_segment_kind(span.kind) && span.start_ms && span.end_ms) {
    const std::string range = num(*span.start_ms) + "-" + num(*span.end_ms);
    std::string kind(span.kind);
    if (span.segment_index) kind += ":segment:" + num(*span.segment_index);
    return AssetSpanNode{std::string(m) + " " + kind + " " + range + " provenance", prefix + ":" + kind + ":" + range};
  }
  if (span.kind == "document_page" && span.page) {
    const std::string page = num(*span.page);
    if (span.line_start && span.line_end) {
      const std::string lines = num(*span.line_start) + "-" + num(*span.line_end);
      return AssetSpanNode{"document page " + page + " lines " + lines + " provenance",
                           prefix + ":page:" + page + ":lines:" + lines};
    }
    return AssetSpanNode{"document page " + page + " provenance", prefix + ":page:" + page};
  }
  return std::nullopt;
}

// Deduplication is by key, so of two spans with the same coordinates the first one examined is
// kept.
void keep_new(std::optional<AssetSpanNode> node, std::set<std::string>& seen, std::vector<AssetSpanNode>& out) {
  if (node && seen.insert(node->key).second) out.push_back(std::move(*node));
}

// The lenient modality parse (aliases such as "pdf" or "photo" accepted).
std::optional<MemoryAssetModality> parse_modality(std::string_view text) {
  auto parsed = memory_asset_modality_from_str(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A canonical key such as "asset:video:u" yields "video", the text between the prefix and the next
// colon. If there is no such colon, or that text does not parse, the label is tried.
std::optional<MemoryAssetModality> modality_of_asset_node(const MemoryNode& node) {
  constexpr std::string_view kPrefix = "asset:";
  const std::string_view key = node.canonical_key;
  if (key.size() > 5 && key.starts_with(kPrefix)) {
    const std::size_t colon = key.find(':', kPrefix.size());
    if (colon != std::string_view::npos) {
      if (auto parsed = parse_modality(key.substr(kPrefix.size(), colon - kPrefix.size()))) return parsed;
    }
  }
  // Else the first white-space-separated word of the label.
  const std::string_view label = trim_white_space(node.label);
  if (label.empty()) return std::nullopt;
  std::size_t end = 0;
  // `next_code_point` advances `pos`; `end` is the byte just after the last non-white code point
  // read. For example "Image of cat" gives "Image", and since the label is trimmed the word is
  // never empty.
  for (std::size_t pos = 0; pos < label.size();) {
    if (is_white_space(next_code_point(label, pos))) break;
    end = pos;
  }
  return parse_modality(label.substr(0, end));
}

}  // namespace

std::vector<json::Value> asset_evidence_spans(std::string_view metadata_json) {
  auto parsed = json::parse(metadata_json);
  // Malformed JSON, a missing key or a non-array value all yield no spans rather than an error.
  if (!parsed) return {};
  json::Value metadata = std::move(parsed).value();
  json::Value* spans = metadata.find("evidence_spans");
  if (!spans || !spans->is_array()) return {};
  json::Array& items = *spans->as_array();
  return std::vector<json::Value>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

AssetEvidenceNodes asset_evidence_nodes(const MemoryAssetDescriptor& asset) {
  AssetEvidenceNodes nodes;
  const std::vector<json::Value> spans = asset_evidence_spans(asset.metadata_json);
  if (spans.empty()) return nodes;
  const std::string_view m = as_str(asset.modality);
  // `base` is "<modality>:<uri>" and is shared by both span kinds of every span of this asset.
  const std::string base = std::string(m) + ":" + asset.uri;
  std::set<std::string> temporal_keys;
  std::set<std::string> view_keys;
  const std::size_t examined = std::min(spans.size(), kMaxSpansPerAsset);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::optional<SpanFields> span = read_span(spans[i]);
    if (!span) continue;
    keep_new(temporal_span(*span, m, base), temporal_keys, nodes.temporal_spans);
    keep_new(provenance_view(*span, m, base), view_keys, nodes.provenance_views);
  }
  return nodes;
}

// Each call re-parses the metadata and builds both lists, keeping one.
std::vector<AssetSpanNode> asset_temporal_spans(const MemoryAssetDescriptor& asset) {
  return asset_evidence_nodes(asset).temporal_spans;
}

std::vector<AssetSpanNode> asset_provenance_views(const MemoryAssetDescriptor& asset) {
  return asset_evidence_nodes(asset).provenance_views;
}

bool asset_node_matches_modality_cue(const MemoryNode& node, GraphModalityCue cue) {
  if (node.kind != MemoryNodeKind::Asset) return false;
  const std::optional<MemoryAssetModality> modality = modality_of_asset_node(node);
  if (!modality) return false;
  switch (*modality) {
    // A multimodal asset matches every cue, while text and binary assets match none.
    case MemoryAssetModality::Multimodal: return true;
    case MemoryAssetModality::Document: return cue == GraphModalityCue::Document;
    case MemoryAssetModality::Audio: return cue == GraphModalityCue::Audio;
    case MemoryAssetModality::Image: return cue == GraphModalityCue::Image;
    case MemoryAssetModality::Video: return cue == GraphModalityCue::Video;
    case MemoryAssetModality::Tool: return cue == GraphModalityCue::Tool;
    case MemoryAssetModality::Sensor: return cue == GraphModalityCue::Sensor;
    case MemoryAssetModality::Text:
    case MemoryAssetModality::Binary: return false;
  }
  return false;
}

}  // namespace qv
