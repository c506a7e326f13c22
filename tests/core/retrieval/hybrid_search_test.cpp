#include "core/retrieval/hybrid_search.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;
using Docs = std::vector<std::pair<std::string, std::string>>;

Tokens tokenize(std::string_view text) {
  Tokens tokens;
  tokenize_into(text, tokens);
  return tokens;
}

std::vector<std::string> ids_of(const std::vector<FusedDocument>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// A provider over fixed texts that counts its calls.
struct TextProvider {
  std::map<std::string, std::string, std::less<>> texts;
  mutable int calls = 0;

  InteractionDocumentProvider provider() const {
    return [this](std::string_view id) -> std::shared_ptr<const InteractionDocument> {
      ++calls;
      auto it = texts.find(id);
      if (it == texts.end()) return nullptr;
      return std::make_shared<const InteractionDocument>(InteractionDocument::from_text(it->second));
    };
  }
};

// Engine for an external provider over the same texts.
HybridSearchEngine external_engine(const std::map<std::string, std::string, std::less<>>& texts) {
  std::vector<TokenizedDocument> docs;
  for (const auto& [id, text] : texts) docs.push_back({id, tokenize(text)});
  std::vector<TokenizedDocumentRef> refs;
  for (const auto& d : docs) refs.push_back({d.id, d.tokens});
  return HybridSearchEngine::from_tokenized_documents_for_external_interaction_provider(refs);
}

TEST(CandidateDepth, FourTimesLimitClamped) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 16}, {4, 16}, {5, 20}, {15, 60}, {16, 64}, {100, 64},
      {std::numeric_limits<std::size_t>::max(), 64}, {std::numeric_limits<std::size_t>::max() / 2, 64}};
  for (const auto& [limit, depth] : cases) EXPECT_EQ(candidate_depth(limit), depth) << limit;
}

TEST(PhraseScore, AdjacentNearAndFar) {
  const Tokens query = {"alpha", "beta"};
  struct Case {
    const char* text;
    float score;
  };
  const Case cases[] = {
      {"alpha beta", 1.4f},
      {"beta x alpha beta", 1.4f},
      {"alpha x beta", 0.45f},
      {"alpha x x x x x beta", 0.45f},
      {"alpha x x x x x x beta", 0.0f},
      {"beta alpha", 0.0f},
      {"alpha x x x x x x beta alpha x beta", 0.45f},
      {"alpha", 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordered_phrase_score_prepared(query, InteractionDocument::from_text(c.text)), c.score)
        << c.text;
  }
  EXPECT_EQ(ordered_phrase_score_prepared(Tokens{"alpha"}, InteractionDocument::from_text("alpha alpha")),
            0.0f);
  // Each consecutive pair adds its own bonus.
  EXPECT_EQ(ordered_phrase_score_prepared(Tokens{"a", "b", "c"},
                                          InteractionDocument::from_text("a b x c")),
            1.4f + 0.45f);
}

TEST(InteractionScore, WeightedSumCoveragePhraseAndDigits) {
  const Bm25Index empty;  // every capped weight is 1.0
  const InteractionQuery q = InteractionQuery::from_tokens(Tokens{"alpha"});
  // weight 0.65, w = 1, coverage 1.
  EXPECT_EQ(interaction_score(q, InteractionDocument::from_text("alpha"), empty), 0.65f + 4.0f);
  EXPECT_EQ(interaction_score(q, InteractionDocument::from_text("gamma"), empty), 0.0f);
  EXPECT_EQ(interaction_score(q, InteractionDocument::from_text(""), empty), 0.0f);

  const InteractionQuery digits = InteractionQuery::from_tokens(Tokens{"alpha", "42"});
  const float half = 0.5f;  // covered 1 of total 2
  EXPECT_EQ(interaction_score(digits, InteractionDocument::from_text("alpha"), empty),
            0.65f + 4.0f * half + 0.0f + -0.6f);
  EXPECT_EQ(interaction_score(digits, InteractionDocument::from_text("alpha 42"), empty),
            (0.65f + 1.1f) + 4.0f * 1.0f + 1.4f + 1.2f);
  // A missing digit token costs nothing when no feature matched at all.
  EXPECT_EQ(interaction_score(digits, InteractionDocument::from_text("beta"), empty), 0.0f);
}

TEST(HybridSearch, LimitZeroAndEmptyQueries) {
  const auto engine = HybridSearchEngine::from_documents(Docs{{"a", "alpha beta"}});
  EXPECT_TRUE(engine.search("alpha", 0).empty());
  EXPECT_TRUE(engine.search("", 5).empty());
  EXPECT_TRUE(engine.search("the and should", 5).empty());
  // "is" and "it" are search tokens but the prepared query is empty.
  EXPECT_TRUE(engine.search("is it", 5).empty());
  EXPECT_TRUE(HybridSearchEngine::from_documents(Docs{}).search("alpha", 5).empty());
}

TEST(HybridSearch, FirstInAllThreeListsFusesToThreeOverSixtyOne) {
  // "is" and "it" find the document in all three lists; the only feature, 42,
  // is missing, so the rerank adds nothing to the fused score.
  const auto engine = HybridSearchEngine::from_documents(Docs{{"doc", "it is"}});
  const auto results = engine.search("is it 42", 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].reasons, (Tokens{"bm25", "lexical", "vector"}));
  const float r1 = 1.0f / (1.0f + 60.0f);
  EXPECT_EQ(results[0].score, r1 + r1 + r1);
}

TEST(HybridSearch, VectorOnlyCandidateKeepsItsFusedScore) {
  // A token that shares the query token's bucket but no letters with it.
  const std::uint64_t target = token_bucket("zebra", kEmbeddingDimensions);
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    const std::string candidate = "q" + std::to_string(i);
    if (token_bucket(candidate, kEmbeddingDimensions) == target) twin = candidate;
  }
  const auto engine = HybridSearchEngine::from_documents(Docs{{"twin", twin}});
  const auto results = engine.search("zebra", 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].reasons, (Tokens{"vector"}));
  EXPECT_EQ(results[0].score, 1.0f / 61.0f);
}

TEST(HybridSearch, RerankAddsInteractionToFusedScore) {
  const auto engine = HybridSearchEngine::from_documents(
      Docs{{"phrase", "red kayak trip"}, {"apart", "kayak and a red car"}, {"none", "blue car"}});
  const auto results = engine.search("red kayak", 5);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0].id, "phrase");
  EXPECT_EQ(results[1].id, "apart");
  EXPECT_GT(results[0].score - results[1].score, 1.0f);  // the 1.4 phrase bonus
}

// Equal documents tie in every retrieval list; the ties are broken by id there,
// which fixes their fused ranks.
TEST(HybridSearch, EqualDocumentsComeOutByAscendingId) {
  const auto engine = HybridSearchEngine::from_documents(
      Docs{{"b", "alpha beta"}, {"a", "alpha beta"}, {"ab", "alpha beta"}});
  const auto results = engine.search("alpha", 5);
  EXPECT_EQ(ids_of(results), (Tokens{"a", "ab", "b"}));
}

TEST(HybridSearch, LaterDocumentWithSameIdReplacesEarlier) {
  const auto engine =
      HybridSearchEngine::from_documents(Docs{{"x", "alpha"}, {"x", "gamma"}, {"y", "delta"}});
  EXPECT_EQ(engine.bm25_index().document_ids.size(), 2u);
  EXPECT_TRUE(engine.search("alpha", 5).empty());
  EXPECT_EQ(ids_of(engine.search("gamma", 5)), (Tokens{"x"}));
}

TEST(HybridSearch, ResultBoundedByLimitAndByDepth) {
  Docs docs;
  for (int i = 0; i < 100; ++i) docs.push_back({"d" + std::to_string(1000 + i), "shared word " + std::to_string(i)});
  const auto engine = HybridSearchEngine::from_documents(docs);
  EXPECT_EQ(engine.search("shared", 100).size(), 64u);
  EXPECT_EQ(engine.search("shared", 3).size(), 3u);
  EXPECT_EQ(engine.search("shared", 1).size(), 1u);
}

TEST(HybridSearch, RerankCanLiftALowFusedCandidateToTheTopOfLimitOne) {
  // Many short documents that hold "kayak" rank above the long one in the
  // retrieval lists; only the long one holds the digit token, which the
  // rerank rewards. It is within the 16 candidates that a limit of 1 reranks.
  Docs docs;
  for (int i = 0; i < 10; ++i) docs.push_back({"short" + std::to_string(i), "kayak"});
  docs.push_back({"long", "kayak 2023 trip with friends along the northern coast line"});
  const auto engine = HybridSearchEngine::from_documents(docs);
  const auto results = engine.search("kayak 2023", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "long");
}

TEST(HybridSearch, ProviderSuppliesDocumentsAndMissingOnesAreDropped) {
  const std::map<std::string, std::string, std::less<>> texts = {
      {"m1", "kayak trip to the lake"}, {"m2", "kayak repair notes"}, {"m3", "garden tools"}};
  const HybridSearchEngine engine = external_engine(texts);
  EXPECT_TRUE(engine.interaction_documents().empty());
  EXPECT_TRUE(engine.search("kayak", 5).empty());

  TextProvider full{texts};
  const auto results = engine.search_with_interaction_provider("kayak trip", 5, full.provider());
  EXPECT_EQ(ids_of(results), (Tokens{"m1", "m2"}));
  EXPECT_EQ(full.calls, 2);  // once per fused candidate

  TextProvider partial{{{"m2", "kayak repair notes"}}};
  const auto without_m1 =
      engine.search_with_interaction_provider("kayak trip", 5, partial.provider());
  EXPECT_EQ(ids_of(without_m1), (Tokens{"m2"}));
  EXPECT_EQ(without_m1[0], results[1]);

  // The engine's own prepared documents give the same ranking as a provider.
  Docs docs(texts.begin(), texts.end());
  EXPECT_EQ(HybridSearchEngine::from_documents(docs).search("kayak trip", 5), results);
}

TEST(HybridSearch, SearchPreparedMatchesSearch) {
  const auto engine = HybridSearchEngine::from_documents(
      Docs{{"a", "helping friends move"}, {"b", "support group meeting"}, {"c", "a mentor"}});
  const Tokens tokens = tokenize("Helping a friend");
  EXPECT_EQ(engine.search_prepared(tokens, InteractionQuery::from_tokens(tokens), 5),
            engine.search("Helping a friend", 5));
  // Aliases reach documents that share no word with the query.
  const auto results = engine.search("helping", 5);
  EXPECT_EQ(ids_of(results).size(), 3u);
}

}  // namespace
}  // namespace qv
