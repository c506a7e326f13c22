/*
 * Builds context packs: searches the local store for a query, passes the hits through the learning
 * policy, cuts each hit into a verbatim excerpt within a total and a per-hit character budget,
 * logs one telemetry event and returns the excerpts as evidence envelopes with fixed policy and
 * contract flags. context_pack_with_device takes the source of the device identity as a parameter;
 * context_pack_payload passes the mesh device identity. The store lock is taken before the
 * telemetry log is opened and held until the call returns. The raw query is never returned, only
 * its hash.
 */
#include "mcp/context_tools/context_pack.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/logs/telemetry_log.h"
#include "core/records/context_evidence.h"
#include "core/records/telemetry.h"
#include "core/store/durable.h"
#include "core/store/store_lock.h"
#include "mcp/context_tools/search.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/learning_policy.h"
#include "mcp/memory_tools/store_error_text.h"
#include "mesh/device_identity.h"

namespace qv {

namespace {

// Copies the texts in order into a JSON array.
json::Array string_array_value(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

// One included hit, as the envelope loop accepted it.
struct Envelope {
  // Points into the caller's hits vector, which is not changed while envelopes exist.
  const SearchHit* hit = nullptr;
  ContextExcerpt excerpt;
  // UTF-8 characters of the excerpt; this is what the total budget counts.
  uint64_t chars = 0;
  std::optional<std::string> event_time;
};

// A non-finite score becomes null, since JSON has no NaN or infinity; the device id is the same
// for every envelope.
json::Value envelope_value(const Envelope& envelope, const json::Value& device_id) {
  const MemoryRecord& record = envelope.hit->record;
  const float score = envelope.hit->score;
  return json::Object{
      {"content", envelope.excerpt.text},
      {"content_chars", envelope.chars},
      {"event_time", json::optional_text(envelope.event_time)},
      {"id", record.id},
      {"local", true},
      {"privacy_class", as_str(record.privacy_class)},
      {"reasons", string_array_value(envelope.hit->reasons)},
      {"room", record.room},
      {"score", std::isfinite(score) ? json::Value(static_cast<double>(score)) : json::Value(nullptr)},
      {"source_device_id", device_id},
      {"source_hash", json::optional_text(record.source_hash)},
      {"source_uri", json::optional_text(record.source_uri)},
      {"truncated", envelope.excerpt.truncated},
      {"verbatim", true},
      {"wing", record.wing},
  };
}

// A plain function so it can be passed as the LocalDeviceDocument argument of
// context_pack_with_device.
json::Value local_device_identity(const std::filesystem::path& store_dir) {
  return mesh::device_identity_payload(store_dir);
}

// Joins the stored policy settings with what this search's application of the policy reported.
json::Value learning_policy_value(const LearningPolicy& policy, const LearningPolicySearchMeta& meta) {
  return json::Object{
      {"applied", meta.applied},
      {"enabled", policy.enabled},
      {"mode", policy.mode},
      {"reranked", meta.reranked},
      {"shadow_preview_ids", string_array_value(meta.shadow_preview_ids)},
  };
}

}  // namespace

// The per-hit default is the clamped max_chars; after its own clamp it is capped at max_chars, so
// a per-hit request above the total budget never exceeds that budget.
ContextPackBudget context_pack_budget(const json::Value& arguments) {
  ContextPackBudget budget;
  budget.limit = std::clamp(optional_usize(arguments, "limit").value_or(kContextPackDefaultLimit),
                            kContextPackMinLimit, kContextPackMaxLimit);
  budget.max_chars = std::clamp(optional_usize(arguments, "max_chars").value_or(kContextPackDefaultMaxChars),
                                kContextPackMinMaxChars, kContextPackMaxMaxChars);
  const uint64_t per_hit = std::clamp(optional_usize(arguments, "max_chars_per_hit").value_or(budget.max_chars),
                                      kContextPackMinCharsPerHit, kContextPackMaxCharsPerHit);
  budget.max_chars_per_hit = std::min(per_hit, budget.max_chars);
  return budget;
}

// Unparsable or non-object metadata gives none; keys are tried in kContextPackEventTimeKeys order,
// and a string rejected by the bound check falls through to the next key.
std::optional<std::string> context_pack_event_time(std::string_view metadata_json) {
  auto metadata = json::parse(metadata_json);
  if (!metadata.ok() || !metadata->is_object()) return std::nullopt;
  for (std::string_view key : kContextPackEventTimeKeys) {
    const json::Value* value = metadata->find(key);
    if (value == nullptr || !value->is_string()) continue;
    if (auto bounded = bounded_context_pack_event_time(*value->as_string())) return bounded;
  }
  return std::nullopt;
}

// Every listed failure-mode control is reported as true.
json::Value context_pack_answerability_policy() {
  json::Object controls;
  for (std::string_view control : kContextPackFailureModeControls) controls.emplace(std::string(control), true);
  return json::Object{
      {"answer_only_from_evidence", true},
      {"failure_mode_controls", std::move(controls)},
      {"insufficient_evidence_response", "say_you_do_not_know"},
      {"preserve_exact_names_dates_counts_and_contradictions", true},
      {"unresolved_ambiguity_or_conflict_response", "say_you_do_not_know"},
  };
}

Result<json::Value, std::string> context_pack_with_device(const std::filesystem::path& store_dir,
                                                          const json::Value& arguments,
                                                          LocalDeviceDocument local_device) {
  // Taken before argument checks, so latency covers the whole call up to the telemetry write.
  const uint64_t started_ns = monotonic_ns();
  const u128 at_unix_ms = unix_ms_now();

  const json::Value* query = arguments.find("query");
  // Only the type is checked; an empty query string is accepted here.
  if (query == nullptr || !query->is_string()) return err(std::string("quorvalent_context_pack requires query"));
  const ContextPackBudget budget = context_pack_budget(arguments);
  auto read_ceiling = privacy_ceiling_argument(arguments);
  if (!read_ceiling) return err(std::move(read_ceiling).error());
  const std::optional<PrivacyClass> ceiling = *read_ceiling;
  // Only the presence of tenant_id is reported; its value is not used here.
  const bool tenant_scope_present = optional_string(arguments, "tenant_id").has_value();

  SearchRequest request;
  request.query = *query->as_string();
  request.scope = operation_scope(arguments);
  request.privacy_ceiling = ceiling;
  request.limit = budget.limit;

  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  // The log is the one file this call appends to: hold the store from its
  // read to its write, and read it before anything else is written so that a
  // broken log fails the call first. The log kept by the process is used, as
  // a search does, so that the event is written in place at the file's end.
  auto lock = lock_store(store_dir);
  if (!lock) return err(std::move(lock).error().text);
  auto telemetry = open_telemetry_log(store_dir);
  if (!telemetry) return err(std::move(telemetry).error());

  std::vector<SearchHit> hits = store->search(request);
  const LearningPolicySearchMeta meta = apply_learning_policy_to_hits(*policy, hits);

  // Called after the search; the envelopes get a null device id when the document has no "id"
  // member.
  json::Value device = local_device(store_dir);
  json::Value device_id = nullptr;
  if (const json::Value* id = device.find("id")) device_id = *id;

  std::vector<Envelope> envelopes;
  // Example: max_chars 1000 and per-hit 400 cap the first two excerpts at 400 and the third at
  // min(400, 200) = 200; the loop stops once nothing remains.
  uint64_t used = 0;
  for (const SearchHit& hit : hits) {
    const uint64_t remaining = budget.max_chars - used;
    if (remaining == 0) break;
    Envelope envelope;
    envelope.hit = &hit;
    envelope.excerpt = verbatim_context_excerpt(hit.record.content, std::min(budget.max_chars_per_hit, remaining));
    // An empty excerpt is skipped without using budget or an evidence slot.
    if (envelope.excerpt.text.empty()) continue;
    envelope.chars = utf8_char_count(envelope.excerpt.text);
    envelope.event_time = context_pack_event_time(hit.record.metadata_json);
    used += envelope.chars;
    envelopes.push_back(std::move(envelope));
  }
  // Measured before the telemetry append, so the write time is not included.
  const uint64_t latency_ms = (monotonic_ns() - started_ns) / 1'000'000;

  TelemetryEvent event =
      search_call_event("context_pack", at_unix_ms, latency_ms, arguments, ceiling, request.query);
  // The event records the clamped limit and the number of envelopes actually included, not the
  // number of hits.
  event.limit = budget.limit;
  event.result_count = envelopes.size();
  for (const Envelope& envelope : envelopes) {
    event.result_record_ids.push_back(envelope.hit->record.id);
    // Hashes the excerpt that was returned, not the record's full content.
    event.result_record_hashes.push_back(telemetry_hash(envelope.excerpt.text));
    // A score the envelope shows as null has no entry here.
    if (std::isfinite(envelope.hit->score)) event.result_scores.push_back(envelope.hit->score);
    // Ids, hashes and reasons hold one entry per envelope in the same order; scores may be
    // shorter.
    event.result_reasons.push_back(envelope.hit->reasons);
  }
  // When the append fails the call returns only the error, after the search has already run.
  auto stored = append_telemetry_event(store_dir, *telemetry, std::move(event));
  if (!stored) return err(std::move(stored).error());

  json::Array evidence;
  evidence.reserve(envelopes.size());
  for (const Envelope& envelope : envelopes) evidence.push_back(envelope_value(envelope, device_id));
  // telemetry_event_id lets a caller match this pack to the event just appended.
  return json::Value(json::Object{
      {"answerability_policy", context_pack_answerability_policy()},
      {"budget",
       json::Object{
           {"bounded", true},
           {"full_history_replay_required", false},
           {"hit_limit", budget.limit},
           {"max_chars_per_hit", budget.max_chars_per_hit},
           {"requested_max_chars", budget.max_chars},
           {"summarization_used", false},
           {"used_chars", used},
       }},
      {"evidence", std::move(evidence)},
      {"evidence_count", envelopes.size()},
      {"learning_policy", learning_policy_value(*policy, meta)},
      {"local_device", std::move(device)},
      {"mode", kContextPackMode},
      {"privacy_contract",
       json::Object{
           {"cloud_plaintext_storage", false},
           {"local_first", true},
           {"raw_query_returned", false},
           {"remote_results_imported_by_default", false},
           {"retrieval_uses_llm", false},
       }},
      {"product_surface_contract",
       json::Object{
           {"learning_policy_metadata_returned", true},
           {"local_first_no_llm_retrieval", true},
           {"privacy", "contract_flags_only_no_raw_questions_answers_or_evidence"},
           {"privacy_ceiling_filter_present", ceiling.has_value()},
           {"schema", kContextPackSurfaceSchema},
           {"telemetry_audit_event_emitted", true},
           {"tenant_scope_policy_present", tenant_scope_present},
       }},
      {"query",
       json::Object{
           {"hash", telemetry_hash(request.query)},
           {"present", true},
           {"raw_query_returned", false},
       }},
      {"result_contract",
       json::Object{
           {"copies_remote_memory_into_local_store", false},
           {"preserves_event_time_from_record_metadata", true},
           {"preserves_source_device_id", true},
           {"ranked_evidence_envelopes", true},
           {"raw_memory_history_replayed", false},
           {"raw_metadata_json_returned", false},
           {"verbatim_evidence", true},
       }},
      {"telemetry_event_id", stored->id},
  });
}

// Uses the mesh device identity of the store directory.
Result<json::Value, std::string> context_pack_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments) {
  return context_pack_with_device(store_dir, arguments, local_device_identity);
}

}  // namespace qv
