/*
 * Tests cross-modal candidate fusion and the helpers it is built from: reading modality,
 * focus-term and time cues from a query, checking contracts in asset metadata, and adding
 * reciprocal-rank terms to a list that is already ranked. Fixture builders assemble JSON metadata
 * one piece at a time (fusion contracts, evidence views and spans, a native embedding with its
 * runtime probe). They wrap it in asset descriptors and records and load these into a MemoryStore.
 * Fusion tests pass in FusedDocument lists that carry three base reasons and compare each score
 * exactly against a sum worked out by hand. Environment weights come from Environment::fixed, so
 * the process environment is never read.
 */
#include "core/graph/crossmodal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace qv {
namespace {

using json::Array;
using json::Object;
using json::Value;

// ---------------------------------------------------------------------------
// Fixtures: asset metadata that declares the contracts, piece by piece.

constexpr const char* kIdentity = "memory_asset_identity_v1";
// Contract strings are compared exactly: the tests below show that a change in letter case or
// version number makes each check fail.
constexpr const char* kProvenance = "memory_asset_provenance_v1";
constexpr const char* kFusion = "memory_asset_cross_modal_rrf_v1";
constexpr const char* kViews = "memory_asset_native_evidence_views_v1";
constexpr const char* kProbe = "local_asset_native_embedding_runtime_probe_v1";
constexpr const char* kIngest = "local_asset_native_embedding_ingest_v1";

// Uses the fingerprint "f1", which ingest_block also writes. A block whose source changed
// therefore counts as fresh again once a matching ingest sits beside it.
Value fresh_block() {
  return Object{{"contract", "memory_asset_freshness_v1"},
                {"content_fingerprint", "f1"},
                {"stale", false},
                {"source_changed", false}};
}

// Fresh, with identity, provenance and cross-modal fusion contracts.
Value fusion_metadata() {
  // Each contract is declared twice, as a top-level key and inside its own block. The
  // FusionContract cases break only one side at a time and the check still fails. candidate_fusion
  // must be "rrf"; "sum" is rejected.
  return Object{{"asset_identity_contract", kIdentity},
                {"asset_provenance_contract", kProvenance},
                {"asset_cross_modal_fusion_contract", kFusion},
                {"asset_identity", Object{{"contract", kIdentity}}},
                {"asset_provenance", Object{{"contract", kProvenance}}},
                {"cross_modal_fusion", Object{{"contract", kFusion}, {"candidate_fusion", "rrf"}}},
                {"asset_freshness", fresh_block()}};
}

// Adds local evidence views for the modality and the given evidence spans.
Value with_spans(Value metadata, MemoryAssetModality modality, Array spans) {
  // The single view slot takes its id from evidence_view_slot_for_modality, so views built for one
  // modality do not support an asset of another modality (EvidenceViews and the mismatched record
  // in TemporalMatch).
  metadata["asset_native_evidence_views_contract"] = kViews;
  metadata["native_evidence_views"] =
      Object{{"contract", kViews},
             {"local_only", true},
             {"llm_required", false},
             {"llm_allowed", false},
             {"view_slots", Array{Object{{"slot_id", std::string(evidence_view_slot_for_modality(modality))},
                                         {"coordinate_system", "milliseconds"}}}}};
  // Spans are read only while this contract key is present; TemporalMatch erases it and then gets
  // no match.
  metadata["asset_evidence_spans_contract"] = "memory_asset_evidence_spans_v1";
  metadata["evidence_spans"] = std::move(spans);
  return metadata;
}

// The length is read before the array is moved, so vector_dimensions always equals the vector's
// length. NativeVector then overwrites it to test mismatches.
Value ingest_block(Array vector) {
  const std::size_t n = vector.size();
  return Object{{"contract", kIngest},
                {"ingested", true},
                {"slot_id", "s1"},
                {"vector", std::move(vector)},
                {"vector_dimensions", n},
                {"content_fingerprint", "f1"}};
}

// The probe names slot "s1", the same slot as the ingest block and the slot list. Every flag shown
// is checked; removing llm_allowed alone makes the native-embedding check fail.
Value probe_block() {
  return Object{{"contract", kProbe},       {"slot_id", "s1"},       {"configured", true},
                {"available", true},        {"local_only", true},    {"llm_required", false},
                {"llm_allowed", false}};
}

// Adds an ingested native embedding in slot "s1" with its runtime probe.
Value with_native(Value metadata) {
  // Two finite entries, so this vector passes the length and finiteness rules tested in
  // NativeVector.
  metadata["native_embedding_ingest"] = ingest_block(Array{0.25, 0.5});
  metadata["native_vector_slots"] =
      Object{{"contract", "memory_asset_native_vector_slots_v1"},
             {"runtime_probe_contract", kProbe},
             {"slots", Array{Object{{"kind", "native_embedding"}, {"slot_id", "s1"}}}},
             {"native_runtime_probe", probe_block()}};
  return metadata;
}

// Metadata is stored as compact JSON text, which the descriptor-based checks parse. Every asset is
// marked Extracted and shares the same default uri unless a caller passes another.
MemoryAssetDescriptor asset(MemoryAssetModality modality, const Value& metadata,
                            std::string uri = "file:///a") {
  MemoryAssetDescriptor a;
  a.uri = std::move(uri);
  a.modality = modality;
  a.extraction_status = MemoryAssetExtractionStatus::Extracted;
  a.metadata_json = json::to_compact(metadata);
  return a;
}

// Wing and room are fixed, so the records differ only by id, content and assets.
MemoryRecord record(std::string id, std::string content,
                    std::vector<MemoryAssetDescriptor> assets = {}) {
  MemoryRecord r;
  r.id = std::move(id);
  r.content = std::move(content);
  r.wing = "w";
  r.room = "r";
  r.assets = std::move(assets);
  return r;
}

// If the store cannot be built, the test is marked failed and the error is printed through
// debug_form.
MemoryStore store_of(std::vector<MemoryRecord> records) {
  auto store = MemoryStore::from_records(std::move(records));
  EXPECT_TRUE(store) << debug_form(store.error());
  return std::move(store).value();
}

// Every entry carries the reasons bm25, lexical and vector. fused_reasons rebuilds that prefix for
// the expected values.
std::vector<FusedDocument> ranked(std::vector<std::pair<std::string, float>> entries) {
  std::vector<FusedDocument> list;
  for (auto& [id, score] : entries) list.push_back({id, {"bm25", "lexical", "vector"}, score});
  return list;
}

std::vector<std::string> ids_of(const std::vector<FusedDocument>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// When the id is missing, a failure is recorded and the first entry is returned so the test can go
// on to its other checks.
const FusedDocument& find_doc(const std::vector<FusedDocument>& list, std::string_view id) {
  for (const auto& d : list) {
    if (d.id == id) return d;
  }
  ADD_FAILURE() << "missing " << id;
  return list.front();
}

// Extra reasons follow the three base ones in the order given, so the tests also check the order
// in which fusion appends reasons.
std::vector<std::string> fused_reasons(std::initializer_list<const char*> extra) {
  std::vector<std::string> reasons = {"bm25", "lexical", "vector"};
  for (const char* r : extra) reasons.emplace_back(r);
  return reasons;
}

// ---------------------------------------------------------------------------
// Modality cues and focus terms.

TEST(FocusTokens, NormalisationKeepsAsciiAlphanumericsLowered) {
  // Punctuation and spaces are removed and letters are lower-cased. Non-ASCII letters are dropped
  // rather than folded: "Émile, São" keeps only "mile" and "so". A string of spaces becomes empty.
  EXPECT_EQ(normalize_focus_token_for_matching("Q3-Report.pdf"), "q3reportpdf");
  EXPECT_EQ(normalize_focus_token_for_matching("Émile, São"), "mileso");
  EXPECT_EQ(normalize_focus_token_for_matching("  "), "");
}

// "screen-shot" normalises to "screenshot" and matches Image. The plural "Screenshots" and an
// ordinary word like "invoice" give no cue.
TEST(FocusTokens, CueOfNormalisedToken) {
  const struct {
    const char* raw;
    std::optional<GraphModalityCue> cue;
  } cases[] = {
      {"Screenshot,", GraphModalityCue::Image},  {"screen-shot", GraphModalityCue::Image},
      {"Screenshots", std::nullopt},             {"voicemail", GraphModalityCue::Audio},
      {"PDF", GraphModalityCue::Document},       {"omni", GraphModalityCue::Multimodal},
      {"webcam", GraphModalityCue::Video},       {"invoice", std::nullopt},
  };
  // Each raw token is normalised before lookup; the raw text is printed on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(modality_cues_for_token(normalize_focus_token_for_matching(c.raw)), c.cue) << c.raw;
  }
  // Matching is exact on the text given.
  EXPECT_EQ(modality_cues_for_token("Screenshot"), std::nullopt);
}

// Document receives only "budget", the term in the clause holding "pdf", while Image receives both
// terms. Each list follows the order of cues.focus_terms, not query order: "budget" comes first
// though "whiteboard" appears earlier in the query.
TEST(FocusTermMap, TermsFollowTheirClauseAndEmptyCuesTakeAll) {
  GraphQueryCues cues;
  cues.focus_terms = {"budget", "whiteboard"};
  cues.modality_cues = {GraphModalityCue::Image, GraphModalityCue::Document};
  const FocusTermMap map =
      focus_term_map_for_query("the photo of the whiteboard and the budget pdf", cues);
  const FocusTermMap expected = {
      {GraphModalityCue::Image, {"budget", "whiteboard"}},
      {GraphModalityCue::Document, {"budget"}},
  };
  EXPECT_EQ(map, expected);
}

// With no clause boundary in the query, both terms land on Image once each, although the query
// repeats them.
TEST(FocusTermMap, WithoutBoundaryTheWholeQueryIsOneClauseAndTermsAreListedOnce) {
  GraphQueryCues cues;
  cues.focus_terms = {"invoice", "march"};
  cues.modality_cues = {GraphModalityCue::Image};
  const FocusTermMap map =
      focus_term_map_for_query("invoice march screenshot invoice march", cues);
  EXPECT_EQ(map, (FocusTermMap{{GraphModalityCue::Image, {"invoice", "march"}}}));
}

// Without modality cues the map is empty. Terms that normalise to nothing ("é", "--") are dropped,
// which also leaves it empty.
TEST(FocusTermMap, EmptyWithoutCuesOrSurvivingTerms) {
  GraphQueryCues cues;
  cues.focus_terms = {"invoice"};
  EXPECT_TRUE(focus_term_map_for_query("invoice screenshot", cues).empty());
  cues.modality_cues = {GraphModalityCue::Image};
  cues.focus_terms = {"é", "--"};
  EXPECT_TRUE(focus_term_map_for_query("é screenshot", cues).empty());
}

// Cues named in the query come first, in query order ("pdf" before "photo"). Graph cues the query
// does not name follow in graph order. A named cue absent from the graph list is skipped, and an
// empty graph list yields an empty result.
TEST(OrderedModalityCues, QueryOrderThenTheRest) {
  const std::vector<GraphModalityCue> graph = {GraphModalityCue::Image, GraphModalityCue::Document,
                                               GraphModalityCue::Audio};
  EXPECT_EQ(ordered_modality_cues_for_query("the pdf, then the photo", graph),
            (std::vector<GraphModalityCue>{GraphModalityCue::Document, GraphModalityCue::Image,
                                           GraphModalityCue::Audio}));
  // A token naming a cue the graph did not find is not listed.
  EXPECT_EQ(ordered_modality_cues_for_query("video photo", std::vector{GraphModalityCue::Image}),
            std::vector{GraphModalityCue::Image});
  EXPECT_TRUE(ordered_modality_cues_for_query("photo", {}).empty());
}

// Matching ignores word breaks inside the content: "newyork" matches "New York,". Content and text
// representation are searched separately, so "budgetreceipt" spans the join and finds nothing.
// Each listed term counts on its own, so a duplicate term counts twice; an empty term never
// counts.
TEST(FocusHits, CountsDistinctTermsAcrossWordsOfTheContent) {
  MemoryRecord r = record("m", "Trip to New York, budget.");
  MemoryAssetDescriptor a = asset(MemoryAssetModality::Image, Value::object());
  a.text_representation = "Receipt TOTAL";
  const struct {
    std::vector<std::string> terms;
    std::size_t hits;
  } cases[] = {
      {{"newyork"}, 1},                      // across words
      {{"budget", "receipt", "total"}, 3},   // content and text representation
      {{"budgetreceipt"}, 0},                // the joining space keeps them apart
      {{"york", "york"}, 2},                 // each listed term counts
      {{"", "trip"}, 1},                     // empty terms never count
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_focus_term_hits_for_asset(r, a, c.terms), c.hits) << c.terms.size();
  }
  // A term longer than the searched text ("abc" against "ab") gives 0, and a term of exactly its
  // length gives 1.
  MemoryRecord short_record = record("s", "ab");
  MemoryAssetDescriptor bare = asset(MemoryAssetModality::Image, Value::object());
  EXPECT_EQ(count_focus_term_hits_for_asset(short_record, bare, std::vector<std::string>{"abc"}), 0u);
  EXPECT_EQ(count_focus_term_hits_for_asset(short_record, bare, std::vector<std::string>{"ab"}), 1u);
}

// A record counts hits only through assets that answer one of the cues. A Multimodal asset answers
// an Audio cue, but an Audio asset does not answer a Multimodal cue, and a Text asset answers
// neither. An empty map gives 0 even when the asset answers.
TEST(FocusHits, OnlyAnsweringAssetsCount) {
  const FocusTermMap map = {{GraphModalityCue::Audio, {"rent"}},
                            {GraphModalityCue::Multimodal, {"rent"}}};
  const std::vector<GraphModalityCue> audio = {GraphModalityCue::Audio};
  const std::vector<GraphModalityCue> multimodal = {GraphModalityCue::Multimodal};

  MemoryRecord texts = record("t", "rent", {asset(MemoryAssetModality::Text, Value::object())});
  EXPECT_EQ(modality_focus_hit_count(texts, audio, map), 0u);

  MemoryRecord omni = record("o", "rent", {asset(MemoryAssetModality::Multimodal, Value::object())});
  EXPECT_EQ(modality_focus_hit_count(omni, audio, map), 1u);

  MemoryRecord voice = record("v", "rent", {asset(MemoryAssetModality::Audio, Value::object())});
  EXPECT_EQ(modality_focus_hit_count(voice, audio, map), 1u);
  EXPECT_EQ(modality_focus_hit_count(voice, multimodal, map), 0u);
  EXPECT_EQ(modality_focus_hit_count(voice, audio, FocusTermMap{}), 0u);
}

// ---------------------------------------------------------------------------
// Asset metadata contracts.

TEST(Freshness, FreshnessBlockRules) {
  // Builds metadata holding only the freshness block, plus an ingest block when one is given, and
  // returns it as compact JSON text.
  auto with_freshness = [](Value freshness, std::optional<Value> ingest = std::nullopt) {
    Value metadata = Object{{"asset_freshness", std::move(freshness)}};
    if (ingest) metadata["native_embedding_ingest"] = std::move(*ingest);
    return json::to_compact(metadata);
  };
  Value changed = fresh_block();
  changed["source_changed"] = true;
  Value stale = fresh_block();
  stale["stale"] = true;
  Value no_flag = Object{{"contract", "memory_asset_freshness_v1"}};
  Value wrong_case = fresh_block();
  wrong_case["contract"] = "Memory_asset_freshness_v1";

  // Same vector and slot as a valid ingest, but the fingerprint no longer matches the freshness
  // block's "f1".
  Value other_fingerprint = ingest_block(Array{1.0});
  other_fingerprint["content_fingerprint"] = "f2";
  Value not_ingested = ingest_block(Array{1.0});
  not_ingested["ingested"] = false;

  // A missing source_changed counts as unchanged. "stale" is never fresh, even with an ingest. A
  // changed source is fresh again only when the ingest is marked ingested, has a non-empty vector
  // and repeats fingerprint "f1". The contract name is case-sensitive. A missing block or
  // unparsable text gives false.
  const struct {
    const char* name;
    std::string metadata;
    bool fresh;
  } cases[] = {
      {"unchanged", with_freshness(fresh_block()), true},
      {"source_changed missing", with_freshness(no_flag), true},
      {"stale", with_freshness(stale, ingest_block(Array{1.0})), false},
      {"changed without ingest", with_freshness(changed), false},
      {"changed, ingested again", with_freshness(changed, ingest_block(Array{1.0})), true},
      {"changed, other fingerprint", with_freshness(changed, other_fingerprint), false},
      {"changed, not ingested", with_freshness(changed, not_ingested), false},
      {"changed, empty vector", with_freshness(changed, ingest_block(Array{})), false},
      {"contract case", with_freshness(wrong_case), false},
      {"no block", "{}", false},
      {"unparsable", "{", false},
  };
  // Each case is checked on its own and reported by name.
  for (const auto& c : cases) {
    EXPECT_EQ(asset_is_fresh_for_cross_modal_fusion(c.metadata), c.fresh) << c.name;
  }
}

// No modality field is set in the fusion block, and the contracts are accepted for an Audio asset.
TEST(FusionContract, ExactContractsAndOptionalModality) {
  EXPECT_TRUE(asset_has_cross_modal_fusion_contracts(MemoryAssetModality::Audio, fusion_metadata()));

  Value wrong_case = fusion_metadata();
  wrong_case["asset_identity_contract"] = "memory_asset_Identity_v1";
  Value wrong_version = fusion_metadata();
  wrong_version["cross_modal_fusion"]["contract"] = "memory_asset_cross_modal_rrf_v2";
  Value not_rrf = fusion_metadata();
  not_rrf["cross_modal_fusion"]["candidate_fusion"] = "sum";
  // Each broken copy changes one field only, so each failure is due to that single field.
  for (const Value* broken : {&wrong_case, &wrong_version, &not_rrf}) {
    EXPECT_FALSE(asset_has_cross_modal_fusion_contracts(MemoryAssetModality::Audio, *broken))
        << json::to_compact(*broken);
  }

  // An empty modality string places no limit. "image" admits only Image assets, so the same
  // metadata fails for Video.
  Value empty_modality = fusion_metadata();
  empty_modality["cross_modal_fusion"]["modality"] = "";
  EXPECT_TRUE(asset_has_cross_modal_fusion_contracts(MemoryAssetModality::Video, empty_modality));
  Value image_only = fusion_metadata();
  image_only["cross_modal_fusion"]["modality"] = "image";
  EXPECT_TRUE(asset_has_cross_modal_fusion_contracts(MemoryAssetModality::Image, image_only));
  EXPECT_FALSE(asset_has_cross_modal_fusion_contracts(MemoryAssetModality::Video, image_only));

  // The descriptor form parses metadata_json and checks it against the asset's own modality;
  // truncated JSON gives false.
  EXPECT_TRUE(asset_has_cross_modal_fusion_contract(asset(MemoryAssetModality::Image, image_only)));
  MemoryAssetDescriptor unparsable = asset(MemoryAssetModality::Image, Value::object());
  unparsable.metadata_json = "{\"asset_identity_contract\":";
  EXPECT_FALSE(asset_has_cross_modal_fusion_contract(unparsable));
}

// 4096 entries is the largest length accepted and 4097 is rejected. An empty vector, or one
// holding a string entry, is also rejected.
TEST(NativeVector, LengthFinitenessAndDimensions) {
  Array full(4096, Value(0.5));
  EXPECT_TRUE(native_embedding_ingest_vector_is_valid(ingest_block(full)));
  Array too_long(4097, Value(0.5));
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(ingest_block(too_long)));
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(ingest_block(Array{})));
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(ingest_block(Array{0.5, "0.5"})));

  // vector_dimensions must be an integer equal to the length: 4096.0 fails even though its value
  // matches, and so do -1 and a wrong count.
  Value float_dims = ingest_block(full);
  float_dims["vector_dimensions"] = 4096.0;
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(float_dims));
  Value negative_dims = ingest_block(Array{0.5});
  negative_dims["vector_dimensions"] = -1;
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(negative_dims));
  Value wrong_dims = ingest_block(Array{0.5});
  wrong_dims["vector_dimensions"] = 2;
  EXPECT_FALSE(native_embedding_ingest_vector_is_valid(wrong_dims));

  // Entries are narrowed to float. Doubles beyond float range become ±infinity rather than being
  // rejected, and 0.1 becomes the nearest float.
  auto vector = native_embedding_vector_from_ingest(ingest_block(Array{1e300, -1e300, 1, 0.1}));
  ASSERT_TRUE(vector);
  EXPECT_EQ((*vector)[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*vector)[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ((*vector)[2], 1.0f);
  EXPECT_EQ((*vector)[3], 0.1f);
}

TEST(NativeEmbedding, SlotAndRuntimeProbe) {
  const Value good = with_native(fusion_metadata());
  EXPECT_TRUE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Audio, good));

  // The probe's llm_allowed key must be present; leaving it out fails the check.
  Value llm_missing = good;
  llm_missing["native_vector_slots"]["native_runtime_probe"].as_object()->erase("llm_allowed");
  EXPECT_FALSE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Audio, llm_missing));

  // The slot kind must read exactly "native_embedding"; the hyphenated form fails.
  Value hyphen_kind = good;
  (*hyphen_kind["native_vector_slots"]["slots"].as_array())[0]["kind"] = "native-embedding";
  EXPECT_FALSE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Audio, hyphen_kind));

  // The ingest's slot id must match the declared slot "s1"; "s2" fails.
  Value other_slot = good;
  other_slot["native_embedding_ingest"]["slot_id"] = "s2";
  EXPECT_FALSE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Audio, other_slot));

  // A probe that names "video" limits the embedding to Video assets, so the Audio check fails and
  // the Video check passes.
  Value probe_for_video = good;
  probe_for_video["native_vector_slots"]["native_runtime_probe"]["modality"] = "video";
  EXPECT_FALSE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Audio, probe_for_video));
  EXPECT_TRUE(asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality::Video, probe_for_video));
}

TEST(EvidenceViews, ContractAndModalitySlot) {
  // An empty span list is enough for both the views contract and modality support.
  const Value views = with_spans(fusion_metadata(), MemoryAssetModality::Audio, Array{});
  EXPECT_TRUE(asset_has_native_evidence_views_contract(MemoryAssetModality::Audio, views));
  EXPECT_TRUE(native_evidence_views_support_modality(MemoryAssetModality::Audio, views));
  EXPECT_FALSE(native_evidence_views_support_modality(MemoryAssetModality::Video, views));

  // Views that allow an LLM break the contract.
  Value allowed = views;
  allowed["native_evidence_views"]["llm_allowed"] = true;
  EXPECT_FALSE(asset_has_native_evidence_views_contract(MemoryAssetModality::Audio, allowed));
  // A view slot with an empty coordinate system no longer supports its modality.
  Value no_system = views;
  (*no_system["native_evidence_views"]["view_slots"].as_array())[0]["coordinate_system"] = "";
  EXPECT_FALSE(native_evidence_views_support_modality(MemoryAssetModality::Audio, no_system));
}

// ---------------------------------------------------------------------------
// Temporal cues.

TEST(TemporalCues, ParsedFromQueries) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    const char* query;
    TemporalAlignmentCues cues;
  };
  // Each helper sets one field and leaves the rest unset, so an equality check also shows that no
  // other cue was read.
  auto seg = [](std::uint64_t n) { TemporalAlignmentCues c; c.segment_index = n; return c; };
  auto at = [](std::uint64_t ms) { TemporalAlignmentCues c; c.timestamp_ms = ms; return c; };
  auto range = [](std::uint64_t a, std::uint64_t b) {
    TemporalAlignmentCues c;
    c.range_ms = Range{a, b};
    return c;
  };
  // Two keywords in one query are both read.
  TemporalAlignmentCues frame_page;
  frame_page.frame_index = 10;
  frame_page.page = 2;
  // With spaces around "->", no range is formed; only the first timestamp is kept, as 10,000 ms.
  TemporalAlignmentCues spaced_arrow = at(10'000);
  // A keyword's number is looked for in the three tokens after it; each cue
  // is the first found in token order.
  TemporalAlignmentCues page_and_segment;
  page_and_segment.page = 2;
  page_and_segment.segment_index = 2;
  TemporalAlignmentCues colon_before_later_keyword = seg(5);
  colon_before_later_keyword.frame_index = 8;

  // Clock times sum to milliseconds: 01:02:03.5 gives 3,600,000 + 120,000 + 3,500 = 3,723,500.
  // "1:75" gives 60,000 + 75,000, so seconds are not capped at 59. A comma works as the decimal
  // mark (620,300), and extra fraction digits are truncated (1,123). A bare "12", four fields, a
  // leading minus and a reversed range all give nothing; leading pluses are accepted.
  const Case cases[] = {
      {"Show segment 3 of the call", seg(3)},
      {"segment #12", seg(12)},
      {"segment number 7", seg(7)},
      {"segment:5", seg(5)},
      {"(SEGMENT 4)", seg(4)},
      {"segment: 7", {}},
      {"the last segment", {}},
      {"segment 99999999999999999999", {}},
      {"frame 10 page 2", frame_page},
      {"at 01:02:03.5", at(3'723'500)},
      {"at 01:02:03.5x", at(3'723'500)},
      {"1:75", at(135'000)},
      {"10:20,3", at(620'300)},
      {"00:01.1234", at(1'123)},
      {"12", {}},
      {"01:02:03:04", {}},
      {"-1:00", {}},
      {"+1:+02", at(62'000)},
      {"99999999999999999:00:00", {}},  // beyond 64 bits once in milliseconds
      {"00:10-00:25", range(10'000, 25'000)},
      {"00:25-00:10", {}},
      {"00:10->00:25", range(10'000, 25'000)},
      {"00:10-->00:25", range(10'000, 25'000)},
      {"00:10 -> 00:25", spaced_arrow},
      {"from 00:10\u201300:25", range(10'000, 25'000)},     // en dash alone
      {"clip 1:00\u20131:30 please", range(60'000, 90'000)},
      {"segment a b 4", seg(4)},
      {"segment a b c 4", {}},
      {"segment a b c 4 segment 6", seg(6)},
      {"a segment", {}},
      {"page a segment 2 page:9", page_and_segment},
      {"segment:5 frame x 8 segment 6", colon_before_later_keyword},
      {"segment 99999999999999999999 segment 3", {}},  // the first number found decides, even unreadable
  };
  // Each query is parsed on its own and printed on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_temporal_alignment_cues(c.query), c.cues) << c.query;
  }
}

// A timestamp and a range in the same query are both kept.
TEST(TemporalCues, RangeAndTimestampTogether) {
  const TemporalAlignmentCues cues = parse_temporal_alignment_cues("at 0:05 in 00:10-00:25");
  EXPECT_EQ(cues.timestamp_ms, 5'000u);
  EXPECT_EQ(cues.range_ms, (std::pair<std::uint64_t, std::uint64_t>{10'000, 25'000}));
}

// Tokens are lower-cased and split on whitespace, and a doubled space yields no empty token.
// "(Segment" loses its bracket, "12)." is kept as written, and "->" becomes "-".
TEST(TemporalCues, CueTokensTrimPunctuationButKeepDotsAndDashes) {
  EXPECT_EQ(temporal_cue_tokens("(Segment  12). ->"),
            (std::vector<std::string>{"segment", "12).", "-"}));
}

// The segment index must be stored as an integer; 3.0 does not match 3. Every cue that is set must
// match: a frame cue rejects a span with no frame index, and a segment cue rejects a span with no
// segment. Empty cues match any span.
TEST(EvidenceSpans, MatchingRules) {
  const Value time_range = Object{{"kind", "time_range"}, {"segment_index", 3}};
  const Value float_index = Object{{"kind", "time_range"}, {"segment_index", 3.0}};
  const Value window = Object{{"kind", "audio_segment"}, {"start_ms", 1000}, {"end_ms", 2000}};
  const Value point = Object{{"kind", "frame"}, {"timestamp_ms", 1500}, {"frame_index", 7}};

  TemporalAlignmentCues seg3;
  seg3.segment_index = 3;
  EXPECT_TRUE(span_matches_temporal_cues(time_range, seg3));
  EXPECT_FALSE(span_matches_temporal_cues(float_index, seg3));
  TemporalAlignmentCues seg_and_frame = seg3;
  seg_and_frame.frame_index = 7;
  EXPECT_FALSE(span_matches_temporal_cues(time_range, seg_and_frame));
  EXPECT_FALSE(span_matches_temporal_cues(point, seg_and_frame));
  EXPECT_TRUE(span_matches_temporal_cues(point, TemporalAlignmentCues{}));

  // Windows include both ends (1000 and 2000 pass, 2001 fails). A point span contains only its own
  // timestamp, and range overlap is inclusive too. A span holding only a segment index overlaps no
  // range.
  EXPECT_TRUE(span_contains_timestamp(window, 1000));
  EXPECT_TRUE(span_contains_timestamp(window, 2000));
  EXPECT_FALSE(span_contains_timestamp(window, 2001));
  EXPECT_TRUE(span_overlaps_range(window, 2000, 5000));
  EXPECT_FALSE(span_overlaps_range(window, 2001, 5000));
  EXPECT_TRUE(span_contains_timestamp(point, 1500));
  EXPECT_FALSE(span_contains_timestamp(point, 1501));
  EXPECT_TRUE(span_overlaps_range(point, 1000, 1500));
  EXPECT_FALSE(span_overlaps_range(point, 1000, 1499));
  EXPECT_FALSE(span_overlaps_range(time_range, 0, 10));
}

// The two spans are a 0–20 s window and a point at 12 s. At 12 s both match, giving {true, true}.
// At 5 s only the window matches, giving {true, false}. At 30 s neither matches. The second field
// therefore marks an exact timestamp hit.
TEST(TemporalMatch, ConsidersOnlyContractedAssetsAndFlagsExactTimes) {
  const Array spans = {Object{{"kind", "audio_segment"}, {"start_ms", 0}, {"end_ms", 20'000}},
                       Object{{"kind", "audio_segment"}, {"timestamp_ms", 12'000}}};
  const MemoryRecord voice = record(
      "v", "call", {asset(MemoryAssetModality::Audio, with_spans(fusion_metadata(), MemoryAssetModality::Audio, spans))});

  TemporalAlignmentCues at12 = parse_temporal_alignment_cues("at 00:12");
  EXPECT_EQ(temporal_match_for_record(voice, at12, {}), (TemporalMatch{true, true}));
  TemporalAlignmentCues at5 = parse_temporal_alignment_cues("at 00:05");
  EXPECT_EQ(temporal_match_for_record(voice, at5, {}), (TemporalMatch{true, false}));
  TemporalAlignmentCues at30 = parse_temporal_alignment_cues("at 00:30");
  EXPECT_EQ(temporal_match_for_record(voice, at30, {}), (TemporalMatch{false, false}));

  // A modality cue the asset does not answer excludes it.
  const std::vector<GraphModalityCue> image = {GraphModalityCue::Image};
  // The Audio asset does not answer an Image cue, so no span is examined.
  EXPECT_EQ(temporal_match_for_record(voice, at12, image), (TemporalMatch{}));

  // Without the evidence-span contract the spans are not read.
  Value no_span_contract = with_spans(fusion_metadata(), MemoryAssetModality::Audio, spans);
  // Only the spans contract key is removed; the spans themselves stay.
  no_span_contract.as_object()->erase("asset_evidence_spans_contract");
  const MemoryRecord unproven = record("u", "call", {asset(MemoryAssetModality::Audio, no_span_contract)});
  EXPECT_EQ(temporal_match_for_record(unproven, at12, {}), (TemporalMatch{}));

  // Views declared for another modality do not support this asset.
  const MemoryRecord mismatched = record(
      "x", "call", {asset(MemoryAssetModality::Audio, with_spans(fusion_metadata(), MemoryAssetModality::Video, spans))});
  // The views name the Video slot, so the Audio asset's spans are not used.
  EXPECT_EQ(temporal_match_for_record(mismatched, at12, {}), (TemporalMatch{}));
}

// ---------------------------------------------------------------------------
// Fusion.

TEST(FusionWeight, ReadFromText) {
  // fusion_weight_from_text(text, max): an unset value, non-numbers, negatives, surrounding
  // spaces, hex floats and incomplete exponents give 0. Values above max are clamped to max,
  // including infinity and overflow ("1e999"). Underflow ("1e-999") gives 0. "+.25" and "2e-1" are
  // accepted.
  const struct {
    std::optional<std::string> text;
    float weight;
  } cases[] = {
      {std::nullopt, 0.0f}, {"abc", 0.0f},     {"-1", 0.0f},     {" 0.2", 0.0f},
      {"0.2 ", 0.0f},       {"", 0.0f},        {"0.2", 0.2f},    {"+.25", 0.25f},
      {"2e-1", 0.2f},       {"5", 0.45f},      {"INF", 0.45f},   {"infinity", 0.45f},
      {"-inf", 0.0f},       {"1e999", 0.45f},  {"1e-999", 0.0f}, {"1e", 0.0f},
      {".", 0.0f},          {"0x1p-2", 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fusion_weight_from_text(c.text, 0.45f), c.weight) << c.text.value_or("<unset>");
  }
  // NaN passes through here unchanged. The environment path in NativeEmbedding turns "nan" into no
  // weight at all.
  EXPECT_TRUE(std::isnan(fusion_weight_from_text("nan", 0.45f)));
  EXPECT_TRUE(std::isnan(fusion_weight_from_text("-NaN", 0.45f)));
  // kProvenanceViewRrfWeightMax caps a weight of 1 at 0.35.
  EXPECT_EQ(fusion_weight_from_text("1", kProvenanceViewRrfWeightMax), 0.35f);
}

// Ranks start at 1. Candidates are ordered by hits (descending), then score (descending), then id
// (ascending). "b" has the most hits, so it ranks 1. "a" comes before "c" on id. A NaN score sorts
// after equal-hit peers. With a repeated id, the later rank wins ("a" → 2).
TEST(CandidateRanks, HitsThenScoreThenId) {
  const TextMap<std::size_t> ranks = rank_cross_modal_candidates({
      {"c", 1, 0.5f},
      {"b", 2, 0.1f},
      {"a", 1, 0.5f},
      {"d", 1, 0.9f},
      {"n", 1, std::numeric_limits<float>::quiet_NaN()},
  });
  const TextMap<std::size_t> expected = {{"b", 1}, {"d", 2}, {"a", 3}, {"c", 4}, {"n", 5}};
  EXPECT_EQ(ranks, expected);
  EXPECT_EQ(rank_cross_modal_candidates({{"a", 0, 0.f}, {"a", 0, 0.f}}), (TextMap<std::size_t>{{"a", 2}}));
}

// With no media or time cue, the list comes back exactly as given, scores and reasons included,
// even for the id "ghost" that is not in the store.
TEST(Fusion, QueryWithoutMediaOrTimeLeavesTheListAlone) {
  const MemoryStore store = store_of({record("m1", "Anna rent", {asset(MemoryAssetModality::Audio, fusion_metadata())})});
  const auto input = ranked({{"m1", 0.5f}, {"ghost", 0.25f}});
  EXPECT_EQ(apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
                store, "what did Anna say about rent", input, 0.45f, 0.35f),
            input);
}

// A time cue switches fusion on even when nothing matches. Each entry, including the unknown
// "ghost", then gains a base term of 1/(50 + position): 1/51, 1/52, 1/53. Order and reasons stay
// the same.
TEST(Fusion, TemporalCueWithoutMatchAddsOnlyTheBaseTerms) {
  const MemoryStore store = store_of({record("m1", "one"), record("m2", "two")});
  const auto input = ranked({{"m2", 0.5f}, {"m1", 0.4f}, {"ghost", 0.3f}});
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "segment 3", input, 0.f, 0.f);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"m2", "m1", "ghost"}));
  EXPECT_EQ(out[0].score, 0.5f + 1.0f / 51.0f);
  EXPECT_EQ(out[1].score, 0.4f + 1.0f / 52.0f);
  EXPECT_EQ(out[2].score, 0.3f + 1.0f / 53.0f);
  for (const auto& d : out) EXPECT_EQ(d.reasons, fused_reasons({}));
}

// "img" sits third, so its base term is 1/53. As the only fresh Image candidate, it ranks first in
// the modality list and gains 0.65/51. The stale asset is excluded and gains no reason. "txt" has
// no asset and gains only its base term.
TEST(Fusion, ModalityCandidateGainsItsRankTerm) {
  const MemoryStore store = store_of({
      record("img", "the invoice", {asset(MemoryAssetModality::Image, fusion_metadata())}),
      record("txt", "the invoice text"),
      record("stale", "an invoice too",
             {asset(MemoryAssetModality::Image, [] {
                Value m = fusion_metadata();
                m["asset_freshness"]["stale"] = true;
                return m;
              }())}),
  });
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot", ranked({{"txt", 0.9f}, {"stale", 0.8f}, {"img", 0.1f}}), 0.f, 0.f);
  const FusedDocument& img = find_doc(out, "img");
  float added = 1.0f / 53.0f;
  added += 0.65f / 51.0f;
  EXPECT_EQ(img.score, 0.1f + added);
  EXPECT_EQ(img.reasons, fused_reasons({"modality_rrf"}));
  EXPECT_EQ(find_doc(out, "stale").reasons, fused_reasons({}));
  EXPECT_EQ(find_doc(out, "txt").score, 0.9f + 1.0f / 51.0f);
}

// "ten" matches all ten focus terms, so it gains 10 × 0.0006 on top of its modality term. It ranks
// first in the modality list by hits although it sits second in the input. "none" gets a modality
// term only.
TEST(Fusion, FocusHitsAddTheirBonus) {
  const MemoryStore store = store_of({
      record("ten", "alpha beta gamma delta epsilon zeta eta theta iota kappa",
             {asset(MemoryAssetModality::Image, fusion_metadata())}),
      record("none", "nothing here", {asset(MemoryAssetModality::Image, fusion_metadata())}),
  });
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot alpha beta gamma delta epsilon zeta eta theta iota kappa",
      ranked({{"none", 0.5f}, {"ten", 0.4f}}), 0.f, 0.f);
  const FusedDocument& ten = find_doc(out, "ten");
  float added = 1.0f / 52.0f;
  added += 0.65f / 51.0f;  // ranked first in the modality list by its hits
  added += 10.0f * 0.0006f;
  EXPECT_EQ(ten.score, 0.4f + added);
  EXPECT_EQ(ten.reasons, fused_reasons({"modality_rrf", "modality_focus_bonus"}));
  EXPECT_EQ(find_doc(out, "none").reasons, fused_reasons({"modality_rrf"}));
}

TEST(Fusion, TwoCuesSharePriorityByPosition) {
  const MemoryStore store = store_of({
      record("img", "a", {asset(MemoryAssetModality::Image, fusion_metadata())}),
      record("aud", "b", {asset(MemoryAssetModality::Audio, fusion_metadata())}),
  });
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot and voicemail", ranked({{"img", 0.5f}, {"aud", 0.5f}}), 0.f, 0.f);
  const float total = 1.0f + 0.55f;
  const float image_share = 1.0f * 0.3f / total;
  const float audio_share = 0.55f * 0.3f / total;

  float img_added = 1.0f / 51.0f;
  img_added += 0.65f / 52.0f;            // "aud" < "img": both have 0 hits and equal scores
  img_added += image_share / 51.0f;
  float aud_added = 1.0f / 52.0f;
  aud_added += 0.65f / 51.0f;
  aud_added += audio_share / 51.0f;
  EXPECT_EQ(find_doc(out, "img").score, 0.5f + img_added);
  EXPECT_EQ(find_doc(out, "aud").score, 0.5f + aud_added);
  EXPECT_EQ(find_doc(out, "img").reasons, fused_reasons({"modality_rrf", "modality_priority_rrf"}));

  // One cue alone gives no priority term.
  const auto single = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot", ranked({{"img", 0.5f}}), 0.f, 0.f);
  EXPECT_EQ(single[0].reasons, fused_reasons({"modality_rrf"}));
}

// Only the environment variable sets the native weight. Unset, non-numeric, negative, space-padded
// and "nan" values add no term, yet the native_embedding_candidate reason is still added. "5" is
// capped at 0.45.
TEST(Fusion, NativeEmbeddingWeightFromTheEnvironment) {
  const MemoryStore store = store_of({
      record("nat", "call", {asset(MemoryAssetModality::Audio, with_spans(with_native(fusion_metadata()),
                                                                         MemoryAssetModality::Audio, Array{}))}),
  });
  const struct {
    std::optional<std::string> value;
    float weight;
  } cases[] = {{"0.2", 0.2f}, {std::nullopt, 0.f}, {"abc", 0.f}, {"-1", 0.f},
               {" 0.2", 0.f}, {"nan", 0.f},        {"5", 0.45f}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["QUORVALENT_NATIVE_EMBEDDING_RRF_WEIGHT"] = *c.value;
    const auto out = apply_cross_modal_candidate_fusion_with_native_query_embedding(
        store, "voicemail", ranked({{"nat", 0.5f}}), Environment::fixed(vars));
    float added = 1.0f / 51.0f;
    added += 0.65f / 51.0f;
    if (c.weight > 0) added += c.weight / 51.0f;
    EXPECT_EQ(out[0].score, 0.5f + added) << c.value.value_or("<unset>");
    EXPECT_EQ(out[0].reasons,
              c.weight > 0 ? fused_reasons({"modality_rrf", "native_embedding_candidate", "native_embedding_rrf"})
                           : fused_reasons({"modality_rrf", "native_embedding_candidate"}))
        << c.value.value_or("<unset>");
  }
}

// "exact" sits second (base 1/52), ranks first for time alignment (0.45/51) and gains the
// provenance weight 1.0/51. A weight passed in directly is not capped. "window" only overlaps, so
// when an exact match exists it gains nothing beyond its base term.
TEST(Fusion, ExactTimestampMatchesCrowdOutOverlaps) {
  auto voice = [](std::string id, Array spans) {
    return record(id, "call " + id,
                  {asset(MemoryAssetModality::Audio,
                         with_spans(fusion_metadata(), MemoryAssetModality::Audio, std::move(spans)))});
  };
  const MemoryStore store = store_of({
      voice("exact", Array{Object{{"kind", "audio_segment"}, {"timestamp_ms", 12'000}}}),
      voice("window", Array{Object{{"kind", "audio_segment"}, {"start_ms", 0}, {"end_ms", 60'000}}}),
  });
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "at 00:12", ranked({{"window", 0.5f}, {"exact", 0.5f}}), 0.f, 1.0f);
  float exact_added = 1.0f / 52.0f;
  exact_added += 0.45f / 51.0f;
  exact_added += 1.0f / 51.0f;  // provenance weight as given to this operation
  EXPECT_EQ(find_doc(out, "exact").score, 0.5f + exact_added);
  EXPECT_EQ(find_doc(out, "exact").reasons,
            fused_reasons({"temporal_alignment_rrf", "provenance_view_candidate", "provenance_view_rrf"}));
  EXPECT_EQ(find_doc(out, "window").score, 0.5f + 1.0f / 51.0f);
  EXPECT_EQ(find_doc(out, "window").reasons, fused_reasons({}));

  // Without an exact match the window counts.
  const auto overlap = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "00:30\u201300:40", ranked({{"window", 0.5f}, {"exact", 0.5f}}), 0.f, 0.f);
  EXPECT_EQ(find_doc(overlap, "window").reasons, fused_reasons({"temporal_alignment_rrf", "provenance_view_candidate"}));
  EXPECT_EQ(find_doc(overlap, "exact").reasons, fused_reasons({}));
}

// The variable's "1" is capped at 0.35. The input score is 0, so the output equals the sum of
// added terms.
TEST(Fusion, ProvenanceWeightIsCappedFromTheEnvironment) {
  const MemoryStore store = store_of({record(
      "v", "call",
      {asset(MemoryAssetModality::Audio,
             with_spans(fusion_metadata(), MemoryAssetModality::Audio,
                        Array{Object{{"kind", "audio_segment"}, {"segment_index", 3}}}))})});
  const auto out = apply_cross_modal_candidate_fusion_with_native_query_embedding(
      store, "segment 3", ranked({{"v", 0.f}}),
      Environment::fixed({{"QUORVALENT_PROVENANCE_VIEW_RRF_WEIGHT", "1"}}));
  float added = 1.0f / 51.0f;
  added += 0.45f / 51.0f;
  added += 0.35f / 51.0f;
  EXPECT_EQ(out[0].score, added);
}

// Feeding the output back in raises the score again, but each reason appears only once.
TEST(Fusion, ReasonsAreNotRepeatedByASecondPass) {
  const MemoryStore store = store_of({record("img", "a", {asset(MemoryAssetModality::Image, fusion_metadata())})});
  auto once = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot", ranked({{"img", 0.f}}), 0.f, 0.f);
  auto twice = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "screenshot", once, 0.f, 0.f);
  EXPECT_EQ(twice[0].reasons, fused_reasons({"modality_rrf"}));
  EXPECT_GT(twice[0].score, once[0].score);
}

// "img" becomes 0.01 + 1/52 + 0.65/51 ≈ 0.0420 and "plain" becomes 0.02 + 1/51 ≈ 0.0396. The list
// is re-sorted by score, so "img" moves ahead. An empty input stays empty.
TEST(Fusion, RaisedCandidateOvertakesAndEmptyListStaysEmpty) {
  const MemoryStore store = store_of({
      record("plain", "x"),
      record("img", "y", {asset(MemoryAssetModality::Image, fusion_metadata())}),
  });
  const auto out = apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, "photo", ranked({{"plain", 0.02f}, {"img", 0.01f}}), 0.f, 0.f);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"img", "plain"}));
  EXPECT_TRUE(apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(store, "photo", {}, 0.f, 0.f)
                  .empty());
}

}  // namespace
}  // namespace qv
