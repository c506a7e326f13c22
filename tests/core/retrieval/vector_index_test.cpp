/*
 * Checks the hashed bag-of-words vectors used for vector search. token_bucket maps a token to a
 * bucket with 64-bit FNV-1a modulo the dimension count, and HashingEmbedder turns a token list
 * into a unit-length vector of 256 bucket counts. VectorIndex keeps each document's non-zero
 * weights as postings per bucket. Searching with a query vector scores documents by the dot
 * product over shared buckets, which is the cosine because both vectors have length one, and
 * returns at most the requested number of best hits.
 */
#include "core/retrieval/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

// Documents keep their input order as indexes into document_ids, and the index is built from
// references to each document's id and tokens.
VectorIndex index_of(const std::vector<TokenizedDocument>& documents) {
  std::vector<TokenizedDocumentRef> refs;
  for (const auto& d : documents) refs.push_back({d.id, d.tokens});
  return HybridVectorEmbedder{}.vector_index_from_tokenized_document_refs(refs);
}

std::vector<float> embed(const Tokens& tokens) { return HashingEmbedder{}.embed_tokens(tokens); }

TEST(TokenBucket, Fnv1aModuloDimensions) {
  EXPECT_EQ(token_bucket("abc", 256), 75u);
  EXPECT_EQ(token_bucket("kayak", 256), 176u);
  // FNV-1a offset basis for the empty token; bytes above 0x7f are unsigned.
  EXPECT_EQ(token_bucket("", 1ull << 63), 14695981039346656037ull % (1ull << 63));
  // A two-byte token traced by hand: start from the offset basis, and for each byte xor it in then
  // multiply by the FNV prime; the modulus ~0 keeps nearly the whole hash.
  EXPECT_EQ(token_bucket("\xc3\xa9", ~0ull),
            ((((14695981039346656037ull ^ 0xc3) * 1099511628211ull) ^ 0xa9) * 1099511628211ull) %
                ~0ull);
}

// Two tokens in different buckets give a count of 1 each, divided by the vector length √2, so each
// weight is 0.70710677. The same token twice gives count 2 over length 2, so 1.0. No tokens gives
// all zeros rather than a division by zero.
TEST(HashingEmbedder, NormalisedCounts) {
  const std::vector<float> two = embed({"abc", "kayak"});
  ASSERT_EQ(two.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    if (i == 75 || i == 176) {
      EXPECT_EQ(two[i], 0.70710677f) << i;
    } else {
      EXPECT_EQ(two[i], 0.0f) << i;
    }
  }
  const std::vector<float> repeated = embed({"abc", "abc"});
  EXPECT_EQ(repeated[75], 1.0f);
  const std::vector<float> none = embed({});
  EXPECT_EQ(none, std::vector<float>(256, 0.0f));
}

TEST(VectorIndex, StoresNonZeroWeightsPerBucket) {
  // The empty document adds no postings but still takes index 1, so b is stored as index 2.
  const VectorIndex index = index_of({{"a", {"abc", "kayak"}}, {"empty", {}}, {"b", {"abc"}}});
  EXPECT_EQ(index.document_ids, (Tokens{"a", "empty", "b"}));
  EXPECT_EQ(index.postings.size(), 2u);
  EXPECT_EQ(index.postings.at(75),
            (std::vector<VectorPosting>{{0, 0.70710677f}, {2, 1.0f}}));
  EXPECT_EQ(index.postings.at(176), (std::vector<VectorPosting>{{0, 0.70710677f}}));
}

TEST(VectorIndex, SearchScoresCosineAndOrdersTies) {
  const VectorIndex index = index_of({{"same2", {"kayak", "abc"}},
                                      {"empty", {}},
                                      {"same1", {"abc", "kayak"}},
                                      {"half", {"abc"}},
                                      {"other", {"zzz"}}});
  // same1 and same2 both score 1 and are ordered by id, not insertion. half scores 0.7071×1.0
  // because its only bucket holds weight 1. empty and other share no bucket with the query and are
  // left out.
  const auto results = index.search_with_query_vector(embed({"abc", "kayak"}), 10);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "same1");
  EXPECT_EQ(results[1].id, "same2");
  EXPECT_EQ(results[2].id, "half");
  EXPECT_NEAR(results[0].score, 1.0f, 1e-6);
  EXPECT_EQ(results[0].score, results[1].score);
  EXPECT_EQ(results[2].score, 0.70710677f * 1.0f);
}

TEST(VectorIndex, NothingToFind) {
  const VectorIndex index = index_of({{"a", {"abc"}}});
  EXPECT_TRUE(index.search_with_query_vector(embed({"abc"}), 0).empty());
  EXPECT_TRUE(index.search_with_query_vector(embed({}), 5).empty());
  EXPECT_TRUE(index_of({}).search_with_query_vector(embed({"abc"}), 5).empty());
}

TEST(VectorIndex, LimitKeepsTheBest) {
  std::vector<TokenizedDocument> documents;
  for (int i = 0; i < 40; ++i) {
    Tokens tokens = {"abc"};
    for (int j = 0; j < i; ++j) tokens.push_back("pad" + std::to_string(j));
    documents.push_back({"d" + std::to_string(100 + i), tokens});
  }
  // d100 holds only abc, so its weight stays 1.0 and it ranks first; the limit cuts the forty
  // matches to three.
  const auto results = index_of(documents).search_with_query_vector(embed({"abc"}), 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "d100");
  EXPECT_EQ(results[0].score, 1.0f);
}

TEST(VectorIndex, IgnoresPostingsOutsideTheDocuments) {
  VectorIndex index;
  index.document_ids = {"a"};
  index.postings[75] = {{0, 0.5f}, {3, 1.0f}};
  // The posting for document index 3, past the single id, is skipped rather than read out of
  // range; the remaining posting scores 0.5×1.0.
  const auto results = index.search_with_query_vector(embed({"abc"}), 5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (RankedDocument{"a", 0.5f}));
}

}  // namespace
}  // namespace qv
