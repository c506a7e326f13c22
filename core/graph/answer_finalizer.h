#pragma once
// Deterministic check of a generated answer against the evidence it was given.
// It acts on one answer shape only: a list of items followed by the abstention
// sentence "I do not know based on the provided evidence." It keeps the list
// when the evidence proves it is the current cumulative list the question asks
// for, and otherwise fails closed to the abstention sentence alone. The kept
// answer is always a trimmed prefix of the given one; every other answer is
// returned unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One evidence item of a context pack.
struct MemoryAnswerEvidence {
  std::string content;  // may hold a transcript with [user] / [assistant] header lines
  std::optional<std::string> event_time;
  bool verbatim = false;
  bool truncated = false;
};

enum class MemoryAnswerAction : uint8_t { Unchanged, GroundedCumulativePrefix, MixedFailClosed };
enum class MemoryAnswerTurnRole : uint8_t { User, Assistant };

// "unchanged", "grounded_cumulative_prefix", "mixed_fail_closed".
std::string_view as_str(MemoryAnswerAction action);
// "user", "assistant".
std::string_view as_str(MemoryAnswerTurnRole role);

struct MemoryAnswerFinalization {
  std::string finalized_answer;
  uint64_t candidate_count = 0;          // list items accepted from the answer
  uint64_t evidence_envelope_count = 0;  // evidence items given
  uint64_t distinct_event_time_count = 0;
  bool canonical_mixed_shape_detected = false;
  bool current_cumulative_list_question = false;
  bool grounded_cumulative_prefix = false;
  bool terminal_abstention_enforced = false;
  MemoryAnswerAction action = MemoryAnswerAction::Unchanged;
  std::optional<MemoryAnswerTurnRole> required_question_turn_role;

  bool operator==(const MemoryAnswerFinalization&) const = default;
};

// The abstention sentence that a failed check answers with.
inline constexpr std::string_view kMemoryAnswerAbstention = "I do not know based on the provided evidence.";

// Finalises `answer` to `question` against `evidence`. Never fails.
MemoryAnswerFinalization finalize_memory_answer(std::string_view question, std::string_view answer,
                                                const std::vector<MemoryAnswerEvidence>& evidence);

// The match form of a text: alphanumeric characters lower-cased (full Unicode
// mapping), each run of other characters one space between two of them.
// "Tom & Rex!" gives "tom rex".
std::string normalize_match_text(std::string_view text);

// True when the match form of `phrase` is not empty and occurs in
// `normalized_text` (already in match form) as a sequence of whole words.
bool normalized_text_has_phrase(std::string_view normalized_text, std::string_view phrase);

// The lines of `content` under [user] or [assistant] header lines (any ASCII
// case, inner blanks trimmed) for `role`, each section trimmed, empty ones
// dropped, joined by line feeds. Content without headers gives "".
std::string evidence_content_for_turn_role(std::string_view content, MemoryAnswerTurnRole role);

// Present and, trimmed, not empty, at most 128 characters, without control
// characters.
bool valid_event_time(const std::optional<std::string>& event_time);
// The number of different trimmed valid event times among the items.
uint64_t distinct_event_time_count(const std::vector<MemoryAnswerEvidence>& evidence);

// The position at or before `end` once the Unicode white space just before
// it is skipped. REQUIRES: end <= text.size().
std::size_t trim_end_whitespace(std::string_view text, std::size_t end);

}  // namespace qv
