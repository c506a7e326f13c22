#pragma once
// The "vector" list of the search engine without a learned model: tokens are
// hashed into 256 buckets, counts are normalised, and documents are scored by
// the dot product with the query's vector through an inverted bucket index.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

  // Document changes, as those of Bm25Index: every search afterwards equals
  // that of an index built from scratch over the new document set, only the
  // numbering differs. Buckets left without postings are dropped.
  // REQUIRES: as for Bm25Index; `dimensions` is the one the index was built with.
  void append_document(std::string_view id, std::span<const std::string> tokens,
                       std::uint64_t dimensions);
  void remove_document(std::uint32_t number, std::span<const std::string> tokens,
                       std::uint64_t dimensions);
  void replace_document(std::uint32_t number, std::span<const std::string> old_tokens,
                        std::span<const std::string> new_tokens, std::uint64_t dimensions);

  bool operator==(const VectorIndex&) const = default;
};

// The postings of one document: each bucket its tokens fall in, in the order
// first reached, with its count divided by the Euclidean norm of the counts.
// Empty for a document without tokens. REQUIRES: dimensions > 0.
std::vector<std::pair<std::uint64_t, float>> document_bucket_weights(
    std::span<const std::string> tokens, std::uint64_t dimensions);

struct HybridVectorEmbedder {
  std::uint64_t dimensions = kEmbeddingDimensions;

  // Numbers the documents in the order given; a document without tokens gets
  // a number and no postings.
  VectorIndex vector_index_from_tokenized_document_refs(
      std::span<const TokenizedDocumentRef> documents) const;
};

}  // namespace qv
