/*
 * Scores the retrieval engine on the built-in clean-room cases at a cut-off k and reports hit
 * rates and mean reciprocal rank. eval_production_suite_payload runs that same report and wraps
 * its `passed` verdict in a fixed production-smoke descriptor.
 */
#include "mcp/quality_tools/retrieval_quality.h"

#include <utility>

#include "core/retrieval/evals.h"
#include "mcp/frame.h"

namespace qv {

namespace {

// hits ÷ total in 32-bit arithmetic; no cases gives 0.
float rate(uint64_t hits, uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(hits) / static_cast<float>(total);
}

}  // namespace

json::Value retrieval_quality_payload(const json::Value& arguments) {
  const uint64_t k = optional_usize(arguments, "k").value_or(kDefaultRetrievalEvalK);
  // The engine and cases are fetched on every call, and nothing is kept between calls.
  auto [engine, cases] = cleanroom_smoke_engine();
  const RetrievalEvalReport report = evaluate_retrieval(engine, cases, k);
  const float hit_at_1 = rate(report.hits_at_1, report.total);
  const float hit_at_k = rate(report.hits_at_k, report.total);
  // Both rates must reach 1.0: with 2 cases and hits_at_1 of 1, hit_at_1 is 0.5 and the suite
  // fails even if hits_at_k is 2. A run with no cases never passes.
  const bool passed = report.total > 0 && hit_at_1 >= 1.0f && hit_at_k >= 1.0f;
  return json::Object{
      {"hit_at_1", static_cast<double>(hit_at_1)},
      {"hit_at_k", static_cast<double>(hit_at_k)},
      {"hits_at_1", report.hits_at_1},
      {"hits_at_k", report.hits_at_k},
      {"k", k},
      {"mean_reciprocal_rank", static_cast<double>(report.mean_reciprocal_rank)},
      {"passed", passed},
      {"suite", "cleanroom_smoke"},
      {"total", report.total},
  };
}

json::Value eval_production_suite_payload(const json::Value& arguments) {
  json::Value report = retrieval_quality_payload(arguments);
  const json::Value* flag = report.find("passed");
  // A missing or non-boolean `passed` counts as failing.
  const bool passed = flag != nullptr && flag->as_bool().value_or(false);
  json::Object contract{
      {"cleanroom_smoke_only", true},
      {"external_corpora_required", false},
      {"general_availability_coverage", false},
      {"long_benchmark_gate_substitute", false},
      {"metadata_only", false},
      {"private_scorecard_coverage", false},
      {"raw_answers_returned", false},
      {"raw_benchmark_prompts_returned", false},
      {"raw_transcripts_returned", false},
      {"retrieval_ranking_changed", false},
      {"returns_memory_content", false},
      {"returns_retrieved_evidence_text", false},
      {"writes_local_state", false},
  };
  // The single check embeds the whole report, which is moved in only after its flag has been read
  // above.
  json::Array checks;
  checks.push_back(json::Object{
      {"name", "retrieval_cleanroom_smoke"},
      {"passed", passed},
      {"report", std::move(report)},
  });
  return json::Object{
      {"checks", std::move(checks)},
      {"contract", std::move(contract)},
      {"external_corpora_required", false},
      {"passed", passed},
      {"scope", "cleanroom_smoke_only"},
      {"suite", "production_smoke"},
  };
}

}  // namespace qv
