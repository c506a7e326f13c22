/*
 * Runs the answer finalizer tool: checks the arguments in a fixed order, has the vendor adapter
 * accept the context pack, turns the pack's evidence array into MemoryAnswerEvidence items and
 * hands question, answer and evidence to finalize_memory_answer. The result reports the action,
 * the finalized answer and the counts and flags of the finalization, with fixed contract flags and
 * the measured latency against the clamped budget. The first failure returns its text and no
 * result is built.
 */
#include "mcp/context_tools/answer_finalize.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/graph/answer_finalizer.h"
#include "mcp/context_tools/vendor_adapter.h"
#include "mcp/frame.h"

namespace qv {

namespace {

// Bounds of the caller's budget: 0 becomes 1 and 90000 becomes 60000.
constexpr uint64_t kFinalizerBudgetMinMs = 1;
constexpr uint64_t kFinalizerBudgetMaxMs = 60000;

// One text for every shape fault of the evidence, whichever element or field failed.
const std::string kEvidenceRejected = "answer finalizer rejected context_pack evidence";

// Each element needs string content and boolean verbatim and truncated; event_time may be absent
// or null, which leaves it unset, but any other non-string rejects. Other fields are ignored, and
// an empty array gives an empty vector rather than an error.
Result<std::vector<MemoryAnswerEvidence>, std::string> finalizer_evidence(const json::Value& pack) {
  const json::Value* evidence = pack.find("evidence");
  if (evidence == nullptr || !evidence->is_array()) return err(kEvidenceRejected);
  std::vector<MemoryAnswerEvidence> items;
  items.reserve(evidence->as_array()->size());
  for (const json::Value& element : *evidence->as_array()) {
    MemoryAnswerEvidence item;
    const json::Value* content = element.find("content");
    if (content == nullptr || !content->is_string()) return err(kEvidenceRejected);
    item.content = *content->as_string();
    if (const json::Value* event_time = element.find("event_time"); event_time != nullptr && !event_time->is_null()) {
      if (!event_time->is_string()) return err(kEvidenceRejected);
      item.event_time = *event_time->as_string();
    }
    const json::Value* verbatim = element.find("verbatim");
    const json::Value* truncated = element.find("truncated");
    if (verbatim == nullptr || !verbatim->is_bool() || truncated == nullptr || !truncated->is_bool()) {
      return err(kEvidenceRejected);
    }
    item.verbatim = *verbatim->as_bool();
    item.truncated = *truncated->as_bool();
    items.push_back(std::move(item));
  }
  return items;
}

// The missing-or-not-string text of required_string passes through unchanged; the bound check runs
// only on a string.
Result<std::string_view, std::string> bounded_argument(const json::Value& arguments, std::string_view key) {
  auto text = required_string(arguments, key);
  if (!text) return err(std::move(text).error());
  return bounded_memory_answer_finalizer_text(*text, key);
}

}  // namespace

Result<std::string_view, std::string> bounded_memory_answer_finalizer_text(std::string_view text,
                                                                          std::string_view field) {
  // Blankness and length are judged on the untrimmed text, length counted in UTF-8 characters, so
  // 20,001 characters fail even when most are spaces.
  if (is_blank(text) || utf8_char_count(text) > kAnswerFinalizerTextMaxChars ||
      text.find('\0') != std::string_view::npos) {
    return err(std::string(field) + " must be bounded text");
  }
  return text;
}

Result<json::Value, std::string> memory_answer_finalize_payload(const json::Value& arguments) {
  // Taken before any check, so the reported latency includes argument checking and the adapter.
  const uint64_t started_ns = monotonic_ns();
  const json::Value* pack = arguments.find("context_pack");
  // Only presence is checked here; the adapter and finalizer_evidence check its shape.
  if (pack == nullptr) return err(std::string("quorvalent_memory_answer_finalize requires context_pack"));
  auto question = bounded_argument(arguments, "question");
  if (!question) return err(std::move(question).error());
  auto answer = bounded_argument(arguments, "generated_answer");
  if (!answer) return err(std::move(answer).error());
  auto budget = required_usize(arguments, "latency_budget_ms");
  if (!budget) return err(std::move(budget).error());
  // The clamped value, not the caller's, is both reported and compared with the latency.
  const uint64_t latency_budget_ms = std::clamp(*budget, kFinalizerBudgetMinMs, kFinalizerBudgetMaxMs);

  // The adapter judges the pack under fixed arguments (the generic_chat
  // profile, a 60000 ms budget, a fixed task and prompt, never the caller's
  // budget), which always pass: only its checks of the pack can fail, and
  // they run on the caller's pack itself rather than on a copy of it. Only
  // the verdict counts; the rendering would be discarded.
  if (auto accepted = accept_context_pack(*pack); !accepted) {
    return err("answer finalizer rejected context_pack: " + accepted.error());
  }
  // Runs after the adapter accepted the pack, so a pack the adapter rejects reports the adapter's
  // text, not the evidence text.
  auto evidence = finalizer_evidence(*pack);
  if (!evidence) return err(std::move(evidence).error());

  const MemoryAnswerFinalization result = finalize_memory_answer(*question, *answer, *evidence);
  // Integer division truncates: 1.9 ms elapsed reports 1.
  const uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  // Null when the finalization resolved no question turn role.
  const json::Value role = result.required_question_turn_role
                               ? json::Value(as_str(*result.required_question_turn_role))
                               : json::Value(nullptr);
  // latency_budget_met compares against the clamped budget: a requested 0 becomes 1, so a call
  // taking under 1 ms counts as met.
  return json::Value(json::Object{
      {"action", as_str(result.action)},
      {"finalization_contract",
       json::Object{
           {"all_candidates_role_grounded_required", true},
           {"candidate_count", result.candidate_count},
           {"canonical_mixed_shape_detected", result.canonical_mixed_shape_detected},
           {"conflict_or_removal_cue_fails_closed", true},
           {"context_pack_product_contract_verified", true},
           {"current_cumulative_list_question", result.current_cumulative_list_question},
           {"distinct_event_time_count", result.distinct_event_time_count},
           {"evidence_envelope_count", result.evidence_envelope_count},
           {"explicit_addition_cue_required", true},
           {"grounded_cumulative_prefix", result.grounded_cumulative_prefix},
           {"multiple_distinct_event_times_required", true},
           {"multiple_untruncated_verbatim_envelopes_required", true},
           {"only_canonical_mixed_abstention_shape_mutated", true},
           {"required_question_turn_role", role},
           {"resolved_question_turn_role_required_for_prefix_retention", true},
           {"retrieval_changed", false},
           {"terminal_abstention_enforced", result.terminal_abstention_enforced},
       }},
      {"finalized_answer", result.finalized_answer},
      {"latency_budget_met", latency_budget_ms >= latency_ms},
      {"latency_budget_ms", latency_budget_ms},
      {"latency_ms", latency_ms},
      {"mode", "deterministic_memory_answer_finalizer"},
      {"privacy_contract",
       json::Object{
           {"evidence_returned", false},
           {"finalized_answer_returned", true},
           {"generated_answer_returned", false},
           {"local_first", true},
           {"model_call_performed", false},
           {"network_io_performed", false},
           {"question_returned", false},
           {"retrieval_uses_llm", false},
           {"writes_local_state", false},
       }},
      {"schema", "quorvalent_memory_answer_finalizer_v1"},
      {"surface", "memory_answer_finalizer"},
  });
}

}  // namespace qv
