#pragma once
// The in-memory ranking engine: "lexical" and "bm25" lists from a Bm25Index,
// a "vector" list from a VectorIndex, reciprocal rank fusion (offset 60) and a
// rerank of the fused candidates against prepared documents. Immutable once
// shared, so one engine may serve concurrent searches without locking; its
// owner alone may apply document changes before sharing it again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retrieval/bm25.h"
#include "core/retrieval/ranking.h"
#include "core/retrieval/tokenizer.h"
#include "core/retrieval/vector_index.h"

namespace qv {

// One entry of the fused and of the final list.
struct FusedDocument {
  std::string id;
  std::vector<std::string> reasons;  // subset of "bm25", "lexical", "vector", in that order
  float score = 0.0f;

  bool operator==(const FusedDocument&) const = default;
};

// Supplies the prepared document of a candidate id at search time, or null
// when the id is unknown (the candidate is then dropped). Called at most once
// per candidate per search; a shared pointer lets the supplier hand out
// documents it keeps instead of preparing them anew.
using InteractionDocumentProvider =
    std::function<std::shared_ptr<const InteractionDocument>(std::string_view id)>;

// 4 x limit clamped to 16..64 (an overflowing product gives 64).
std::size_t candidate_depth(std::size_t limit);

// 1.4 per consecutive pair of `tokens` that stands side by side in the
// document, else 0.45 when the second follows the first within 6 positions.
float ordered_phrase_score_prepared(std::span<const std::string> tokens,
                                    const InteractionDocument& document);
float ordered_phrase_score_prepared(const TokenList& tokens, const InteractionDocument& document);

// The interaction score of a prepared (aliased) query against a document; the
// capped term weights come from `index`.
float interaction_score(const InteractionQuery& query, const InteractionDocument& document,
                        const Bm25Index& index);

// What is kept of an engine on disk (encoding: core/engine_snapshot.h). The
// prepared documents and the embedder (always 256 dimensions) are not kept.
struct HybridSearchEngineSnapshot {
  std::uint32_t version = 1;
  Bm25Index bm25_index;
  VectorIndex vector_index;

  bool operator==(const HybridSearchEngineSnapshot&) const = default;
};

class HybridSearchEngine {
 public:
  // Documents are (id, text) pairs; a later text with the same id replaces
  // the earlier one. The engine keeps each prepared document for reranking.
  static HybridSearchEngine from_documents(
      std::span<const std::pair<std::string, std::string>> documents);

  // Documents are (id, tokens) pairs numbered in the order given; the engine
  // keeps no prepared documents, so searches rerank through a provider.
  static HybridSearchEngine from_tokenized_documents_for_external_interaction_provider(
      std::span<const TokenizedDocumentRef> documents);

  // Searches take the engine read-only and return at most min(limit, 64)
  // entries in the ranking order, scored by the rerank. Candidates without a
  // prepared document are dropped; nothing fails.
  std::vector<FusedDocument> search(std::string_view query, std::size_t limit) const;
  std::vector<FusedDocument> search_prepared(std::span<const std::string> tokens,
                                             const InteractionQuery& query,
                                             std::size_t limit) const;
  std::vector<FusedDocument> search_with_interaction_provider(
      std::string_view query, std::size_t limit, const InteractionDocumentProvider& provider) const;
  // The one pipeline behind the three above; `provider` may be null.
  std::vector<FusedDocument> search_prepared_with_interaction_provider_options(
      std::span<const std::string> tokens, const InteractionQuery& query, std::size_t limit,
      const InteractionDocumentProvider* provider) const;

  // Document changes for an engine that reranks through a provider (built by
  // from_tokenized_documents_for_external_interaction_provider or read from a
  // snapshot), so that it need not be built again when one document of its
  // set is added, removed or re-tokenized. Afterwards every search equals that
  // of an engine built from scratch over the new set: ids, order, scores bit
  // for bit and reasons. `tokens` are a document's tokens as it was (remove,
  // replace) or is to be (add, replace) indexed. Each returns false and
  // changes nothing when the engine keeps prepared documents of its own, or
  // the id is already present (add) or absent (remove, replace).
  bool add_document(std::string_view id, std::span<const std::string> tokens);
  bool remove_document(std::string_view id, std::span<const std::string> tokens);
  bool replace_document(std::string_view id, std::span<const std::string> old_tokens,
                        std::span<const std::string> new_tokens);

  // Version 1 and copies of the two indexes.
  HybridSearchEngineSnapshot snapshot() const;
  // An engine of the snapshot's indexes, without prepared documents; nothing
  // when the version is not 1.
  static std::optional<HybridSearchEngine> from_snapshot(HybridSearchEngineSnapshot snapshot);

  const Bm25Index& bm25_index() const { return bm25_index_; }
  const VectorIndex& vector_index() const { return vector_index_; }
  const TextMap<InteractionDocument>& interaction_documents() const {
    return interaction_documents_;
  }
  const HashingEmbedder& embedder() const { return embedder_; }

 private:
  HybridSearchEngine(Bm25Index bm25, VectorIndex vectors, TextMap<InteractionDocument> documents);

  // The pipeline once a query's tokens are read: `search_tokens` are
  // search_query_tokens_from_tokens of them and `query` their interaction
  // query; `provider` may be null.
  std::vector<FusedDocument> rank_prepared(std::vector<std::string> search_tokens, const InteractionQuery& query,
                                           std::size_t limit, const InteractionDocumentProvider* provider) const;

  // The number of `id` in both indexes, or nothing.
  std::optional<std::uint32_t> document_number(std::string_view id) const;

  Bm25Index bm25_index_;
  VectorIndex vector_index_;
  TextMap<InteractionDocument> interaction_documents_;
  HashingEmbedder embedder_;
};

}  // namespace qv
