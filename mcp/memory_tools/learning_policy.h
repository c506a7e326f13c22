#pragma once
// The learning policy: one small switchboard in `learning_policy.json` (in
// the governance directory, which is the store directory) that says whether
// search hits may be re-ordered by what the store has learned from feedback
// on its drawers. This file holds the policy record, its file, its document,
// its two tools and the re-ranking of search hits that the search tools run.
//
// Nothing is cached: every caller loads the file again. Until the control
// tool first succeeds there is no file and every reader sees the default.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/records/contracts.h"

namespace qv {

inline constexpr std::string_view kLearningPolicyFileName = "learning_policy.json";

// The five modes the control tool accepts, in the document's order. Only
// "shadow" and "rank" act on search hits.
inline constexpr std::string_view kLearningPolicyModes[] = {"local_deterministic", "manual_review", "paused",
                                                            "shadow", "rank"};

// The reason appended to every hit that "rank" re-ordered.
inline constexpr std::string_view kLearningPolicyRankReason = "policy:learning_lifecycle_rank";

// Field order is the key order of the file; do not reorder. A default value
// is the default policy. `mode` is not checked on loading: an unknown text
// acts like "local_deterministic".
struct LearningPolicy {
  bool enabled = true;
  std::string mode = "local_deterministic";
  bool automatic_proposals = false;  // stored and reported; nothing acts on it

  bool operator==(const LearningPolicy&) const = default;
};

// What apply_learning_policy_to_hits did to one hit list.
struct LearningPolicySearchMeta {
  bool applied = false;   // "rank" or "shadow" acted (enabled, hits present)
  bool reranked = false;  // the hits were re-ordered ("rank" only)
  // "shadow" only: the record ids of all hits in the order "rank" would give.
  std::vector<std::string> shadow_preview_ids;

  bool operator==(const LearningPolicySearchMeta&) const = default;
};

// The file text: a pretty object with `enabled`, `mode`, `automatic_proposals`
// in that order, two-space indent, no final line feed. Cannot fail.
std::string learning_policy_text(const LearningPolicy& policy);

// Reads a whole file text (white space may surround the object). All three
// keys are required, unknown keys are skipped, a repeated key fails; errors
// are the JSON reader's message with its line and column.
Result<LearningPolicy, std::string> learning_policy_from_text(std::string_view text);

// The policy stored in `governance_dir`. A missing file gives the default
// policy and creates nothing; any other failure to read it (a symbolic link
// whose target is missing included) gives the OS error text, a bad file the
// reader's text.
Result<LearningPolicy, std::string> load_learning_policy(const std::filesystem::path& governance_dir);

// The policy document: accepted_feedback_events, automatic_proposals,
// enabled, mode, supported_modes, writes_require_explicit_tool_call (true).
json::Value learning_policy_payload(const LearningPolicy& policy);

// quorvalent_learning_policy_status: the document of the stored policy (or
// the default). Reads no argument and writes nothing.
Result<json::Value, std::string> learning_policy_status_payload(const std::filesystem::path& store_dir);

// quorvalent_learning_policy_control: loads the policy, applies `action`
// ("resume", "pause", "status"), then `enabled`, `automatic_proposals` and
// `mode` (each only when of its JSON type), stores the file and returns the
// document of what it stored. Errors, checked in this order and leaving the
// file as it was: the load error; "unknown learning policy action: <text>";
// "unsupported learning policy mode: <text>"; the OS error of the write.
Result<json::Value, std::string> learning_policy_control_payload(const std::filesystem::path& store_dir,
                                                                 const json::Value& arguments);

// The score that decides a hit's place under the policy (never reported):
// the hit's score plus an adjustment from its record's confidence, feedback
// counters and lifecycle state, clamped to [-0.6, 0.6]; 32-bit arithmetic in
// a fixed order. NaN when the hit's score is NaN.
float learning_adjusted_score(const SearchHit& hit);

// Re-ranks `hits` (as the store's search returned them) in place under
// `policy`. Enabled "rank": stable sort by adjusted score descending, then
// record id ascending by bytes, NaN scores last; every hit gets the reason
// kLearningPolicyRankReason appended. Enabled "shadow": hits untouched, the
// ids in that order previewed. Anything else, or no hits: nothing happens.
// Scores are never changed. Cannot fail.
LearningPolicySearchMeta apply_learning_policy_to_hits(const LearningPolicy& policy, std::vector<SearchHit>& hits);

}  // namespace qv
