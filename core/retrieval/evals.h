#pragma once
// The built-in retrieval smoke check: a fixed three-document engine with two
// fixed cases, and the evaluation that counts first places, hits within k and
// the mean reciprocal rank.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/retrieval/hybrid_search.h"

namespace qv {

struct RetrievalEvalCase {
  std::string query;
  std::string expected_id;
};

struct RetrievalEvalReport {
  std::uint64_t total = 0;
  std::uint64_t hits_at_1 = 0;
  std::uint64_t hits_at_k = 0;
  float mean_reciprocal_rank = 0.0f;

  bool operator==(const RetrievalEvalReport&) const = default;
};

// An engine built by from_documents over the fixed corpus, and its two cases.
std::pair<HybridSearchEngine, std::vector<RetrievalEvalCase>> cleanroom_smoke_engine();

// Searches `engine` with each case's query (limit k) and scores where the
// expected id (exact bytes) comes first. No cases or k = 0: no search, zeros
// with total = the number of cases.
RetrievalEvalReport evaluate_retrieval(const HybridSearchEngine& engine,
                                       const std::vector<RetrievalEvalCase>& cases, std::size_t k);

}  // namespace qv
