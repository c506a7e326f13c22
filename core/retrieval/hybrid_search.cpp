/*
 * Answers a query in two stages. First, the expanded tokens are searched in the lexical, BM25 and
 * vector indexes, each to a depth derived from the limit. Reciprocal rank fusion merges these into
 * one candidate list, cut to that depth. Second, each candidate is reranked by an interaction
 * score against its document, taken from the engine's own map or from a provider; candidates
 * without a document are dropped. Document add, remove and replace change the BM25 and vector
 * indexes together, and only for engines without their own interaction documents, so the two
 * numberings stay aligned.
 */
#include "core/retrieval/hybrid_search.h"

#include <algorithm>
#include <unordered_map>

namespace qv {
namespace {

// A document at 1-based rank r in a list gains 1 / (r + 60).
constexpr float kFusionOffset = 60.0f;
constexpr std::size_t kMinCandidateDepth = 16;
constexpr std::size_t kMaxCandidateDepth = 64;

// max(value, 0.05), where a NaN value gives 0.05.
float at_least_floor(float value) { return value > 0.05f ? value : 0.05f; }

// The features a search reranks with: the query's own (one per token), its
// alias features, then the aliases added for this search, in that order.
// Visits each as (index, text, weight, importance).
template <typename Visit>
void for_each_feature(const InteractionQuery& query, std::span<const InteractionQueryToken> added, Visit&& visit) {
  // One running index across all three groups, so feature i lines up with position i in
  // WeightedFeatures.
  std::size_t i = 0;
  for (std::string_view token : query.tokens) visit(i++, token, interaction_token_weight(token), 1.0f);
  for (const InteractionQueryToken& f : query.alias_features) visit(i++, f.text, f.weight, f.importance);
  for (const InteractionQueryToken& f : added) visit(i++, f.text, f.weight, f.importance);
}

// The per-query part of the interaction score: each feature's weights and
// their total do not depend on the document, so a search works them out once.
struct WeightedFeatures {
  std::vector<float> weights;          // the capped term weight times the importance
  std::vector<float> feature_weights;  // the feature's own weight
  std::vector<std::uint32_t> digit_tokens;  // the positions of the query's digit tokens
  float total = 0.0f;
};

WeightedFeatures weigh_features(const InteractionQuery& query, std::span<const InteractionQueryToken> added,
                                const Bm25Index& index) {
  WeightedFeatures weighted;
  const std::size_t count = query.feature_count() + added.size();
  weighted.weights.reserve(count);
  weighted.feature_weights.reserve(count);
  for_each_feature(query, added, [&](std::size_t, std::string_view text, float weight, float importance) {
    // Both factors are floored at 0.05; for example, a weight of 1.18 with importance 0.5 gives
    // 0.59.
    const float w = at_least_floor(index.normalized_idf_weight(text)) * at_least_floor(importance);
    weighted.weights.push_back(w);
    weighted.feature_weights.push_back(weight);
    weighted.total = weighted.total + w;
  });
  for (std::size_t i = 0; i < query.tokens.size(); ++i) {
    // Positions refer to query.tokens only, which are also the first features.
    if (is_digit_token(query.tokens[i])) weighted.digit_tokens.push_back(static_cast<std::uint32_t>(i));
  }
  return weighted;
}

float interaction_score_weighted(const InteractionQuery& query, std::span<const InteractionQueryToken> added,
                                 const WeightedFeatures& weighted, const InteractionDocument& document) {
  // Every weight is at least 0.0025, so a non-empty weight list gives a positive total and the
  // coverage division is defined.
  if (query.tokens.empty() || document.tokens.empty() || weighted.weights.empty()) return 0.0f;
  bool matched = false;
  float covered = 0.0f;
  float weighted_sum = 0.0f;
  for_each_feature(query, added, [&](std::size_t i, std::string_view text, float, float) {
    if (!document.token_set.contains(text)) return;
    matched = true;
    covered = covered + weighted.weights[i];
    weighted_sum = weighted_sum + weighted.weights[i] * weighted.feature_weights[i];
  });
  if (!matched) return 0.0f;
  // Coverage is the share of the query's feature weight that the document holds, in (0, 1].
  const float coverage = covered / weighted.total;
  const float phrase = ordered_phrase_score_prepared(query.tokens, document);
  float digits = 0.0f;
  for (std::uint32_t i : weighted.digit_tokens) {
    // Each digit token adds 1.2 when present and subtracts 0.6 when absent; for example, two digit
    // tokens with one present add 0.6.
    digits = digits + (document.token_set.contains(query.tokens[i]) ? 1.2f : -0.6f);
  }
  return weighted_sum + 4.0f * coverage + phrase + digits;
}

// Reciprocal rank fusion of the named lists, in the order given.
std::vector<FusedDocument> fuse(
    std::initializer_list<std::pair<std::string_view, const std::vector<RankedDocument>*>> lists) {
  // by_id holds views of the lists' ids and is valid only during the call. `fused` keeps
  // first-seen order, so entries from the first list come first.
  std::vector<FusedDocument> fused;
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (const auto& [name, list] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const RankedDocument& entry = (*list)[i];
      auto [it, inserted] = by_id.emplace(entry.id, fused.size());
      if (inserted) fused.push_back(FusedDocument{entry.id, {}, 0.0f});
      FusedDocument& document = fused[it->second];
      // For example, ranks 1 in lexical and 3 in bm25 give 1/61 + 1/63.
      document.score = document.score + 1.0f / (static_cast<float>(i + 1) + kFusionOffset);
      if (std::find(document.reasons.begin(), document.reasons.end(), name) ==
          document.reasons.end()) {
        document.reasons.emplace_back(name);
        // Each list name appears once per document, kept sorted.
        std::sort(document.reasons.begin(), document.reasons.end());
      }
    }
  }
  return fused;
}

}  // namespace

std::size_t candidate_depth(std::size_t limit) {
  // A limit of 16 or more reaches the 64 cap. Below that the depth is 4 × limit, at least 16; for
  // example limit 3 gives 16 and limit 10 gives 40.
  if (limit >= kMaxCandidateDepth / 4) return kMaxCandidateDepth;
  return std::max(limit * 4, kMinCandidateDepth);
}

namespace {

template <typename Tokens>
float ordered_phrase_score(const Tokens& tokens, const InteractionDocument& document) {
  // Each neighbouring pair of query tokens adds at most once: 1.4 when the second follows the
  // first directly, otherwise 0.45 when it follows within 6 positions.
  if (tokens.size() < 2 || document.tokens.size() < 2 || document.positions.empty()) return 0.0f;
  float score = 0.0f;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto first = document.positions.find(tokens[i]);
    auto second = document.positions.find(tokens[i + 1]);
    if (first == document.positions.end() || second == document.positions.end()) continue;
    const std::vector<std::uint64_t>& a = first->second;
    const std::vector<std::uint64_t>& b = second->second;
    bool adjacent = false;
    bool near = false;
    std::size_t j = 0;
    // The walk treats both position lists as ascending; j only moves forward, so each pair costs
    // about |a| + |b| steps.
    for (std::uint64_t p : a) {
      // b[j] becomes the smallest position of b that is at least p + 1.
      while (j < b.size() && b[j] <= p) ++j;
      if (j == b.size()) break;
      if (b[j] == p + 1) {
        adjacent = true;
        break;
      }
      // Only the nearest later position of b is checked against each p.
      if (b[j] - p <= 6) near = true;
    }
    if (adjacent) {
      score = score + 1.4f;
    } else if (near) {
      score = score + 0.45f;
    }
  }
  return score;
}

}  // namespace

float ordered_phrase_score_prepared(std::span<const std::string> tokens,
                                    const InteractionDocument& document) {
  return ordered_phrase_score(tokens, document);
}

float ordered_phrase_score_prepared(const TokenList& tokens, const InteractionDocument& document) {
  return ordered_phrase_score(tokens, document);
}

// Scores a single document without added aliases, weighing the features afresh on each call.
float interaction_score(const InteractionQuery& query, const InteractionDocument& document,
                        const Bm25Index& index) {
  return interaction_score_weighted(query, {}, weigh_features(query, {}, index), document);
}

HybridSearchEngine::HybridSearchEngine(Bm25Index bm25, VectorIndex vectors,
                                       TextMap<InteractionDocument> documents)
    : bm25_index_(std::move(bm25)),
      vector_index_(std::move(vectors)),
      interaction_documents_(std::move(documents)) {}

// A repeated id keeps its later text, since insert_or_assign overwrites it.
HybridSearchEngine HybridSearchEngine::from_documents(
    std::span<const std::pair<std::string, std::string>> documents) {
  TextMap<InteractionDocument> prepared;
  for (const auto& [id, text] : documents) {
    prepared.insert_or_assign(id, InteractionDocument::from_text(text));
  }
  // The map's order only numbers the documents inside the indexes.
  std::vector<TokenizedDocumentRef> refs;
  refs.reserve(prepared.size());
  for (const auto& [id, document] : prepared) {
    refs.push_back(TokenizedDocumentRef{id, document.tokens});
  }
  Bm25Index bm25 = Bm25Index::from_tokenized_document_refs(refs);
  VectorIndex vectors = HybridVectorEmbedder{}.vector_index_from_tokenized_document_refs(refs);
  return HybridSearchEngine(std::move(bm25), std::move(vectors), std::move(prepared));
}

// This engine holds no interaction documents. It can only rerank through a provider, and it
// accepts add, remove and replace.
HybridSearchEngine
HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(
    std::span<const TokenizedDocumentRef> documents) {
  return HybridSearchEngine(Bm25Index::from_tokenized_document_refs(documents),
                            HybridVectorEmbedder{}.vector_index_from_tokenized_document_refs(documents),
                            {});
}

// Searches linearly and takes the first match. It answers only when the vector index holds the
// same id at the same number, so both indexes are addressed alike.
std::optional<std::uint32_t> HybridSearchEngine::document_number(std::string_view id) const {
  const std::vector<std::string>& ids = bm25_index_.document_ids;
  const auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) return std::nullopt;
  const auto number = static_cast<std::uint32_t>(found - ids.begin());
  if (number >= vector_index_.document_ids.size() || vector_index_.document_ids[number] != id) {
    return std::nullopt;
  }
  return number;
}

// Refused when the engine owns interaction documents, which these calls would leave stale, when
// the two indexes differ in size, or when the id is already present.
bool HybridSearchEngine::add_document(std::string_view id, std::span<const std::string> tokens) {
  if (!interaction_documents_.empty() ||
      bm25_index_.document_ids.size() != vector_index_.document_ids.size() || document_number(id)) {
    return false;
  }
  bm25_index_.append_document(id, tokens);
  vector_index_.append_document(id, tokens, embedder_.dimensions);
  return true;
}

// `tokens` must be the ones the document was indexed under, since both indexes erase postings by
// them.
bool HybridSearchEngine::remove_document(std::string_view id, std::span<const std::string> tokens) {
  if (!interaction_documents_.empty()) return false;
  const std::optional<std::uint32_t> number = document_number(id);
  if (!number) return false;
  bm25_index_.remove_document(*number, tokens);
  vector_index_.remove_document(*number, tokens, embedder_.dimensions);
  return true;
}

bool HybridSearchEngine::replace_document(std::string_view id,
                                          std::span<const std::string> old_tokens,
                                          std::span<const std::string> new_tokens) {
  if (!interaction_documents_.empty()) return false;
  const std::optional<std::uint32_t> number = document_number(id);
  if (!number) return false;
  bm25_index_.replace_document(*number, old_tokens, new_tokens);
  vector_index_.replace_document(*number, old_tokens, new_tokens, embedder_.dimensions);
  return true;
}

// Copies both indexes; the engine's own interaction documents are not part of a snapshot.
HybridSearchEngineSnapshot HybridSearchEngine::snapshot() const {
  return HybridSearchEngineSnapshot{1, bm25_index_, vector_index_};
}

std::optional<HybridSearchEngine> HybridSearchEngine::from_snapshot(
    HybridSearchEngineSnapshot snapshot) {
  // A restored engine has no interaction documents, so its searches rerank only through a
  // provider.
  if (snapshot.version != 1) return std::nullopt;
  return HybridSearchEngine(std::move(snapshot.bm25_index), std::move(snapshot.vector_index), {});
}

std::vector<FusedDocument> HybridSearchEngine::search(std::string_view query,
                                                      std::size_t limit) const {
  PreparedSearchQuery prepared = prepare_search_query(query);
  // Without a provider, only candidates in the engine's own document map survive reranking.
  return rank_prepared(std::move(prepared.search_tokens), prepared.query, limit, nullptr);
}

std::vector<FusedDocument> HybridSearchEngine::search_prepared(std::span<const std::string> tokens,
                                                               const InteractionQuery& query,
                                                               std::size_t limit) const {
  return search_prepared_with_interaction_provider_options(tokens, query, limit, nullptr);
}

std::vector<FusedDocument> HybridSearchEngine::search_with_interaction_provider(
    std::string_view query, std::size_t limit, const InteractionDocumentProvider& provider) const {
  // The query's tokens are read once and never held all together: a long
  // query costs its kept tokens, not every token several times over.
  PreparedSearchQuery prepared = prepare_search_query(query);
  return rank_prepared(std::move(prepared.search_tokens), prepared.query, limit, &provider);
}

std::vector<FusedDocument> HybridSearchEngine::search_prepared_with_interaction_provider_options(
    std::span<const std::string> tokens, const InteractionQuery& query, std::size_t limit,
    const InteractionDocumentProvider* provider) const {
  // Returns before the tokens are converted when nothing can be returned.
  if (limit == 0) return {};
  return rank_prepared(search_query_tokens_from_tokens(tokens), query, limit, provider);
}

std::vector<FusedDocument> HybridSearchEngine::rank_prepared(std::vector<std::string> search_tokens,
                                                             const InteractionQuery& query, std::size_t limit,
                                                             const InteractionDocumentProvider* provider) const {
  if (limit == 0) return {};
  if (search_tokens.empty() || query.tokens.empty()) return {};
  // The search tokens are moved in, so the fast path returns them without a copy.
  std::vector<std::string> expanded = bm25_index_.expand_distinct_search_query_tokens(std::move(search_tokens));
  const std::size_t depth = candidate_depth(limit);

  // The index would expand the search tokens again; the result is the same.
  const auto [lexical, bm25] = bm25_index_.lexical_and_bm25_expanded(expanded, depth);
  const std::vector<float> query_vector = embedder_.embed_tokens(expanded);
  const std::vector<RankedDocument> vector =
      vector_index_.search_with_query_vector(query_vector, depth);
  // Frees the expanded tokens before reranking, since only `query` is used from here on.
  expanded = std::vector<std::string>();

  std::vector<FusedDocument> fused =
      fuse({{"lexical", &lexical}, {"bm25", &bm25}, {"vector", &vector}});
  // Entries RankingOrder ranks equal keep their fused order.
  std::stable_sort(fused.begin(), fused.end(), RankingOrder{});
  // Reranking is limited to the top `depth` fused candidates.
  if (fused.size() > depth) fused.resize(depth);
  if (fused.empty()) return {};

  // The aliases are kept beside the query rather than in a copy of it.
  const std::vector<InteractionQueryToken> aliases = query.new_alias_features();
  const WeightedFeatures weighted = weigh_features(query, aliases, bm25_index_);
  std::vector<FusedDocument> reranked;
  reranked.reserve(fused.size());
  for (FusedDocument& entry : fused) {
    std::shared_ptr<const InteractionDocument> supplied;
    const InteractionDocument* document = nullptr;
    // The engine's own document takes precedence; a supplied document is kept alive by `supplied`
    // until this entry is scored.
    if (auto own = interaction_documents_.find(entry.id); own != interaction_documents_.end()) {
      document = &own->second;
    } else if (provider != nullptr && *provider) {
      supplied = (*provider)(entry.id);
      document = supplied.get();
    }
    // Candidates without a document are dropped, so fewer than `limit` results may come back.
    if (document == nullptr) continue;
    // The final score adds the fused rank score to the interaction score.
    entry.score = interaction_score_weighted(query, aliases, weighted, *document) + entry.score;
    reranked.push_back(std::move(entry));
  }
  std::stable_sort(reranked.begin(), reranked.end(), RankingOrder{});
  if (reranked.size() > limit) reranked.resize(limit);
  return reranked;
}

}  // namespace qv
