#pragma once
// quorvalent_model_vendor_context_adapter: checks that a context pack is
// exactly what quorvalent_context_pack returned (contracts, bounds and device
// stamps intact) and renders it for one answer-model client: a fixed system
// policy followed by the product's agent-memory prompt, and a user message
// with the task and the ranked verbatim evidence envelopes. It also returns
// hashes of the pack, the prompt and the pack's answerability policy.
//
// A pure function of its arguments and the clock: no store, no file, no
// model, no telemetry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qv {

inline constexpr std::string_view kVendorProfiles[] = {"openai_chat", "anthropic_messages", "generic_chat"};
inline constexpr std::string_view kDefaultVendorTask = "Answer from local memory evidence.";
inline constexpr uint64_t kVendorLatencyBudgetMinMs = 1;
inline constexpr uint64_t kVendorLatencyBudgetMaxMs = 60000;
// Bound of the trimmed agent-memory prompt, in characters.
inline constexpr std::size_t kAgentMemoryPromptMaxChars = 20000;
// Bound of an envelope's source hash, in characters (the empty text allowed).
inline constexpr std::size_t kSourceHashMaxChars = 512;

// One evidence element of a pack after its checks.
struct AcceptedContextEnvelope {
  std::string id;
  std::string content;
  uint64_t chars = 0;
  std::string source_device_id;
  std::string source_hash;                // empty for a null or absent one
  std::optional<std::string> event_time;  // trimmed
  bool truncated = false;
};

// What the checks accept from the arguments.
struct ValidatedVendorContext {
  std::string vendor_profile;
  uint64_t latency_budget_ms = kVendorLatencyBudgetMinMs;  // clamped
  std::string task;
  std::string agent_memory_prompt;  // trimmed
  std::vector<AcceptedContextEnvelope> envelopes;
};

// Runs the adapter's ordered checks over `arguments` (keys `context_pack`,
// `vendor_profile`, `latency_budget_ms`, `task`, `agent_memory_prompt`) and
// returns what they accept, or the text of the first check that fails, such
// as "context_pack privacy_contract.local_first must be true" or
// "context_pack.evidence[1].id must be unique". Never reads the clock.
Result<ValidatedVendorContext, std::string> validate_vendor_context(const json::Value& arguments);

// The checks of validate_vendor_context that read the pack (its contracts,
// then its evidence), in their order and with their texts: what that call
// gives for arguments whose profile, budget, task and prompt pass.
Result<std::vector<AcceptedContextEnvelope>, std::string> accept_context_pack(const json::Value& pack);

// The system text: the fixed policy, then "\n\nQuorvalent product
// agent-memory policy:\n" and the prompt.
std::string vendor_system_text(std::string_view agent_memory_prompt);

// The user text: "Task:\n", the task, "\n\nRanked verbatim evidence
// envelopes:\n" and one line per envelope (or the insufficient-evidence
// sentence when there is none).
std::string vendor_user_text(std::string_view task, const std::vector<AcceptedContextEnvelope>& envelopes);

// The adapter document (13 keys) for `arguments`, or the first check's text.
Result<json::Value, std::string> model_vendor_context_adapter_payload(const json::Value& arguments);

}  // namespace qv
