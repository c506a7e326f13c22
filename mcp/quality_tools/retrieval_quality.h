#pragma once
// quorvalent_eval_retrieval_quality and quorvalent_eval_production_suite: how
// well the retrieval engine ranks the built-in clean-room corpus (three
// documents, two questions) at a cut-off k. Both are pure functions of `k`:
// no store, no file, no state, no failure.

#include <cstdint>

#include "base/json.h"

namespace qv {

// The cut-off of a call without a usable `k`.
inline constexpr uint64_t kDefaultRetrievalEvalK = 3;

// Argument `k`: a non-negative JSON integer; anything else means 3. Result
// (keys in byte order): hit_at_1, hit_at_k (32-bit rates, 0 when there are no
// cases), hits_at_1, hits_at_k, k, mean_reciprocal_rank (32-bit), passed
// (total > 0 and both rates at least 1.0), suite "cleanroom_smoke", total.
// The quality gate thresholds play no part in `passed`.
json::Value retrieval_quality_payload(const json::Value& arguments);

// The retrieval quality report of the same arguments wrapped in the
// production-smoke descriptor: checks (one entry holding the report whole),
// contract (thirteen fixed flags), external_corpora_required false, passed
// (the report's), scope "cleanroom_smoke_only", suite "production_smoke".
json::Value eval_production_suite_payload(const json::Value& arguments);

}  // namespace qv
