/*
 * Provides a fixed three-document engine with two query cases, plus an evaluator. The evaluator
 * runs each case's query through the engine and scores where the expected id appears. Results are
 * reported as first-place hits, hits within k, and the mean reciprocal rank over all cases.
 */
#include "core/retrieval/evals.h"

namespace qv {

std::pair<HybridSearchEngine, std::vector<RetrievalEvalCase>> cleanroom_smoke_engine() {
  // The third document shares words such as "sync" and "token" with the queries without being an
  // expected answer.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"decision-sync", "GraphQL was rejected because deterministic sync writes were required."},
      {"decision-rerank",
       "The memory engine uses hybrid retrieval with reranking for multi hop questions."},
      {"distractor-token", "Deployment notes mention token rotation but not the sync architecture."},
  };
  std::vector<RetrievalEvalCase> cases = {
      {"why was graphql rejected for sync", "decision-sync"},
      {"what retrieval method handles multi hop memory", "decision-rerank"},
  };
  return {HybridSearchEngine::from_documents(documents), std::move(cases)};
}

RetrievalEvalReport evaluate_retrieval(const HybridSearchEngine& engine,
                                       const std::vector<RetrievalEvalCase>& cases, std::size_t k) {
  RetrievalEvalReport report;
  report.total = cases.size();
  // The total is set even on this early return, so an empty report still states how many cases
  // were given.
  if (cases.empty() || k == 0) return report;
  float reciprocal_sum = 0.0f;
  for (const RetrievalEvalCase& eval_case : cases) {
    const std::vector<FusedDocument> results = engine.search(eval_case.query, k);
    for (std::size_t p = 0; p < results.size(); ++p) {
      // Only the first occurrence of the expected id counts, since the loop breaks after it.
      if (results[p].id != eval_case.expected_id) continue;
      ++report.hits_at_k;
      if (p == 0) ++report.hits_at_1;
      // For example, a match at position 2 adds 1 / 3.
      reciprocal_sum = reciprocal_sum + 1.0f / (static_cast<float>(p) + 1.0f);
      break;
    }
  }
  // Misses count in the denominator; for example, one first-place hit and one miss give 0.5.
  report.mean_reciprocal_rank = reciprocal_sum / static_cast<float>(report.total);
  return report;
}

}  // namespace qv
