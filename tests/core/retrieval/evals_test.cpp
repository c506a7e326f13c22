/*
 * Checks evaluate_retrieval on the cleanroom smoke engine and its two cases. Each report lists, in
 * order, the case count, first-place hits, hits within the top k and the mean reciprocal rank.
 */
#include "core/retrieval/evals.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RetrievalEval, SmokeEngineFindsBothDecisionsFirst) {
  const auto [engine, cases] = cleanroom_smoke_engine();
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0].query, "why was graphql rejected for sync");
  EXPECT_EQ(cases[1].expected_id, "decision-rerank");
  EXPECT_EQ(evaluate_retrieval(engine, cases, 3), (RetrievalEvalReport{2, 2, 2, 1.0f}));
  EXPECT_EQ(evaluate_retrieval(engine, cases, 1), (RetrievalEvalReport{2, 2, 2, 1.0f}));
}

// With no cases the mean is 0, not a division by zero; k = 0 counts the cases but no hits.
TEST(RetrievalEval, NoCasesOrZeroK) {
  const auto [engine, cases] = cleanroom_smoke_engine();
  EXPECT_EQ(evaluate_retrieval(engine, {}, 3), (RetrievalEvalReport{0, 0, 0, 0.0f}));
  EXPECT_EQ(evaluate_retrieval(engine, cases, 0), (RetrievalEvalReport{2, 0, 0, 0.0f}));
}

// The expected ids are the engine's own first and second results, so the reciprocal ranks 1 and
// 1/2 average to 0.75; at k = 1 this becomes (1 + 0) / 2 = 0.5.
TEST(RetrievalEval, SecondPlaceCountsHalf) {
  const auto [engine, cases] = cleanroom_smoke_engine();
  const auto results = engine.search("sync", 3);
  ASSERT_GE(results.size(), 2u);
  const std::vector<RetrievalEvalCase> ranked = {{"sync", results[0].id}, {"sync", results[1].id}};
  EXPECT_EQ(evaluate_retrieval(engine, ranked, 3), (RetrievalEvalReport{2, 1, 2, 0.75f}));
  // With k = 1 only first places count.
  EXPECT_EQ(evaluate_retrieval(engine, ranked, 1), (RetrievalEvalReport{2, 1, 1, 0.5f}));
}

// A case-changed id and an unknown id both miss, so ids are compared byte for byte.
TEST(RetrievalEval, ExpectedIdMustMatchExactly) {
  const auto [engine, cases] = cleanroom_smoke_engine();
  const std::vector<RetrievalEvalCase> upper = {{"why was graphql rejected for sync", "Decision-Sync"},
                                                {"graphql", "missing"}};
  EXPECT_EQ(evaluate_retrieval(engine, upper, 3), (RetrievalEvalReport{2, 0, 0, 0.0f}));
}

}  // namespace
}  // namespace qv
