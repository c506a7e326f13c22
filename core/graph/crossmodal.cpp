/*
 * Reranks a fused retrieval list for queries that carry modality cues or temporal alignment cues
 * (segment, frame or page numbers, clock times, time ranges). Asset metadata is JSON that must
 * carry exact contract markers (identity, provenance, fusion, freshness, native embedding ingest,
 * vector slots, runtime probe, evidence views, evidence spans) before an asset may move a ranking.
 * The entry point reads two weights from the environment, then the weighted form parses the
 * query's cues, parses each candidate's asset metadata once into AssetFacts, and builds several
 * rank maps with rank_cross_modal_candidates. Each document then gains a sum of reciprocal-rank
 * terms plus reason tags, and the list is stable-sorted by RankingOrder. The query parsers (focus
 * tokens, temporal tokens, timestamps) are public so they can also be used on their own.
 */
#include "core/graph/crossmodal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <deque>
#include <limits>
#include <system_error>

#include "base/unicode.h"
#include "core/retrieval/ranking.h"

namespace qv {

namespace {

// ---------------------------------------------------------------------------
// Small readers over parsed metadata.

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Callers treat a null result as an absent member.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.find(key);
}

// False when the member is missing or is not a string; the comparison is exact and case-sensitive.
bool string_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* value = member(object, key);
  const json::String* text = value ? value->as_string() : nullptr;
  return text != nullptr && *text == expected;
}

// A missing member fails for either expected value, so bool_member_is(x, k, false) demands that
// the member be present; it is not the negation of bool_member_is(x, k, true).
bool bool_member_is(const json::Value& object, std::string_view key, bool expected) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->as_bool() == expected;
}

// An unsigned integer in the sense of the asset contracts: a JSON number
// written without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  // Only the missing case is decided here; as_u64 decides which present values count as unsigned.
  const json::Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return value->as_u64();
}

// The member "contract" of the object under `key` holds `expected`.
bool nested_contract_is(const json::Value& metadata, std::string_view key,
                        std::string_view expected) {
  // Both the flat marker and the nested object's own "contract" are checked by the callers, so
  // each contract is named twice in valid metadata.
  const json::Value* object = member(metadata, key);
  return object != nullptr && string_member_is(*object, "contract", expected);
}

// A "modality" member passes when missing, not a string or empty; otherwise
// it must name the asset's modality.
bool optional_modality_matches(const json::Value& object, MemoryAssetModality modality) {
  const json::Value* value = member(object, "modality");
  const json::String* text = value ? value->as_string() : nullptr;
  if (text == nullptr || text->empty()) return true;
  // The comparison is against the modality's exact string form, so a different case fails.
  return *text == as_str(modality);
}

// Metadata must carry these strings exactly; any other value, including a later contract name,
// makes the matching check fail.
constexpr std::string_view kIdentityContract = "memory_asset_identity_v1";
constexpr std::string_view kProvenanceContract = "memory_asset_provenance_v1";
constexpr std::string_view kFusionContract = "memory_asset_cross_modal_rrf_v1";
constexpr std::string_view kFreshnessContract = "memory_asset_freshness_v1";
constexpr std::string_view kIngestContract = "local_asset_native_embedding_ingest_v1";
constexpr std::string_view kVectorSlotsContract = "memory_asset_native_vector_slots_v1";
constexpr std::string_view kRuntimeProbeContract = "local_asset_native_embedding_runtime_probe_v1";
constexpr std::string_view kEvidenceViewsContract = "memory_asset_native_evidence_views_v1";
constexpr std::string_view kEvidenceSpansContract = "memory_asset_evidence_spans_v1";

// Embedding vectors with more elements than this are rejected outright rather than truncated.
constexpr std::size_t kNativeVectorMaxLength = 4096;

// Requires both flat markers and both nested objects, so metadata holding only one of each form
// fails.
bool identity_and_provenance_contracts(const json::Value& metadata) {
  return string_member_is(metadata, "asset_identity_contract", kIdentityContract) &&
         string_member_is(metadata, "asset_provenance_contract", kProvenanceContract) &&
         nested_contract_is(metadata, "asset_identity", kIdentityContract) &&
         nested_contract_is(metadata, "asset_provenance", kProvenanceContract);
}

// The parse error is dropped; every caller treats unparsable metadata as an asset that is neither
// fresh nor under any contract.
std::optional<json::Value> parse_metadata(std::string_view text) {
  Result<json::Value, json::Error> parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Rounds to the nearest float; beyond the float range (from FLT_MAX plus half
// an ulp, where round-to-nearest-even goes up) the result is an infinity.
float nearest_float(double value) {
  // This is FLT_MAX (0x1.fffffep127) plus half its ulp, the first double that rounds to infinity;
  // the cast below is only reached inside the float range, where C++ defines the conversion.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// ---------------------------------------------------------------------------
// Text splitting.

// Calls `visit` with each piece of `text` between runs of Unicode
// White_Space, as a view into it.
template <typename Visit>
void for_each_white_space_piece(std::string_view text, Visit&& visit) {
  // Offsets are in bytes; next_code_point advances pos past one whole code point, so pieces always
  // start and end on code point boundaries.
  std::size_t pos = 0;
  // npos means the scan is between pieces; otherwise it holds the byte offset where the current
  // piece began.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_white_space(cp)) {
      // A white-space character closes the open piece, if any; " a  bc " gives "a" and "bc", and
      // runs of white space give no empty pieces.
      if (start != std::string_view::npos) visit(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece running to the end of the text has no closing white space, so it is emitted here.
  if (start != std::string_view::npos) visit(text.substr(start));
}

// Pieces of `text` between runs of Unicode White_Space, as views into it.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_white_space_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

// The query's tokens for focus matching: white-space pieces, normalised,
// empty results dropped.
std::vector<std::string> focus_query_tokens(std::string_view query) {
  // Example: "Photo, of Rex!" gives "photo", "of", "rex", while a piece such as "!!" normalises to
  // nothing and is dropped.
  std::vector<std::string> tokens;
  for (std::string_view piece : split_white_space(query)) {
    std::string token = normalize_focus_token_for_matching(piece);
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

bool is_clause_boundary(std::string_view token) {
  // Callers compare normalised tokens, so "Then" or "AND," in the query also count once lowered
  // and stripped.
  return token == "then" || token == "and" || token == "but" || token == "or";
}

void push_unique(std::vector<std::string>& list, const std::string& text) {
  // Linear search keeps the list in first-seen order; fine for the short term lists built here.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Reads digits (nothing else) as an unsigned 64-bit number; nothing when
// empty or too large.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
  // An empty run is not zero; this keeps "no digits" apart from "0".
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports result_out_of_range for runs past 18446744073709551615, and the end check
  // rejects any trailing character.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// An optional '+' then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // Only '+' is accepted as a sign, so "+5" reads 5 while "-5", "5a" and "" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  return read_digits(text);
}

// The run of ASCII digits after the leading non-digits of `token`.
std::string_view digit_run_after_skipping(std::string_view token) {
  // Skips leading non-digits and stops at the first non-digit after them: "#12b" gives "12", "abc"
  // gives "".
  std::size_t start = 0;
  while (start < token.size() && !is_ascii_digit(token[start])) ++start;
  std::size_t end = start;
  while (end < token.size() && is_ascii_digit(token[end])) ++end;
  return token.substr(start, end - start);
}

std::string_view leading_digit_run(std::string_view text) {
  // "12:30" gives "12"; a text starting with a non-digit gives "".
  std::size_t end = 0;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  return text.substr(0, end);
}

std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t factor,
                                             std::uint64_t b) {
  std::uint64_t product = 0;
  std::uint64_t sum = 0;
  // The GCC/Clang overflow builtins make a*factor+b fail instead of wrapping, so a huge hour count
  // cannot turn into a small time.
  if (__builtin_mul_overflow(a, factor, &product)) return std::nullopt;
  if (__builtin_add_overflow(product, b, &sum)) return std::nullopt;
  return sum;
}

// The range of one cue token: two clock times around "-->", "->" or '-',
// an en dash counting as '-'.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_of_token(std::string_view token) {
  constexpr std::string_view kEnDash = "\xE2\x80\x93";
  // Working on a copy with the three-byte en dash replaced lets the separator search below run
  // over plain bytes.
  std::string text;
  text.reserve(token.size());
  for (std::size_t i = 0; i < token.size();) {
    if (token.substr(i, kEnDash.size()) == kEnDash) {
      text.push_back('-');
      i += kEnDash.size();
    } else {
      text.push_back(token[i++]);
    }
  }
  std::string_view view = text;
  // Longer arrows are tried first: searching for '-' alone in "0:01-->0:02" would split before the
  // arrow and leave "->0:02", which is not a time.
  std::size_t at = view.find("-->");
  std::size_t width = 3;
  if (at == std::string_view::npos) {
    at = view.find("->");
    width = 2;
  }
  if (at == std::string_view::npos) {
    at = view.find('-');
    width = 1;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> start = parse_timestamp_millis(view.substr(0, at));
  std::optional<std::uint64_t> end = parse_timestamp_millis(view.substr(at + width));
  // Each side must parse as a clock time and the end may not come before the start; "1:05-1:10"
  // gives 65000 to 70000 ms, and an equal start and end is a valid point range.
  if (!start || !end || *end < *start) return std::nullopt;
  return std::pair{*start, *end};
}

// The freshness rule over parsed metadata (asset_is_fresh_for_cross_modal_fusion).
bool metadata_is_fresh(const json::Value& metadata);

// ---------------------------------------------------------------------------
// Per-search view of a candidate's assets: each metadata text parsed once.

struct AssetFacts {
  // Points into the record's asset list, so the record must outlive these facts.
  const MemoryAssetDescriptor* asset = nullptr;
  std::optional<json::Value> metadata;  // nothing when the text does not parse
  // Both flags stay false when the metadata text does not parse.
  bool fresh = false;
  bool fusion_contract = false;

  // True when the asset answers at least one cue; a Multimodal asset answers every cue, Text and
  // Binary answer none.
  bool answers_any(std::span<const GraphModalityCue> cues) const {
    return std::any_of(cues.begin(), cues.end(), [&](GraphModalityCue cue) {
      return asset_answers_modality_cue(asset->modality, cue);
    });
  }
  // Fresh, with the fusion contract: the assets that may move a ranking.
  bool usable() const { return fresh && fusion_contract; }
};

std::vector<AssetFacts> asset_facts_of(const MemoryRecord& record) {
  // One entry per asset in record order, unparsable ones included, so later loops can still match
  // an asset's modality even when it may not move a ranking.
  std::vector<AssetFacts> facts;
  facts.reserve(record.assets.size());
  for (const MemoryAssetDescriptor& asset : record.assets) {
    AssetFacts f;
    f.asset = &asset;
    f.metadata = parse_metadata(asset.metadata_json);
    if (f.metadata) {
      f.fresh = metadata_is_fresh(*f.metadata);
      f.fusion_contract = asset_has_cross_modal_fusion_contracts(asset.modality, *f.metadata);
    }
    facts.push_back(std::move(f));
  }
  return facts;
}

TemporalMatch temporal_match_of(std::span<const AssetFacts> assets,
                                const TemporalAlignmentCues& cues,
                                std::span<const GraphModalityCue> modality_cues) {
  // Matched when any span of any qualifying asset fits all the query's temporal cues; exact only
  // when a span's own timestamp equals the query's timestamp.
  TemporalMatch match;
  for (const AssetFacts& facts : assets) {
    if (!facts.usable()) continue;
    // An empty cue list applies no modality filter; otherwise the asset must answer one of the
    // cues.
    if (!modality_cues.empty() && !facts.answers_any(modality_cues)) continue;
    const json::Value& metadata = *facts.metadata;
    const MemoryAssetModality modality = facts.asset->modality;
    // The span list is read only from usable assets that also declare evidence spans and native
    // evidence views with a view slot for their modality.
    if (!asset_has_evidence_span_contracts(metadata) ||
        !asset_has_native_evidence_views_contract(modality, metadata) ||
        !native_evidence_views_support_modality(modality, metadata)) {
      continue;
    }
    const json::Value* spans = member(metadata, "evidence_spans");
    const json::Array* list = spans ? spans->as_array() : nullptr;
    if (list == nullptr) continue;
    for (const json::Value& span : *list) {
      if (!span_matches_temporal_cues(span, cues)) continue;
      match.matched = true;
      // A span that fits only through start_ms/end_ms can match a timestamp cue but never counts
      // as exact.
      if (cues.timestamp_ms && unsigned_member(span, "timestamp_ms") == cues.timestamp_ms) {
        match.exact = true;
      }
    }
  }
  return match;
}

// 0.55^p in floats by repeated squaring.
float priority_decay(std::size_t p) {
  // Example: p = 0 gives 1, p = 1 gives 0.55, p = 2 gives about 0.3025; each set bit of p
  // multiplies in the matching power.
  float base = 0.55f;
  float result = 1.0f;
  while (p != 0) {
    if (p & 1U) result *= base;
    p >>= 1U;
    // The base is squared only while bits remain, which skips the last, unused squaring.
    if (p != 0) base *= base;
  }
  return result;
}

float reciprocal_rank_term(float weight, std::size_t rank) {
  // Reciprocal-rank fusion with offset 50: weight 0.65 at rank 1 gives 0.65 / 51, about 0.01275,
  // and rank 10 gives 0.65 / 60.
  return weight / (static_cast<float>(rank) + 50.0f);
}

void push_reason(std::vector<std::string>& reasons, std::string_view reason) {
  // Each reason tag appears at most once per document, in the order first added.
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
    reasons.emplace_back(reason);
  }
}

// Accepts the decimal grammar of the weight variables: [sign] digits with an
// optional fraction and exponent, or inf / infinity / nan in any case.
std::optional<float> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Only the special words are matched in any case; digits and the exponent letter are checked
  // below without lowering.
  const std::string lowered = to_lower_ascii(body);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<float>::quiet_NaN();

  // The grammar is checked by hand before from_chars, which rejects a leading '+' (stripped above)
  // and would otherwise also take forms such as "nan(...)"; ".5" and "5." pass, "." and "1e" do
  // not.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Trailing characters, such as white space or a unit, make the whole text invalid.
  if (i != body.size()) return std::nullopt;

  float value = 0.0f;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // Example: "1e400" reads as an infinite double and stays infinite; "1e-50" rounds to zero.
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value on overflow or underflow; round the double
    // reading instead (an infinity or a tiny value, as the text says).
    value = nearest_float(std::strtod(std::string(body).c_str(), nullptr));
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negation comes last, so "-0" gives negative zero and "-2.5e1" gives -25.
  return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Modality cues and focus-term hits.

std::string normalize_focus_token_for_matching(std::string_view text) {
  // Keeps only ASCII letters, lowered by setting bit 0x20, and ASCII digits; every other byte,
  // including each byte of a non-ASCII character, is dropped: "Rex's" gives "rexs", "Café" gives
  // "caf".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_digit(c)) {
      out.push_back(c);
    } else if (is_ascii_letter(c)) {
      out.push_back(static_cast<char>(c | 0x20));
    }
  }
  return out;
}

std::optional<GraphModalityCue> modality_cues_for_token(std::string_view token) {
  // A token that graph_modality_cue_for_word does not map gives no cue.
  return graph_modality_cue_for_word(token);
}

bool asset_answers_modality_cue(MemoryAssetModality modality, GraphModalityCue cue) {
  switch (modality) {
    case MemoryAssetModality::Document: return cue == GraphModalityCue::Document;
    case MemoryAssetModality::Audio: return cue == GraphModalityCue::Audio;
    case MemoryAssetModality::Image: return cue == GraphModalityCue::Image;
    case MemoryAssetModality::Video: return cue == GraphModalityCue::Video;
    case MemoryAssetModality::Tool: return cue == GraphModalityCue::Tool;
    case MemoryAssetModality::Sensor: return cue == GraphModalityCue::Sensor;
    // A multimodal asset answers every cue, so it joins every modality ranking.
    case MemoryAssetModality::Multimodal: return true;
    case MemoryAssetModality::Text:
    case MemoryAssetModality::Binary: return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

FocusTermMap focus_term_map_for_query(std::string_view query, const GraphQueryCues& cues) {
  // Maps each modality cue to the focus terms that share a clause with one of its cue words,
  // clauses being cut at then/and/but/or.
  FocusTermMap map;
  // Without modality cues or focus terms the map stays empty, and later lookups find no terms for
  // any cue.
  if (cues.modality_cues.empty()) return map;
  std::vector<std::string> focus_terms;
  for (const std::string& term : cues.focus_terms) {
    std::string normalized = normalize_focus_token_for_matching(term);
    if (!normalized.empty()) focus_terms.push_back(std::move(normalized));
  }
  if (focus_terms.empty()) return map;

  const std::vector<std::string> tokens = focus_query_tokens(query);
  std::vector<std::optional<GraphModalityCue>> token_cues;
  token_cues.reserve(tokens.size());
  for (const std::string& token : tokens) token_cues.push_back(modality_cues_for_token(token));

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!token_cues[i]) continue;
    // The clause runs back to just after the previous boundary word and forward to just before the
    // next, so boundary words themselves are never collected.
    std::size_t begin = i;
    while (begin > 0 && !is_clause_boundary(tokens[begin - 1])) --begin;
    std::size_t end = i + 1;
    while (end < tokens.size() && !is_clause_boundary(tokens[end])) ++end;
    // Example: tokens [x, rex, and, y, bella] with cue words x and y and focus terms rex and bella
    // give x's cue [rex] and y's cue [bella]. The entry is created even when no focus term is
    // found.
    std::vector<std::string>& list = map[*token_cues[i]];
    for (std::size_t j = begin; j < end; ++j) {
      // Cue words are skipped so that a word which is both a cue and a focus term is not counted
      // as a term.
      if (token_cues[j]) continue;
      if (std::find(focus_terms.begin(), focus_terms.end(), tokens[j]) == focus_terms.end()) continue;
      push_unique(list, tokens[j]);
    }
  }
  // A cue of the query with no clause-local terms falls back to every focus term.
  for (GraphModalityCue cue : cues.modality_cues) {
    std::vector<std::string>& list = map[cue];
    if (list.empty()) list = focus_terms;
  }
  return map;
}

std::vector<GraphModalityCue> ordered_modality_cues_for_query(
    std::string_view query, std::span<const GraphModalityCue> modality_cues) {
  // Cues in the order of their first cue word in the query, kept only if in modality_cues; cues
  // never named by a word follow in their given order. Position here sets the priority decay
  // later.
  std::vector<GraphModalityCue> ordered;
  if (modality_cues.empty()) return ordered;
  auto listed = [&](GraphModalityCue cue) {
    return std::find(ordered.begin(), ordered.end(), cue) != ordered.end();
  };
  for (const std::string& token : focus_query_tokens(query)) {
    std::optional<GraphModalityCue> cue = modality_cues_for_token(token);
    if (!cue || listed(*cue)) continue;
    if (std::find(modality_cues.begin(), modality_cues.end(), *cue) == modality_cues.end()) continue;
    ordered.push_back(*cue);
  }
  for (GraphModalityCue cue : modality_cues) {
    if (!listed(cue)) ordered.push_back(cue);
  }
  return ordered;
}

std::size_t count_focus_term_hits_for_asset(const MemoryRecord& record,
                                             const MemoryAssetDescriptor& asset,
                                             std::span<const std::string> terms) {
  // Normalisation drops white space too, so the text is run together and a term hits as a
  // substring anywhere: content "Ted rex" becomes "tedrex", which contains "drex" as well as
  // "rex".
  std::string text = normalize_focus_token_for_matching(record.content);
  if (asset.text_representation) {
    // The space, which normalised terms never contain, keeps a term from matching across the join
    // between content and text representation.
    text.push_back(' ');
    text += normalize_focus_token_for_matching(*asset.text_representation);
  }
  // Counts distinct list entries that occur, not occurrences; a term repeated in the list counts
  // each time.
  return static_cast<std::size_t>(std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
    return !term.empty() && text.find(term) != std::string::npos;
  }));
}

std::size_t modality_focus_hit_count(const MemoryRecord& record,
                                     std::span<const GraphModalityCue> cues,
                                     const FocusTermMap& map) {
  // The best count over every cue and every asset answering it; zero when no asset answers, or
  // when a cue has no terms.
  std::size_t best = 0;
  for (GraphModalityCue cue : cues) {
    auto terms = map.find(cue);
    if (terms == map.end() || terms->second.empty()) continue;
    for (const MemoryAssetDescriptor& asset : record.assets) {
      if (!asset_answers_modality_cue(asset.modality, cue)) continue;
      best = std::max(best, count_focus_term_hits_for_asset(record, asset, terms->second));
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Asset metadata contracts.

std::string_view evidence_view_slot_for_modality(MemoryAssetModality modality) {
  // The view slot id that native_evidence_views_support_modality looks for in view_slots.
  switch (modality) {
    case MemoryAssetModality::Text: return "text_offsets";
    case MemoryAssetModality::Document: return "document_page_regions";
    case MemoryAssetModality::Audio: return "audio_timeline_segments";
    case MemoryAssetModality::Image: return "image_regions";
    case MemoryAssetModality::Video: return "video_frame_timeline";
    case MemoryAssetModality::Binary: return "binary_byte_ranges";
    case MemoryAssetModality::Tool: return "tool_event_fields";
    case MemoryAssetModality::Sensor: return "sensor_event_series";
    case MemoryAssetModality::Multimodal: return "multimodal_asset_views";
  }
  return "";
}

bool asset_is_fresh_for_cross_modal_fusion(std::string_view metadata_json) {
  // Unparsable metadata is not fresh.
  std::optional<json::Value> metadata = parse_metadata(metadata_json);
  return metadata && metadata_is_fresh(*metadata);
}

namespace {

bool metadata_is_fresh(const json::Value& metadata) {
  // Without the freshness object and its exact contract an asset is never fresh.
  const json::Value* freshness = member(metadata, "asset_freshness");
  if (freshness == nullptr || !string_member_is(*freshness, "contract", kFreshnessContract)) {
    return false;
  }
  // An explicit stale:true wins over everything else.
  if (bool_member_is(*freshness, "stale", true)) return false;
  // Unless source_changed is present and true, the asset is fresh; a missing or false flag needs
  // no fingerprint.
  if (!bool_member_is(*freshness, "source_changed", true)) return true;

  // The source changed: fresh only when the embedding was ingested again for
  // the current content.
  const json::Value* fingerprint = member(*freshness, "content_fingerprint");
  const json::String* current = fingerprint ? fingerprint->as_string() : nullptr;
  if (current == nullptr || current->empty()) return false;
  const json::Value* ingest = member(metadata, "native_embedding_ingest");
  if (ingest == nullptr || !string_member_is(*ingest, "contract", kIngestContract) ||
      !bool_member_is(*ingest, "ingested", true) ||
      !native_embedding_ingest_vector_is_valid(*ingest)) {
    return false;
  }
  const json::Value* ingested = member(*ingest, "content_fingerprint");
  const json::String* ingested_text = ingested ? ingested->as_string() : nullptr;
  // A missing ingest fingerprint compares as empty, which never equals the non-empty current one,
  // so it fails.
  return (ingested_text ? std::string_view(*ingested_text) : std::string_view()) == *current;
}

}  // namespace

bool asset_has_cross_modal_fusion_contract(const MemoryAssetDescriptor& asset) {
  // Parses the metadata on every call; the fusion code uses the parsed form through AssetFacts
  // instead.
  std::optional<json::Value> metadata = parse_metadata(asset.metadata_json);
  return metadata && asset_has_cross_modal_fusion_contracts(asset.modality, *metadata);
}

bool asset_has_cross_modal_fusion_contracts(MemoryAssetModality modality,
                                            const json::Value& metadata) {
  // Three flat markers plus two nested contracts must all be present, each with the exact contract
  // string.
  if (!string_member_is(metadata, "asset_identity_contract", kIdentityContract) ||
      !string_member_is(metadata, "asset_provenance_contract", kProvenanceContract) ||
      !string_member_is(metadata, "asset_cross_modal_fusion_contract", kFusionContract) ||
      !nested_contract_is(metadata, "asset_identity", kIdentityContract) ||
      !nested_contract_is(metadata, "asset_provenance", kProvenanceContract)) {
    return false;
  }
  const json::Value* fusion = member(metadata, "cross_modal_fusion");
  // The fusion object must also name the same contract, use "rrf" as candidate fusion, and name
  // this modality or none.
  return fusion != nullptr && string_member_is(*fusion, "contract", kFusionContract) &&
         string_member_is(*fusion, "candidate_fusion", "rrf") &&
         optional_modality_matches(*fusion, modality);
}

bool asset_has_native_embedding_ingest_with_metadata(MemoryAssetModality modality,
                                                     const json::Value& metadata) {
  // Needs identity and provenance, an ingested and valid vector, and a non-empty slot id that the
  // vector slots both declare and probe.
  if (!identity_and_provenance_contracts(metadata)) return false;
  const json::Value* ingest = member(metadata, "native_embedding_ingest");
  if (ingest == nullptr || !string_member_is(*ingest, "contract", kIngestContract) ||
      !bool_member_is(*ingest, "ingested", true) ||
      !native_embedding_ingest_vector_is_valid(*ingest)) {
    return false;
  }
  const json::Value* slot = member(*ingest, "slot_id");
  const json::String* slot_id = slot ? slot->as_string() : nullptr;
  return slot_id != nullptr && !slot_id->empty() &&
         native_embedding_slot_matches_contract(modality, metadata, *slot_id);
}

std::optional<std::vector<float>> native_embedding_vector_from_ingest(const json::Value& ingest) {
  const json::Value* vector = member(ingest, "vector");
  const json::Array* elements = vector ? vector->as_array() : nullptr;
  // Length must be 1 to 4096; an empty or missing vector gives nothing.
  if (elements == nullptr || elements->empty() || elements->size() > kNativeVectorMaxLength) {
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(elements->size());
  for (const json::Value& element : *elements) {
    // Each element must be a finite JSON number; a finite double beyond the float range still
    // becomes an infinity in the result through nearest_float.
    std::optional<double> value = element.is_number() ? element.as_f64() : std::nullopt;
    if (!value || !std::isfinite(*value)) return std::nullopt;
    out.push_back(nearest_float(*value));
  }
  // The declared dimension count must be present and equal the element count: [0.5, 1] with
  // vector_dimensions 2 passes, with 3 fails.
  if (unsigned_member(ingest, "vector_dimensions") != std::optional<std::uint64_t>(out.size())) {
    return std::nullopt;
  }
  return out;
}

bool native_embedding_ingest_vector_is_valid(const json::Value& ingest) {
  // Validity means the vector can be built; the built vector is discarded.
  return native_embedding_vector_from_ingest(ingest).has_value();
}

bool native_embedding_slot_matches_contract(MemoryAssetModality modality,
                                            const json::Value& metadata,
                                            std::string_view slot_id) {
  const json::Value* slots = member(metadata, "native_vector_slots");
  // The slots object needs its contract and a matching or absent modality before any slot is
  // looked at.
  if (slots == nullptr || !string_member_is(*slots, "contract", kVectorSlotsContract) ||
      !optional_modality_matches(*slots, modality)) {
    return false;
  }
  const json::Value* list = member(*slots, "slots");
  const json::Array* entries = list ? list->as_array() : nullptr;
  if (entries == nullptr || entries->empty()) return false;
  // The slot must be declared as kind "native_embedding" with this exact id; other kinds with the
  // same id do not count.
  const bool declared = std::any_of(entries->begin(), entries->end(), [&](const json::Value& entry) {
    return string_member_is(entry, "kind", "native_embedding") &&
           string_member_is(entry, "slot_id", slot_id);
  });
  return declared && native_embedding_runtime_probe_matches_contract(modality, *slots, slot_id);
}

bool native_embedding_runtime_probe_matches_contract(MemoryAssetModality modality,
                                                     const json::Value& slots,
                                                     std::string_view slot_id) {
  // The probe contract is named both on the slots object and inside the probe itself.
  if (!string_member_is(slots, "runtime_probe_contract", kRuntimeProbeContract)) return false;
  const json::Value* probe = member(slots, "native_runtime_probe");
  // The probe must target this slot, be configured, available and local only, and carry
  // llm_required and llm_allowed as present false values.
  return probe != nullptr && string_member_is(*probe, "contract", kRuntimeProbeContract) &&
         string_member_is(*probe, "slot_id", slot_id) &&
         optional_modality_matches(*probe, modality) &&
         bool_member_is(*probe, "configured", true) && bool_member_is(*probe, "available", true) &&
         bool_member_is(*probe, "local_only", true) &&
         bool_member_is(*probe, "llm_required", false) &&
         bool_member_is(*probe, "llm_allowed", false);
}

bool asset_has_native_evidence_views_contract(MemoryAssetModality modality,
                                              const json::Value& metadata) {
  // Checks only the contract and the local-only, no-LLM flags; whether a view slot exists for the
  // modality is left to native_evidence_views_support_modality, and every caller checks both.
  if (!string_member_is(metadata, "asset_native_evidence_views_contract", kEvidenceViewsContract)) {
    return false;
  }
  const json::Value* views = member(metadata, "native_evidence_views");
  return views != nullptr && string_member_is(*views, "contract", kEvidenceViewsContract) &&
         optional_modality_matches(*views, modality) &&
         bool_member_is(*views, "local_only", true) &&
         bool_member_is(*views, "llm_required", false) &&
         bool_member_is(*views, "llm_allowed", false);
}

bool native_evidence_views_support_modality(MemoryAssetModality modality,
                                            const json::Value& metadata) {
  const json::Value* views = member(metadata, "native_evidence_views");
  // Reads the views object without checking its contract, so it is meaningful only alongside
  // asset_has_native_evidence_views_contract.
  const json::Value* slots = views ? member(*views, "view_slots") : nullptr;
  const json::Array* entries = slots ? slots->as_array() : nullptr;
  if (entries == nullptr || entries->empty()) return false;
  const std::string_view wanted = evidence_view_slot_for_modality(modality);
  return std::any_of(entries->begin(), entries->end(), [&](const json::Value& entry) {
    const json::Value* system = member(entry, "coordinate_system");
    const json::String* text = system ? system->as_string() : nullptr;
    // The matching entry must name this modality's slot and give a non-empty coordinate_system
    // string.
    return string_member_is(entry, "slot_id", wanted) && text != nullptr && !text->empty();
  });
}

// ---------------------------------------------------------------------------
// Temporal alignment cues and evidence spans.

namespace {

// The temporal cue token of one white-space piece of a query: the piece
// trimmed of characters other than ASCII letters and digits and - , . :, with
// A-Z lowered; empty when nothing is left.
std::string temporal_cue_token(std::string_view piece) {
  auto kept = [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == ',' || c == '.' || c == ':';
  };
  // Bytes of non-ASCII characters are never kept, so trimming bytes trims
  // whole characters.
  std::size_t begin = 0;
  // Example: "\"Segment:3!\"" trims the quote at the front and "!\"" at the back and gives
  // "segment:3".
  std::size_t end = piece.size();
  while (begin < end && !kept(piece[begin])) ++begin;
  while (end > begin && !kept(piece[end - 1])) --end;
  return to_lower_ascii(piece.substr(begin, end - begin));
}

// parse_number_after_keyword over texts or views.
template <typename Text>
std::optional<std::uint64_t> number_after_keyword(std::span<const Text> tokens, std::string_view keyword) {
  // Two forms are read: the bare keyword followed within three tokens by one holding digits, or
  // "keyword:NN". ["segment", "#4"] gives 4, ["page:12b"] gives 12.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token == keyword && i + 1 < tokens.size()) {
      for (std::size_t j = i + 1; j < tokens.size() && j <= i + 3; ++j) {
        std::string_view digits = digit_run_after_skipping(tokens[j]);
        // The first digit run found ends the search, even when it is too long for 64 bits and
        // reads as nothing.
        if (!digits.empty()) return read_digits(digits);
      }
      // A bare keyword with no digits nearby leaves later tokens to try, including later uses of
      // the keyword.
      continue;
    }
    const std::size_t colon = token.find(':');
    if (colon != std::string_view::npos && token.substr(0, colon) == keyword) {
      // Digits must follow the colon directly: "page:12" gives 12, "page:x12" gives nothing for
      // this token.
      std::string_view digits = leading_digit_run(token.substr(colon + 1));
      if (!digits.empty()) return read_digits(digits);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> temporal_cue_tokens(std::string_view query) {
  // Lowering changes no white space, so the pieces of the query are those of
  // its lowered form.
  std::vector<std::string> tokens;
  for_each_white_space_piece(query, [&](std::string_view piece) {
    std::string token = temporal_cue_token(piece);
    if (!token.empty()) tokens.push_back(std::move(token));
  });
  return tokens;
}

std::optional<std::uint64_t> parse_number_after_keyword(std::span<const std::string> tokens,
                                                        std::string_view keyword) {
  // Keeps the public signature over owned strings while sharing the template with any caller that
  // holds views.
  return number_after_keyword(tokens, keyword);
}

std::optional<std::uint64_t> parse_timestamp_millis(std::string_view text) {
  // Accepts "m:s" or "h:m:s" with an optional fraction after '.' or ','; minutes and seconds are
  // not range-checked, so "0:75" gives 75000 ms.
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  // "12" alone and "1:2:3:4" are not times.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;

  std::uint64_t hours = 0;
  if (parts.size() == 3) {
    std::optional<std::uint64_t> h = read_unsigned(parts[0]);
    if (!h) return std::nullopt;
    hours = *h;
  }
  std::optional<std::uint64_t> minutes = read_unsigned(parts[parts.size() - 2]);
  if (!minutes) return std::nullopt;

  std::string_view seconds_text = parts.back();
  std::string_view fraction_text;
  bool has_fraction = false;
  // A '.' is preferred; ',' is used only when the seconds part has no '.'.
  std::size_t separator = seconds_text.find('.');
  if (separator == std::string_view::npos) separator = seconds_text.find(',');
  if (separator != std::string_view::npos) {
    has_fraction = true;
    fraction_text = seconds_text.substr(separator + 1);
    seconds_text = seconds_text.substr(0, separator);
  }
  std::optional<std::uint64_t> seconds = read_unsigned(seconds_text);
  if (!seconds) return std::nullopt;
  std::uint64_t millis = 0;
  if (has_fraction) {
    std::string digits;
    // Only the first three fraction digits count and non-digits in the fraction are skipped; the
    // rest is padded with zeros.
    for (char c : fraction_text) {
      if (is_ascii_digit(c)) digits.push_back(c);
      if (digits.size() == 3) break;
    }
    digits.resize(3, '0');
    // Exactly three digits here, so the read cannot fail. Example: "1:02:03.5" gives
    // ((1*60+2)*60+3)*1000+500 = 3723500.
    millis = *read_digits(digits);
  }

  // A time too large for 64 bits is no time at all rather than a wrapped one.
  std::optional<std::uint64_t> total = checked_mul_add(hours, 60, *minutes);
  if (total) total = checked_mul_add(*total, 60, *seconds);
  if (total) total = checked_mul_add(*total, 1000, millis);
  return total;
}

TemporalAlignmentCues parse_temporal_alignment_cues(std::string_view query) {
  // The tokens are read one at a time and each is judged once the three after
  // it are known (a keyword's number may come up to three tokens later), so a
  // long query is never held again token by token. Each cue is the first
  // found, in token order, as parse_number_after_keyword and the scans for a
  // range and a timestamp find it.
  TemporalAlignmentCues cues;
  constexpr std::array<std::string_view, 3> kKeywords{"segment", "frame", "page"};
  // Pointers into cues in the same order as kKeywords, so index k links a keyword to its field.
  const std::array<std::optional<std::uint64_t>*, 3> numbers{&cues.segment_index, &cues.frame_index, &cues.page};
  std::array<bool, 3> found_number{};
  bool found_range = false;
  bool found_timestamp = false;
  std::deque<std::string> window;  // the token being judged and up to three after it

  auto judge_first = [&] {
    const std::string& token = window.front();
    for (std::size_t k = 0; k < kKeywords.size(); ++k) {
      if (found_number[k]) continue;
      // A bare keyword looks at the up-to-three tokens after it in the window; near the end of the
      // query fewer remain.
      if (token == kKeywords[k]) {
        for (std::size_t j = 1; j < window.size(); ++j) {
          std::string_view digits = digit_run_after_skipping(window[j]);
          if (!digits.empty()) {
            *numbers[k] = read_digits(digits);
            found_number[k] = true;
            break;
          }
        }
        // A token equal to the keyword has no colon form to check, so the next keyword is tried.
        continue;
      }
      const std::size_t colon = token.find(':');
      if (colon != std::string::npos && std::string_view(token).substr(0, colon) == kKeywords[k]) {
        std::string_view digits = leading_digit_run(std::string_view(token).substr(colon + 1));
        if (!digits.empty()) {
          *numbers[k] = read_digits(digits);
          found_number[k] = true;
        }
      }
    }
    // A range written with an en dash alone has no '-' until the dash is
    // replaced, so both characters qualify a token.
    if (!found_range &&
        (token.find('-') != std::string::npos || token.find("\xE2\x80\x93") != std::string::npos)) {
      // The first token that parses as a range sets it; tokens that only look like one leave the
      // search open.
      cues.range_ms = range_of_token(token);
      found_range = cues.range_ms.has_value();
    }
    if (!found_timestamp) {
      // Every token is tried until one parses; a range token such as "0:05-0:10" splits into a
      // minutes part "05-0" and so is not also taken as a timestamp.
      cues.timestamp_ms = parse_timestamp_millis(token);
      found_timestamp = cues.timestamp_ms.has_value();
    }
    window.pop_front();
  };

  for_each_white_space_piece(query, [&](std::string_view piece) {
    std::string token = temporal_cue_token(piece);
    if (token.empty()) return;
    window.push_back(std::move(token));
    // With four tokens held, the front token has all three of its lookahead tokens and can be
    // judged.
    if (window.size() == 4) judge_first();
  });
  while (!window.empty()) judge_first();
  return cues;
}

bool asset_has_evidence_span_contracts(const json::Value& metadata) {
  // The same shape as the fusion check, with the evidence-spans marker in place of the fusion
  // marker.
  return string_member_is(metadata, "asset_identity_contract", kIdentityContract) &&
         string_member_is(metadata, "asset_provenance_contract", kProvenanceContract) &&
         string_member_is(metadata, "asset_evidence_spans_contract", kEvidenceSpansContract) &&
         nested_contract_is(metadata, "asset_identity", kIdentityContract) &&
         nested_contract_is(metadata, "asset_provenance", kProvenanceContract);
}

bool span_contains_timestamp(const json::Value& span, std::uint64_t t) {
  // A span with its own timestamp matches only that exact time; otherwise start_ms and end_ms
  // bound it inclusively, so 1000..2000 contains 2000.
  if (std::optional<std::uint64_t> at = unsigned_member(span, "timestamp_ms")) return *at == t;
  std::optional<std::uint64_t> start = unsigned_member(span, "start_ms");
  std::optional<std::uint64_t> end = unsigned_member(span, "end_ms");
  return start && end && *start <= t && t <= *end;
}

bool span_overlaps_range(const json::Value& span, std::uint64_t start, std::uint64_t end) {
  const std::optional<std::uint64_t> at = unsigned_member(span, "timestamp_ms");
  std::optional<std::uint64_t> span_start = unsigned_member(span, "start_ms");
  std::optional<std::uint64_t> span_end = unsigned_member(span, "end_ms");
  // A point span stands in for a missing bound with its timestamp, so either form can overlap.
  if (!span_start) span_start = at;
  if (!span_end) span_end = at;
  // Inclusive overlap: span 500..1500 overlaps range 1500..3000.
  return span_start && span_end && *span_start <= end && *span_end >= start;
}

bool span_matches_temporal_cues(const json::Value& span, const TemporalAlignmentCues& cues) {
  // Every cue present must hold. A span has one kind, so segment, frame and page cues together can
  // match no span.
  if (cues.segment_index) {
    const bool segment_kind = string_member_is(span, "kind", "time_range") ||
                              string_member_is(span, "kind", "audio_segment") ||
                              string_member_is(span, "kind", "video_segment");
    if (!segment_kind || unsigned_member(span, "segment_index") != cues.segment_index) return false;
  }
  if (cues.frame_index && (!string_member_is(span, "kind", "frame") ||
                           unsigned_member(span, "frame_index") != cues.frame_index)) {
    return false;
  }
  if (cues.page && (!string_member_is(span, "kind", "document_page") ||
                    unsigned_member(span, "page") != cues.page)) {
    return false;
  }
  if (cues.timestamp_ms && !span_contains_timestamp(span, *cues.timestamp_ms)) return false;
  if (cues.range_ms && !span_overlaps_range(span, cues.range_ms->first, cues.range_ms->second)) {
    return false;
  }
  return true;
}

TemporalMatch temporal_match_for_record(const MemoryRecord& record,
                                        const TemporalAlignmentCues& cues,
                                        std::span<const GraphModalityCue> modality_cues) {
  // Builds the facts afresh for one record; the fusion pass reuses facts per candidate instead.
  const std::vector<AssetFacts> assets = asset_facts_of(record);
  return temporal_match_of(assets, cues, modality_cues);
}

// ---------------------------------------------------------------------------
// Fusion.

TextMap<std::size_t> rank_cross_modal_candidates(std::vector<CrossModalCandidate> candidates) {
  // More focus hits rank first, then ranks_before orders by score and id; stable sorting keeps
  // input order where both agree.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CrossModalCandidate& a, const CrossModalCandidate& b) {
                     if (a.hits != b.hits) return a.hits > b.hits;
                     return ranks_before(a.score, a.id, b.score, b.id);
                   });
  TextMap<std::size_t> ranks;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Ranks start at 1; if an id occurs twice, the later and worse rank replaces the earlier.
    ranks.insert_or_assign(std::move(candidates[i].id), i + 1);
  }
  return ranks;
}

float fusion_weight_from_text(const std::optional<std::string>& text, float max) {
  // Missing or unparsable text gives weight 0, and so no term.
  if (!text) return 0.0f;
  std::optional<float> value = parse_decimal_float(*text);
  if (!value) return 0.0f;
  // NaN is passed through; at the use site it fails the greater-than-zero test and adds no term.
  if (std::isnan(*value)) return *value;
  if (*value < 0.0f) return 0.0f;
  // Negatives give 0 and large values are capped: "0.2" with max 0.1 gives 0.1, and "inf" gives
  // max.
  return std::min(*value, max);
}

std::vector<FusedDocument> apply_cross_modal_candidate_fusion_with_native_query_embedding(
    const MemoryStore& store, std::string_view query, std::vector<FusedDocument> list,
    const Environment& env) {
  // Each weight is read from its environment variable and clamped to its own cap.
  const float native_weight = fusion_weight_from_text(
      env.get("QUORVALENT_NATIVE_EMBEDDING_RRF_WEIGHT"), kNativeEmbeddingRrfWeightMax);
  const float provenance_weight = fusion_weight_from_text(
      env.get("QUORVALENT_PROVENANCE_VIEW_RRF_WEIGHT"), kProvenanceViewRrfWeightMax);
  return apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
      store, query, std::move(list), native_weight, provenance_weight);
}

std::vector<FusedDocument> apply_cross_modal_candidate_fusion_with_native_and_provenance_weight(
    const MemoryStore& store, std::string_view query, std::vector<FusedDocument> list,
    float native_weight, float provenance_weight) {
  // An empty list is returned untouched.
  if (list.empty()) return list;
  const GraphQueryCues graph_cues = parse_graph_query_cues(query);
  const std::vector<GraphModalityCue>& cues = graph_cues.modality_cues;
  const TemporalAlignmentCues temporal = parse_temporal_alignment_cues(query);
  // A query with neither kind of cue leaves scores, reasons and order as they were.
  if (cues.empty() && temporal.empty()) return list;
  const FocusTermMap focus_map = focus_term_map_for_query(query, graph_cues);
  const std::vector<GraphModalityCue> ordered = ordered_modality_cues_for_query(query, cues);

  // The candidates' records and their assets, each metadata text parsed once.
  struct Candidate {
    const MemoryRecord* record = nullptr;
    std::vector<AssetFacts> assets;
    std::size_t focus_hits = 0;
  };
  // Indexed in step with list; a document whose id the store lacks keeps a null record, skips
  // every rank map and still gets the base term below.
  std::vector<Candidate> candidates(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Candidate& c = candidates[i];
    c.record = store.get(list[i].id);
    if (c.record == nullptr) continue;
    c.assets = asset_facts_of(*c.record);
    // Focus hits are counted only when the query names modalities.
    if (!cues.empty()) c.focus_hits = modality_focus_hit_count(*c.record, cues, focus_map);
  }
  // Copies the document's id and score with the given hit count, for ranking.
  auto candidate_of = [&](std::size_t i, std::size_t hits) {
    return CrossModalCandidate{list[i].id, hits, list[i].score};
  };

  TextMap<std::size_t> modality_ranks;   // A
  TextMap<std::size_t> focus_hits;       // B
  TextMap<float> priority;               // C
  // Provenance (F) reuses these ranks with its own weight, as the alias below shows.
  TextMap<std::size_t> temporal_ranks;   // D, and F by the same rule
  TextMap<std::size_t> native_ranks;     // E

  if (!cues.empty()) {
    std::vector<CrossModalCandidate> modality;
    std::vector<CrossModalCandidate> native;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Candidate& c = candidates[i];
      if (c.record == nullptr) continue;
      // Recorded for every found record, so a document can get the focus bonus without any
      // modality rank.
      focus_hits.insert_or_assign(list[i].id, c.focus_hits);
      const bool answers = std::any_of(c.assets.begin(), c.assets.end(), [&](const AssetFacts& a) {
        return a.usable() && a.answers_any(cues);
      });
      // The modality ranking takes documents with at least one usable asset answering any cue.
      if (answers) modality.push_back(candidate_of(i, c.focus_hits));
      // The native ranking is a subset of the modality one: the same asset must also have native
      // evidence views and a valid, probed native embedding ingest.
      const bool native_backed = std::any_of(c.assets.begin(), c.assets.end(), [&](const AssetFacts& a) {
        if (!a.usable() || !a.answers_any(cues)) return false;
        const MemoryAssetModality m = a.asset->modality;
        return asset_has_native_evidence_views_contract(m, *a.metadata) &&
               native_evidence_views_support_modality(m, *a.metadata) &&
               asset_has_native_embedding_ingest_with_metadata(m, *a.metadata);
      });
      if (native_backed) native.push_back(candidate_of(i, c.focus_hits));
    }
    modality_ranks = rank_cross_modal_candidates(std::move(modality));
    native_ranks = rank_cross_modal_candidates(std::move(native));
  }

  // Priority terms apply only when at least two cues are ordered.
  if (ordered.size() >= 2) {
    std::vector<std::pair<std::size_t, TextMap<std::size_t>>> kept;
    for (std::size_t p = 0; p < ordered.size(); ++p) {
      const GraphModalityCue cue = ordered[p];
      auto terms_it = focus_map.find(cue);
      const std::span<const std::string> terms =
          terms_it == focus_map.end() ? std::span<const std::string>() : terms_it->second;
      std::vector<CrossModalCandidate> per_cue;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Candidate& c = candidates[i];
        if (c.record == nullptr) continue;
        bool answers = false;
        std::size_t hits = 0;
        for (const AssetFacts& a : c.assets) {
          if (!asset_answers_modality_cue(a.asset->modality, cue)) continue;
          // Only a usable asset puts the document in this cue's ranking, but hits are counted over
          // every asset answering the cue.
          answers = answers || a.usable();
          hits = std::max(hits, count_focus_term_hits_for_asset(*c.record, *a.asset, terms));
        }
        if (answers) per_cue.push_back(candidate_of(i, hits));
      }
      TextMap<std::size_t> ranks = rank_cross_modal_candidates(std::move(per_cue));
      // A cue with no ranked documents is dropped, so its share goes to the remaining cues.
      if (!ranks.empty()) kept.emplace_back(p, std::move(ranks));
    }
    float total = 0.0f;
    for (const auto& [p, ranks] : kept) total += priority_decay(p);
    if (total > 0.0f) {
      for (const auto& [p, ranks] : kept) {
        // The shares sum to 0.3. Two kept cues at p = 0 and 1 give total 1.55 and shares about
        // 0.1935 and 0.1065; rank 1 under the first adds about 0.1935 / 51.
        const float share = priority_decay(p) * 0.3f / total;
        // Each id gains one term per cue, in cue order, whatever order the
        // rank map iterates in.
        for (const auto& [id, rank] : ranks) priority[id] += reciprocal_rank_term(share, rank);
      }
    }
  }

  if (!temporal.empty()) {
    // Temporal matches use the same assets and the query's modality cues as a filter.
    std::vector<CrossModalCandidate> matched;
    std::vector<bool> exact;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Candidate& c = candidates[i];
      if (c.record == nullptr) continue;
      const TemporalMatch match = temporal_match_of(c.assets, temporal, cues);
      if (!match.matched) continue;
      matched.push_back(candidate_of(i, c.focus_hits));
      exact.push_back(match.exact);
    }
    const bool any_exact = std::find(exact.begin(), exact.end(), true) != exact.end();
    // When the query gives a timestamp and some document has a span at exactly that time, only
    // exact matches are ranked: three matches with one exact leave that one at rank 1 and the
    // others unranked.
    if (temporal.timestamp_ms && any_exact) {
      std::vector<CrossModalCandidate> exact_only;
      for (std::size_t k = 0; k < matched.size(); ++k) {
        if (exact[k]) exact_only.push_back(std::move(matched[k]));
      }
      matched = std::move(exact_only);
    }
    temporal_ranks = rank_cross_modal_candidates(std::move(matched));
  }
  // Provenance ranks are the temporal ranks; only the weight differs.
  const TextMap<std::size_t>& provenance_ranks = temporal_ranks;

  for (std::size_t i = 0; i < list.size(); ++i) {
    FusedDocument& doc = list[i];
    float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f, e = 0.0f, f = 0.0f;
    if (auto it = modality_ranks.find(doc.id); it != modality_ranks.end()) {
      a = reciprocal_rank_term(0.65f, it->second);
    }
    if (auto it = focus_hits.find(doc.id); it != focus_hits.end()) {
      b = static_cast<float>(it->second) * 0.0006f;
    }
    if (auto it = priority.find(doc.id); it != priority.end()) c = it->second;
    if (auto it = temporal_ranks.find(doc.id); it != temporal_ranks.end()) {
      d = reciprocal_rank_term(0.45f, it->second);
    }
    const auto native = native_ranks.find(doc.id);
    const bool in_native = native != native_ranks.end();
    // A zero or NaN weight adds nothing, yet membership still earns the candidate reason below.
    if (native_weight > 0.0f && in_native) e = reciprocal_rank_term(native_weight, native->second);
    const auto provenance = provenance_ranks.find(doc.id);
    const bool in_provenance = provenance != provenance_ranks.end();
    if (provenance_weight > 0.0f && in_provenance) {
      f = reciprocal_rank_term(provenance_weight, provenance->second);
    }

    // Every document gains a base term from its current position: 1/51 at the top, 1/52 next,
    // which favours the incoming order.
    float added = 1.0f / (static_cast<float>(i + 1) + 50.0f);
    // The terms are added one by one in a fixed order; reordering them can change float rounding
    // and so the final ranking.
    added += a;
    added += b;
    added += c;
    added += d;
    added += e;
    added += f;
    doc.score = doc.score + added;

    // Reasons follow positive terms, except the candidate tags, which mark membership in the
    // native or provenance ranking even when their weight is zero.
    if (a > 0.0f) push_reason(doc.reasons, "modality_rrf");
    if (c > 0.0f) push_reason(doc.reasons, "modality_priority_rrf");
    if (b > 0.0f) push_reason(doc.reasons, "modality_focus_bonus");
    if (d > 0.0f) push_reason(doc.reasons, "temporal_alignment_rrf");
    if (in_native) push_reason(doc.reasons, "native_embedding_candidate");
    if (e > 0.0f) push_reason(doc.reasons, "native_embedding_rrf");
    if (in_provenance) push_reason(doc.reasons, "provenance_view_candidate");
    if (f > 0.0f) push_reason(doc.reasons, "provenance_view_rrf");
  }

  // Stable, so documents that RankingOrder cannot separate keep their earlier order.
  std::stable_sort(list.begin(), list.end(), RankingOrder{});
  return list;
}

}  // namespace qv
