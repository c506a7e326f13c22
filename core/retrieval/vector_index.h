#pragma once
// The "vector" list of the search engine without a learned model: tokens are
// hashed into 256 buckets, counts are normalised, and documents are scored by
// the dot product with the query's vector through an inverted bucket index.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/retrieval/bm25.h"
#include "core/retrieval/ranking.h"

namespace qv {

// The dimension count of every engine.
inline constexpr std::uint64_t kEmbeddingDimensions = 256;

// 64-bit FNV-1a of the token's bytes, modulo `dimensions`.
// REQUIRES: dimensions > 0.
std::uint64_t token_bucket(std::string_view token, std::uint64_t dimensions);

struct HashingEmbedder {
  std::uint64_t dimensions = kEmbeddingDimensions;

  // Counts each token into its bucket and divides by the Euclidean norm; an
  // empty list gives the zero vector. The vector has `dimensions` entries.
  std::vector<float> embed_tokens(std::span<const std::string> tokens) const;

  bool operator==(const HashingEmbedder&) const = default;
};

struct VectorPosting {
  std::uint32_t document = 0;  // document number
  float weight = 0.0f;         // normalised weight in the bucket, > 0

  bool operator==(const VectorPosting&) const = default;
};

struct VectorIndex {
  std::vector<std::string> document_ids;  // by document number
  std::unordered_map<std::uint64_t, std::vector<VectorPosting>> postings;  // ascending document

  // The "vector" list: documents sharing buckets with the query, scored by the
  // dot product, those above 0 only, at most `limit` in the ranking order.
  // Postings naming a document outside document_ids are skipped.
  std::vector<RankedDocument> search_with_query_vector(std::span<const float> query,
                                                       std::size_t limit) const;

  bool operator==(const VectorIndex&) const = default;
};

struct HybridVectorEmbedder {
  std::uint64_t dimensions = kEmbeddingDimensions;

  // Numbers the documents in the order given; a document without tokens gets
  // a number and no postings.
  VectorIndex vector_index_from_tokenized_document_refs(
      std::span<const TokenizedDocumentRef> documents) const;
};

}  // namespace qv
