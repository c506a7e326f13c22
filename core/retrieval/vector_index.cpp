/*
 * Builds and keeps the hashed bag-of-tokens index and scores queries against it. Each token goes
 * to a bucket by token_bucket. A document's bucket counts are divided by their Euclidean norm and
 * stored as postings under each bucket, ordered by document number. The bulk builder and the
 * one-document changes compute the same weights, so editing an index document by document keeps
 * the postings equal to a fresh build. A search adds up query component times posting weight per
 * document, which is the cosine similarity when the query vector is normalised too.
 */
#include "core/retrieval/vector_index.h"

#include <algorithm>
#include <cmath>

#include "core/retrieval/score_accumulator.h"

namespace qv {

// With dimensions 256 the remainder keeps the hash's low 8 bits, so buckets run 0..255. The same
// bytes always reach the same bucket, so queries and documents agree.
std::uint64_t token_bucket(std::string_view token, std::uint64_t dimensions) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : token) {
    // The cast to unsigned char mixes bytes above 0x7F in as 128..255 rather than as sign-extended
    // values.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash % dimensions;
}

std::vector<float> HashingEmbedder::embed_tokens(std::span<const std::string> tokens) const {
  std::vector<float> vector(dimensions, 0.0f);
  // Example: tokens "a", "b", "a" in distinct buckets give counts 2 and 1, a sum of squares of 5,
  // and components 2/√5≈0.894 and 1/√5≈0.447. Tokens that share a bucket simply add.
  for (const std::string& token : tokens) vector[token_bucket(token, dimensions)] += 1.0f;
  float sum = 0.0f;
  for (float component : vector) sum += component * component;
  // Skipping the division keeps an empty token list at the zero vector instead of 0/0.
  if (sum != 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& component : vector) component = component / norm;
  }
  return vector;
}

std::vector<std::pair<std::uint64_t, float>> document_bucket_weights(
    std::span<const std::string> tokens, std::uint64_t dimensions) {
  std::vector<std::pair<std::uint64_t, float>> weights;
  for (const std::string& token : tokens) {
    const std::uint64_t bucket = token_bucket(token, dimensions);
    // A linear search over the buckets met so far. There are at most `dimensions` of them, and a
    // vector keeps the first-reached order that the result promises.
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](const auto& entry) { return entry.first == bucket; });
    if (it == weights.end()) {
      weights.emplace_back(bucket, 1.0f);
    } else {
      it->second += 1.0f;
    }
  }
  float sum = 0.0f;
  for (const auto& [bucket, count] : weights) sum += count * count;
  // The negated test returns nothing for an empty list, whose sum is 0.
  if (!(sum > 0.0f)) return {};
  const float norm = std::sqrt(sum);
  for (auto& [bucket, weight] : weights) weight = weight / norm;
  return weights;
}

VectorIndex HybridVectorEmbedder::vector_index_from_tokenized_document_refs(
    std::span<const TokenizedDocumentRef> documents) const {
  VectorIndex index;
  index.document_ids.reserve(documents.size());
  // One dense table serves every document. Only the entries a document touched are reset
  // afterwards, so each document costs in proportion to its tokens, not to `dimensions`.
  std::vector<float> counts(dimensions, 0.0f);
  std::vector<std::uint64_t> noted;
  for (const TokenizedDocumentRef& document : documents) {
    const auto number = static_cast<std::uint32_t>(index.document_ids.size());
    index.document_ids.emplace_back(document.id);
    // Same arithmetic as document_bucket_weights, with a dense count table
    // that suits a long run of documents.
    noted.clear();
    for (const std::string& token : document.tokens) {
      const std::uint64_t bucket = token_bucket(token, dimensions);
      // A zero count marks this document's first token in the bucket. `noted` therefore lists each
      // touched bucket once, in first-reached order, as document_bucket_weights does.
      if (counts[bucket] == 0.0f) noted.push_back(bucket);
      counts[bucket] += 1.0f;
    }
    float sum = 0.0f;
    for (std::uint64_t bucket : noted) sum += counts[bucket] * counts[bucket];
    // Numbers rise with each document, and each document appends at most one posting per bucket,
    // so every list stays ascending without sorting. A document without tokens leaves sum at 0 and
    // adds nothing.
    if (sum > 0.0f) {
      const float norm = std::sqrt(sum);
      for (std::uint64_t bucket : noted) {
        index.postings[bucket].push_back(VectorPosting{number, counts[bucket] / norm});
      }
    }
    // Without this reset the next document's counts would start from this one's.
    for (std::uint64_t bucket : noted) counts[bucket] = 0.0f;
  }
  return index;
}

namespace {

// A binary search for the first posting whose document is not below `number`. It is correct only
// because lists are kept ascending.
auto posting_position(std::vector<VectorPosting>& list, std::uint32_t number) {
  return std::lower_bound(list.begin(), list.end(), number,
                          [](const VectorPosting& p, std::uint32_t n) { return p.document < n; });
}

void insert_vector_postings(VectorIndex& index, std::uint32_t number,
                            std::span<const std::string> tokens, std::uint64_t dimensions) {
  for (const auto& [bucket, weight] : document_bucket_weights(tokens, dimensions)) {
    std::vector<VectorPosting>& list = index.postings[bucket];
    // Inserting at the lower bound keeps the list ascending. For an appended document, whose
    // number exceeds all others, that point is the end.
    list.insert(posting_position(list, number), VectorPosting{number, weight});
  }
}

void erase_vector_postings(VectorIndex& index, std::uint32_t number,
                           std::span<const std::string> tokens, std::uint64_t dimensions) {
  // Buckets are recomputed from the tokens, so they must be the tokens the document was indexed
  // with. A bucket or posting that is not found is passed over.
  for (const auto& [bucket, weight] : document_bucket_weights(tokens, dimensions)) {
    auto found = index.postings.find(bucket);
    if (found == index.postings.end()) continue;
    std::vector<VectorPosting>& list = found->second;
    const auto at = posting_position(list, number);
    if (at != list.end() && at->document == number) list.erase(at);
    // Dropping an emptied list keeps `postings` free of empty buckets, which the bulk builder
    // never makes.
    if (list.empty()) index.postings.erase(found);
  }
}

}  // namespace

void VectorIndex::append_document(std::string_view id, std::span<const std::string> tokens,
                                  std::uint64_t dimensions) {
  // The new document takes the next number, which is the count before the append.
  const auto number = static_cast<std::uint32_t>(document_ids.size());
  document_ids.emplace_back(id);
  insert_vector_postings(*this, number, tokens, dimensions);
}

void VectorIndex::remove_document(std::uint32_t number, std::span<const std::string> tokens,
                                  std::uint64_t dimensions) {
  erase_vector_postings(*this, number, tokens, dimensions);
  // Each posting above the removed number moves down by one to match the erased id slot. All of
  // them shift alike, so each list stays ascending. This walks every posting in the index.
  for (auto& [bucket, list] : postings) {
    for (VectorPosting& posting : list) {
      if (posting.document > number) --posting.document;
    }
  }
  document_ids.erase(document_ids.begin() + number);
}

void VectorIndex::replace_document(std::uint32_t number, std::span<const std::string> old_tokens,
                                   std::span<const std::string> new_tokens,
                                   std::uint64_t dimensions) {
  // Erasing first matters. In a bucket both versions share, inserting first would let the
  // lower-bound erase find and drop the new posting instead of the old one.
  erase_vector_postings(*this, number, old_tokens, dimensions);
  insert_vector_postings(*this, number, new_tokens, dimensions);
}

std::vector<RankedDocument> VectorIndex::search_with_query_vector(std::span<const float> query,
                                                                  std::size_t limit) const {
  const std::size_t n = document_ids.size();
  if (limit == 0 || n == 0) return {};
  std::vector<std::pair<std::uint64_t, float>> components;
  // Only nonzero components can add to a dot product. A component's position in the query is its
  // bucket number.
  for (std::size_t bucket = 0; bucket < query.size(); ++bucket) {
    if (query[bucket] != 0.0f) components.emplace_back(bucket, query[bucket]);
  }
  if (components.empty()) return {};

  std::vector<const std::vector<VectorPosting>*> lists;
  std::size_t max_touches = 0;
  for (const auto& [bucket, value] : components) {
    auto it = postings.find(bucket);
    lists.push_back(it == postings.end() ? nullptr : &it->second);
    // The total length of the lists reached is the number of additions that follow. It is passed
    // to the accumulator together with the document count.
    if (it != postings.end()) max_touches += it->second.size();
  }

  ScoreAccumulator<1> scores(n, max_touches);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (lists[i] == nullptr) continue;
    const float value = components[i].second;
    for (const VectorPosting& posting : *lists[i]) {
      if (posting.document >= n) continue;
      // A document met in several query buckets gets one product added per bucket.
      float& score = scores.at(posting.document)[0];
      score = score + value * posting.weight;
    }
  }

  std::vector<ScoredDocumentNumber> scored;
  scored.reserve(scores.slots().size());
  for (const auto& slot : scores.slots()) {
    // Only positive totals are ranked. A document reached only through negative query components,
    // or whose products sum to 0, is left out.
    if (slot.scores[0] > 0.0f) scored.push_back(ScoredDocumentNumber{slot.document, slot.scores[0]});
  }
  // Document numbers are mapped back to ids here, and the ranking is cut to `limit`.
  return top_ranked_documents(document_ids, std::move(scored), limit);
}

}  // namespace qv
