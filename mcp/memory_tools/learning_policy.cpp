/*
 * Stores the learning policy as a three-key JSON file and turns feedback counters into a
 * re-ranking of search hits. read_policy and learning_policy_text map the record to and from the
 * file; load_learning_policy falls back to the default when the file is missing, and the control
 * tool reads, edits and rewrites it under the store lock. learning_adjusted_score derives a
 * per-hit score that ranks_before orders by, and apply_learning_policy_to_hits uses that order
 * either to sort the hits or only to preview it.
 */
#include "mcp/memory_tools/learning_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/store/store_lock.h"
#include "mcp/frame/scope_arguments.h"

namespace qv {

namespace {

// Positions in this table are the case numbers in read_policy; changing one without the other
// reads a field into the wrong member.
constexpr json::FieldSpec kPolicyFields[] = {
    {"enabled", json::FieldRule::Required},
    {"mode", json::FieldRule::Required},
    {"automatic_proposals", json::FieldRule::Required},
};
constexpr json::RecordShape kPolicyShape{"LearningPolicy", kPolicyFields};

template <typename R>
Status<json::Error> read_policy(R& r, LearningPolicy& out) {
  // The lambda receives the field's position in kPolicyFields; position 2 falls to the default
  // case.
  return r.read_record(kPolicyShape, [&](R& f, std::size_t field) -> Status<json::Error> {
    switch (field) {
      case 0: return f.read_bool(out.enabled);
      case 1: return f.read_string(out.mode);
      default: return f.read_bool(out.automatic_proposals);
    }
  });
}

// Exact byte comparison: "Rank" or " rank" is not supported.
bool is_supported_mode(std::string_view mode) {
  return std::find(std::begin(kLearningPolicyModes), std::end(kLearningPolicyModes), mode) !=
         std::end(kLearningPolicyModes);
}

// Caps at the largest value instead of wrapping: max - 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A count as the 32-bit float nearest to its 64-bit float value.
float count_as_float(uint64_t count) { return static_cast<float>(static_cast<double>(count)); }

// Values outside the four named states reach the final return and get no bonus.
float lifecycle_bonus(MemoryLifecycleState state) {
  switch (state) {
    case MemoryLifecycleState::Active: return 0.08f;
    case MemoryLifecycleState::Stale: return -0.12f;
    case MemoryLifecycleState::Contradicted: return -0.30f;
    case MemoryLifecycleState::Archived: return -0.45f;
  }
  return 0.0f;
}

// Adjusted score descending, then id ascending by bytes. A NaN adjusted score
// compares equal to nothing, so it is placed after every number (and NaNs
// among themselves by id) to keep the order total.
bool ranks_before(const SearchHit& a, const SearchHit& b) {
  const float x = learning_adjusted_score(a);
  const float y = learning_adjusted_score(b);
  const bool x_nan = std::isnan(x);
  const bool y_nan = std::isnan(y);
  // Exactly one NaN: `a` goes first only when `b` is the NaN.
  if (x_nan != y_nan) return y_nan;
  if (!x_nan) {
    if (x > y) return true;
    if (x < y) return false;
  }
  // Equal scores, or two NaNs, fall through to the byte order of ids.
  return a.record.id < b.record.id;
}

}  // namespace

std::string learning_policy_text(const LearningPolicy& policy) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("enabled").write_bool(policy.enabled);
  w.key("mode").write_string(policy.mode);
  w.key("automatic_proposals").write_bool(policy.automatic_proposals);
  w.end_object();
  return w.take();
}

Result<LearningPolicy, std::string> learning_policy_from_text(std::string_view text) {
  json::Reader reader(text);
  LearningPolicy policy;
  Status<json::Error> st = read_policy(reader, policy);
  // finish runs only after a successful read, so the first error is the one reported.
  if (st) st = reader.finish();
  if (!st) return err(st.error().to_string());
  return policy;
}

Result<LearningPolicy, std::string> load_learning_policy(const std::filesystem::path& governance_dir) {
  const std::filesystem::path path = governance_dir / kLearningPolicyFileName;
  if (is_absent(path)) return LearningPolicy{};
  auto text = read_file(path);
  if (!text) return err(std::move(text.error().text));
  return learning_policy_from_text(*text);
}

json::Value learning_policy_payload(const LearningPolicy& policy) {
  json::Array feedback_events;
  // Both lists come from the constant tables, so they are the same for every policy.
  for (std::string_view name : kMemoryFeedbackEventNames) feedback_events.emplace_back(name);
  json::Array modes;
  for (std::string_view mode : kLearningPolicyModes) modes.emplace_back(mode);
  return json::Object{
      {"accepted_feedback_events", std::move(feedback_events)},
      {"automatic_proposals", policy.automatic_proposals},
      {"enabled", policy.enabled},
      {"mode", policy.mode},
      {"supported_modes", std::move(modes)},
      {"writes_require_explicit_tool_call", true},
  };
}

Result<json::Value, std::string> learning_policy_status_payload(const std::filesystem::path& store_dir) {
  auto policy = load_learning_policy(governance_root(store_dir));
  if (!policy) return err(std::move(policy).error());
  return learning_policy_payload(*policy);
}

Result<json::Value, std::string> learning_policy_control_payload(const std::filesystem::path& store_dir,
                                                                 const json::Value& arguments) {
  const std::filesystem::path governance_dir = governance_root(store_dir);
  // A call refused for its action or mode takes no lock and creates nothing;
  // the policy is still read first, so a broken file is reported first.
  const json::Value* action = arguments.find("action");
  const json::Value* mode = arguments.find("mode");
  // A non-string action counts as known and is then ignored, as is an absent one.
  const bool known_action = action == nullptr || !action->is_string() || *action->as_string() == "resume" ||
                            *action->as_string() == "pause" || *action->as_string() == "status";
  const bool known_mode = mode == nullptr || !mode->is_string() || is_supported_mode(*mode->as_string());
  if (!known_action || !known_mode) {
    // Read without the lock: it only decides which error comes first.
    auto loaded = load_learning_policy(governance_dir);
    if (!loaded) return err(std::move(loaded).error());
    if (!known_action) return err("unknown learning policy action: " + *action->as_string());
    return err("unsupported learning policy mode: " + *mode->as_string());
  }
  // Locked from the read of the policy to its rewrite.
  auto lock = lock_store(store_dir);
  if (!lock) return err(std::move(lock.error().text));
  auto loaded = load_learning_policy(governance_dir);
  if (!loaded) return err(std::move(loaded).error());
  LearningPolicy policy = std::move(*loaded);

  // "status" changes nothing here, yet the file is still written below, creating the directory if
  // needed.
  if (action != nullptr && action->is_string()) {
    const std::string& text = *action->as_string();
    if (text == "resume") {
      policy.enabled = true;
      policy.mode = "local_deterministic";
    } else if (text == "pause") {
      policy.enabled = false;
      policy.mode = "paused";
    }
  }
  // Explicit flags and mode win over what the action set.
  if (const json::Value* enabled = arguments.find("enabled"); enabled != nullptr && enabled->is_bool()) {
    policy.enabled = *enabled->as_bool();
  }
  if (const json::Value* automatic = arguments.find("automatic_proposals");
      automatic != nullptr && automatic->is_bool()) {
    policy.automatic_proposals = *automatic->as_bool();
  }
  // For example, action pause with mode rank stores enabled false and mode rank.
  if (mode != nullptr && mode->is_string()) policy.mode = *mode->as_string();

  // The directory is created only after the arguments have passed and the policy has loaded.
  if (auto made = create_private_directories(governance_dir); !made) return err(std::move(made.error().text));
  if (auto written = write_file_atomic(governance_dir / kLearningPolicyFileName, learning_policy_text(policy));
      !written) {
    return err(std::move(written.error().text));
  }
  return learning_policy_payload(policy);
}

float learning_adjusted_score(const SearchHit& hit) {
  const LifecycleMetadata& life = hit.record.lifecycle;
  // Corrections count as positive feedback alongside helped; contradictions count as negative
  // alongside harmful.
  const float positive = count_as_float(saturating_add(life.helped_count, life.corrected_count));
  const float negative = count_as_float(saturating_add(life.harmful_count, life.contradicted_count));
  // Example: confidence 80, helped 2, no negatives, Active: (80 - 50) / 250 = 0.12, plus 0.04 * 2
  // = 0.08, plus bonus 0.08 gives 0.28, so a hit scored 0.5 ranks as about 0.78.
  float adjustment =
      (static_cast<float>(life.confidence_percent) - 50.0f) / 250.0f + (0.04f * positive - 0.06f * negative);
  adjustment += lifecycle_bonus(life.state);
  // Example of the clamp: confidence 0, contradicted 5, Archived: -0.2 - 0.3 - 0.45 = -0.95, held
  // at -0.6.
  if (adjustment < -0.6f) adjustment = -0.6f;
  if (adjustment > 0.6f) adjustment = 0.6f;
  return hit.score + adjustment;
}

LearningPolicySearchMeta apply_learning_policy_to_hits(const LearningPolicy& policy, std::vector<SearchHit>& hits) {
  LearningPolicySearchMeta meta;
  // Returns the all-default meta: applied false, no reorder, no preview.
  if (hits.empty() || !policy.enabled) return meta;
  // Only "rank" and "shadow" are handled; every other mode leaves applied false.
  if (policy.mode == "rank") {
    // ranks_before decides ties by id, so stability matters only for hits with equal ids.
    std::stable_sort(hits.begin(), hits.end(), ranks_before);
    // Every hit gets the reason, including any that kept its place.
    for (SearchHit& hit : hits) hit.reasons.emplace_back(kLearningPolicyRankReason);
    meta.applied = true;
    meta.reranked = true;
  } else if (policy.mode == "shadow") {
    // The preview needs only the order, so sort pointers instead of copies.
    std::vector<const SearchHit*> order;
    order.reserve(hits.size());
    // The pointers stay valid because `hits` is not changed in this branch.
    for (const SearchHit& hit : hits) order.push_back(&hit);
    std::stable_sort(order.begin(), order.end(),
                     [](const SearchHit* a, const SearchHit* b) { return ranks_before(*a, *b); });
    meta.shadow_preview_ids.reserve(order.size());
    for (const SearchHit* hit : order) meta.shadow_preview_ids.push_back(hit->record.id);
    meta.applied = true;
  }
  return meta;
}

}  // namespace qv
