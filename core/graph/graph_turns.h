#pragma once
// Transcript turns: content written as one "speaker: text" line per turn, with
// an optional "12. " turn number and continuation lines without a speaker.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct TranscriptTurn {
  std::string speaker;  // before the first colon, trimmed, case kept
  std::string text;     // after the colon, trimmed, then each continuation line
  uint32_t turn_index = 0;  // the written "N. " number, else the 1-based line number

  bool operator==(const TranscriptTurn&) const = default;
};

// Splits `text` into turns in the order of their first lines; empty when no
// line starts a turn. A line starts a turn when it has a colon with non-empty
// text on both sides and the speaker is not a metadata label ("date",
// "session id", "source_uri", ...); any other non-blank line after the first
// turn continues the current turn.
std::vector<TranscriptTurn> parse_transcript_turns(std::string_view text);

}  // namespace qv
