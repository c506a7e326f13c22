/*
 * Tests Bm25Index, which from_tokenized_documents builds into document lengths, an average length,
 * document frequencies and postings of (document index, term frequency).
 * lexical_and_bm25_search_tokens returns a lexical list and a BM25 list, each sorted by score,
 * then by id, and cut to the limit. A query token that is not indexed can still match through a
 * one-character-deletion variant from expand_search_query_tokens. Expected scores are written as
 * the float formulas they come from. The accumulator test checks that ScoreAccumulator's sparse
 * and dense modes give identical slots.
 */
#include "core/retrieval/bm25.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/retrieval/score_accumulator.h"

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

Bm25Index index_of(std::vector<TokenizedDocument> documents) {
  return Bm25Index::from_tokenized_documents(std::move(documents));
}

std::vector<std::string> ids_of(const std::vector<RankedDocument>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// "apple" is in both documents (twice in d1) and "banana" only in d0, so the lengths are 2 and 4
// and the average is 3.
Bm25Index fruit_index() {
  return index_of({{"d0", {"apple", "banana"}}, {"d1", {"apple", "apple", "cherry", "date"}}});
}

TEST(Bm25Index, BuildsFrequenciesPostingsAndAverage) {
  const Bm25Index index = fruit_index();
  EXPECT_EQ(index.document_ids, (Tokens{"d0", "d1"}));
  EXPECT_EQ(index.document_lengths, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(index.average_document_length, 3.0f);
  EXPECT_EQ(index.document_frequencies.at("apple"), 2u);
  EXPECT_EQ(index.postings.at("apple"), (std::vector<TermPosting>{{0, 1}, {1, 2}}));
  EXPECT_EQ(index.postings.at("cherry"), (std::vector<TermPosting>{{1, 1}}));
  EXPECT_EQ(index.postings.size(), index.document_frequencies.size());
}

TEST(Bm25Index, LongDocumentCountsLikeShortOne) {
  // Past 64 tokens the frequencies are counted through a hash map.
  Tokens long_doc;
  // i % 7 spreads 200 tokens over t0..t6: t0, at i = 0, 7, ..., 196, occurs 29 times, and t6, at
  // 6..195, occurs 28 times.
  for (int i = 0; i < 200; ++i) long_doc.push_back("t" + std::to_string(i % 7));
  const Bm25Index index = index_of({{"x", long_doc}});
  ASSERT_EQ(index.postings.size(), 7u);
  EXPECT_EQ(index.postings.at("t0"), (std::vector<TermPosting>{{0, 29}}));
  EXPECT_EQ(index.postings.at("t6"), (std::vector<TermPosting>{{0, 28}}));
}

TEST(Bm25Index, WorkedExampleScores) {
  const Bm25Index index = fruit_index();
  const float ln2 = std::log(2.0f);
  // With N = 2 and banana in one document, idf = ln((2 - 1 + 0.5) / (1 + 0.5) + 1) = ln 2. The
  // normalized weight adds 0.2.
  EXPECT_EQ(index.idf("banana"), ln2);
  EXPECT_NEAR(index.normalized_idf_weight("banana"), 0.8931f, 1e-4);
  EXPECT_EQ(index.normalized_idf_weight("banana"), ln2 + 0.2f);

  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"banana"}, 10);
  ASSERT_EQ(lexical.size(), 1u);
  ASSERT_EQ(bm25.size(), 1u);
  EXPECT_EQ(lexical[0], (RankedDocument{"d0", ln2 + 0.2f}));
  EXPECT_EQ(bm25[0].id, "d0");
  // ln 2 * 2.2 / ((2/3 * 0.75 + 0.25) * 1.2 + 1) = 0.6931 * 2.2 / 1.9 ≈ 0.8026.
  EXPECT_NEAR(bm25[0].score, 0.8026f, 1e-4);
  // tf = 1, len = 2, avgdl = 3, in 32-bit floats in the written order.
  EXPECT_EQ(bm25[0].score, ln2 * (1.0f * 2.2f / ((2.0f / 3.0f * 0.75f + 0.25f) * 1.2f + 1.0f)));

  // apple is in both documents, so idf = ln((0 + 0.5) / (2 + 0.5) + 1) = ln 1.2.
  const float idf_apple = std::log(1.2f);
  EXPECT_EQ(index.idf("apple"), idf_apple);
  const auto [lex_apple, bm25_apple] = index.lexical_and_bm25_search_tokens(Tokens{"apple"}, 10);
  ASSERT_EQ(ids_of(lex_apple), (Tokens{"d1", "d0"}));
  ASSERT_EQ(ids_of(bm25_apple), (Tokens{"d1", "d0"}));
  EXPECT_NEAR(lex_apple[0].score, 0.4779f, 1e-4);
  EXPECT_NEAR(lex_apple[1].score, 0.3823f, 1e-4);
  // d1 has apple twice in four tokens: 0.1823 * 2 * 2.2 / (1.25 * 1.2 + 2) = 0.1823 * 4.4 / 3.5 ≈
  // 0.2292. d0 gets 0.1823 * 2.2 / 1.9 ≈ 0.2111.
  EXPECT_NEAR(bm25_apple[0].score, 0.2292f, 1e-4);
  EXPECT_NEAR(bm25_apple[1].score, 0.2111f, 1e-4);
  EXPECT_EQ(lex_apple[0].score, (idf_apple + 0.2f) * (1.0f / 4.0f + 1.0f));
}

TEST(Bm25Index, CappedWeights) {
  // A single document holding the term gives idf = ln(0.5 / 1.5 + 1) = ln(4/3) ≈ 0.2877, so the
  // weight is 0.4877.
  EXPECT_NEAR(index_of({{"only", {"term"}}}).normalized_idf_weight("term"), 0.4877f, 1e-4);
  EXPECT_NEAR(index_of({{"only", {"term"}}}).idf("term"), 0.2877f, 1e-4);
  std::vector<TokenizedDocument> many;
  for (int i = 0; i < 100; ++i) many.push_back({"d" + std::to_string(i), {i == 0 ? "rare" : "x"}});
  const Bm25Index index = index_of(std::move(many));
  // "rare" gives ln(99.5 / 1.5 + 1) ≈ 4.2 and "absent" gives ln(100.5 / 0.5 + 1) ≈ 5.3; both are
  // capped at 3.0.
  EXPECT_EQ(index.normalized_idf_weight("rare"), 3.0f);
  EXPECT_EQ(index.normalized_idf_weight("absent"), 3.0f);
}

TEST(Bm25Index, EmptyIndex) {
  const Bm25Index index = index_of({});
  EXPECT_EQ(index.average_document_length, 0.0f);
  // With no documents the weight falls back to 1.0 and both lists are empty.
  EXPECT_EQ(index.normalized_idf_weight("anything"), 1.0f);
  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"anything"}, 5);
  EXPECT_TRUE(lexical.empty());
  EXPECT_TRUE(bm25.empty());
}

TEST(Bm25Index, DocumentWithoutTokensCountsInAverageOnly) {
  const Bm25Index index = index_of({{"a", {"x", "y"}}, {"b", {}}});
  EXPECT_EQ(index.document_lengths, (std::vector<std::uint32_t>{2, 0}));
  // An empty document still counts toward the average: (2 + 0) / 2 = 1.
  EXPECT_EQ(index.average_document_length, 1.0f);
  EXPECT_EQ(ids_of(index.lexical_and_bm25_search_tokens(Tokens{"x"}, 5).first), (Tokens{"a"}));
}

TEST(Bm25Index, ExpansionAddsIndexedDeletionVariants) {
  const Bm25Index index = index_of({{"g", {"garden"}},
                                    {"n", {"na\u00efve"}},
                                    {"v", {"bcdefg", "acdefg", "abdefg", "abcefg"}},
                                    {"p", {"plant"}}});
  struct Case {
    const char* name;
    Tokens input;
    Tokens expected;
  };
  // Deleting each of abcdefg's first four characters gives four indexed variants, in deletion
  // order, and only the first three are kept. Inputs repeated, or equal to an added variant,
  // appear once.
  const Case cases[] = {
      {"doubled letter gives one variant", {"gardenn"}, {"gardenn", "garden"}},
      {"present token is not expanded", {"garden"}, {"garden"}},
      {"absent 5-byte token is not expanded", {"plent"}, {"plent"}},
      {"at most the first 3 hits", {"abcdefg"}, {"abcdefg", "bcdefg", "acdefg", "abdefg"}},
      {"characters, not bytes, are deleted", {"na\u00efvee"}, {"na\u00efvee", "na\u00efve"}},
      {"no repeats in the result", {"gardenn", "garden", "gardenn"}, {"gardenn", "garden"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.expand_search_query_tokens(c.input), c.expected) << c.name;
  }
}

// Tokens longer than 64 bytes are checked against the longest indexed term
// first; a long term still gives its variant, a far longer token none.
TEST(Bm25Index, ExpansionOfLongTokens) {
  // A 70-byte term, past the 64 bytes the comment above refers to.
  const std::string term(70, 'x');
  const Bm25Index index = index_of({{"l", {term}}, {"g", {"garden"}}});
  struct Case {
    const char* name;
    Tokens input;
    Tokens expected;
  };
  // Variants follow the token they come from. In the last case, garden is added after gardenn, the
  // repeated input garden is dropped, and term follows term + "y".
  const Case cases[] = {
      {"one byte too long", {term + "y"}, {term + "y", term}},
      {"deleted in the middle", {"y" + term}, {"y" + term, term}},
      {"far longer than every term", {term + std::string(5000, 'z')}, {term + std::string(5000, 'z')}},
      {"a variant before a later token", {"gardenn", "garden", term + "y"}, {"gardenn", "garden", term + "y", term}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.expand_search_query_tokens(c.input), c.expected) << c.name;
  }
}

TEST(Bm25Index, VariantMatchAppearsInBothLists) {
  const Bm25Index index = index_of({{"g", {"garden", "tools"}}, {"o", {"other"}}});
  // gardenn is not indexed but its variant garden is, so document g is found in both lists.
  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"gardenn"}, 5);
  EXPECT_EQ(ids_of(lexical), (Tokens{"g"}));
  EXPECT_EQ(ids_of(bm25), (Tokens{"g"}));
}

TEST(Bm25Index, TiesByIdAndLimit) {
  const Bm25Index index =
      index_of({{"c", {"same"}}, {"a", {"same"}}, {"b", {"same"}}, {"z", {"other"}}});
  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"same"}, 2);
  // All three documents score alike, so ids break the tie in ascending order, and the limit of 2
  // drops c.
  EXPECT_EQ(ids_of(lexical), (Tokens{"a", "b"}));
  EXPECT_EQ(ids_of(bm25), (Tokens{"a", "b"}));
}

TEST(Bm25Index, ToleratesInconsistentIndex) {
  // As a snapshot written elsewhere might hold: a posting past the documents,
  // a missing length entry, a zero term frequency and a NaN average.
  Bm25Index index;
  index.document_ids = {"a", "b"};
  index.document_lengths = {3};
  index.document_frequencies = {{"t", 2}};
  index.postings = {{"t", {{0, 1}, {1, 0}, {7, 2}}}};
  index.average_document_length = std::nanf("");
  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"t"}, 5);
  // The posting for document 7 names no document and produces no entry.
  EXPECT_EQ(ids_of(lexical), (Tokens{"a", "b"}));
  for (const auto& d : bm25) EXPECT_FALSE(std::isnan(d.score)) << d.id;
  EXPECT_EQ(bm25[1].score, 0.0f);  // tf = 0 contributes nothing
}

// The sparse accumulator must give exactly what the dense one gives: the same
// slots in the same first-touch order with the same sums.
TEST(ScoreAccumulator, SparseAndDenseAgree) {
  const std::size_t n = 100000;
  std::vector<std::uint32_t> touches;
  // Two strided sequences modulo n give 1000 touches. Slot 0 is touched by both, so sums across
  // repeated slots are exercised.
  for (std::uint32_t i = 0; i < 500; ++i) touches.push_back((i * 7919u) % n);
  for (std::uint32_t i = 0; i < 500; ++i) touches.push_back((i * 104729u) % n);
  // The third argument picks the mode, as the dense() checks below confirm.
  ScoreAccumulator<2> dense(n, touches.size(), true);
  ScoreAccumulator<2> sparse(n, touches.size(), false);
  EXPECT_TRUE(dense.dense());
  EXPECT_FALSE(sparse.dense());
  for (std::size_t i = 0; i < touches.size(); ++i) {
    const float v = 1.0f / static_cast<float>(i + 3);
    dense.at(touches[i])[0] += v;
    dense.at(touches[i])[1] += 2 * v;
    sparse.at(touches[i])[0] += v;
    sparse.at(touches[i])[1] += 2 * v;
  }
  ASSERT_EQ(dense.slots().size(), sparse.slots().size());
  for (std::size_t i = 0; i < dense.slots().size(); ++i) {
    EXPECT_EQ(dense.slots()[i].document, sparse.slots()[i].document);
    EXPECT_EQ(dense.slots()[i].scores, sparse.slots()[i].scores);
  }
  // Dense is chosen when touches are a large share of the slots: not for 10 of 100000, but yes for
  // half of them.
  EXPECT_FALSE(ScoreAccumulator<1>::prefers_dense(n, 10));
  EXPECT_TRUE(ScoreAccumulator<1>::prefers_dense(n, n / 2));
}

TEST(Bm25Index, RareTermOverManyDocumentsMatchesSmallIndex) {
  // Scores depend on N, so compare against a direct computation rather than a
  // smaller index: a rare term in a large index takes the sparse path.
  std::vector<TokenizedDocument> documents;
  for (int i = 0; i < 5000; ++i) {
    Tokens tokens = {"common", "w" + std::to_string(i % 50)};
    // "rare" is in documents 7, 1007, 2007, 3007 and 4007, each with three tokens.
    if (i % 1000 == 7) tokens.push_back("rare");
    documents.push_back({"doc" + std::to_string(i), tokens});
  }
  const Bm25Index index = index_of(std::move(documents));
  const auto [lexical, bm25] = index.lexical_and_bm25_search_tokens(Tokens{"rare"}, 64);
  ASSERT_EQ(lexical.size(), 5u);
  // All five score the same, so ids sort bytewise and "doc7" comes last, since '7' follows '1' to
  // '4'.
  EXPECT_EQ(ids_of(lexical), (Tokens{"doc1007", "doc2007", "doc3007", "doc4007", "doc7"}));
  // N = 5000 and df = 5, put into the same idf formula the fruit index gives.
  const float idf = std::log(((5000.0f - 5.0f) + 0.5f) / (5.0f + 0.5f) + 1.0f);
  // Five three-token documents among 5000 give avgdl = (4995 * 2 + 5 * 3) / 5000 = 2.001.
  const float avgdl = index.average_document_length;
  for (const auto& d : bm25) {
    EXPECT_EQ(d.score, idf * (1.0f * 2.2f / ((3.0f / avgdl * 0.75f + 0.25f) * 1.2f + 1.0f)));
  }
}

}  // namespace
}  // namespace qv
