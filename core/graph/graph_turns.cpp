/*
 * Splits transcript text into turns one line at a time, keeping one open turn that each new
 * speaker line closes and each other non-blank line extends. Each line is trimmed and an optional
 * "N. " number prefix is peeled off. The text before its first colon becomes the speaker unless
 * either side of the colon is blank or the speaker canonicalises to a metadata label.
 */
#include "core/graph/graph_turns.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/graph/graph_extract.h"
#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Compared after canonical_label; sorted for binary search.
constexpr std::array<std::string_view, 17> kMetadataLabels{
    "date",        "datetime",   "dialog_id",  "image_caption", "image_url", "img_url",
    "metadata",    "role",       "session",    "session date",  "session id", "session_id",
    "source",      "source uri", "source_uri", "speaker",       "text",
};

bool is_metadata_label(std::string_view speaker) {
  const std::string label = canonical_label(speaker);
  return std::binary_search(kMetadataLabels.begin(), kMetadataLabels.end(), std::string_view(label));
}

// The number of a "N. " prefix: digits with an optional leading "+", no
// overflow of 32 bits.
std::optional<uint32_t> parse_turn_number(std::string_view text) {
  // "+12" gives 12 and "12a" gives nothing; the limit is checked after each digit, before the
  // 64-bit value could itself overflow, so "4294967296" is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<TranscriptTurn> parse_transcript_turns(std::string_view text) {
  std::vector<TranscriptTurn> turns;
  std::optional<TranscriptTurn> current;
  uint64_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, newline - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = newline + 1;
    }
    ++line_number;
    // Every line is counted, blank ones included, and the count stops at the 32-bit maximum.
    const auto saturated_line =
        static_cast<uint32_t>(std::min<uint64_t>(line_number, std::numeric_limits<uint32_t>::max()));

    const std::string_view trimmed = trim_white_space(line);
    uint32_t turn_number = saturated_line;
    std::string_view used = trimmed;
    const std::size_t dot = trimmed.find(". ");
    // Text must come before ". ": "12. Alice: hi" becomes turn 12 said by Alice, while "Dr. Smith:
    // hello" keeps its whole line, so its speaker is "Dr. Smith".
    if (dot != std::string_view::npos && dot > 0) {
      if (auto number = parse_turn_number(trimmed.substr(0, dot))) {
        turn_number = *number;
        used = trimmed.substr(dot + 2);
      }
    }

    const std::size_t colon = used.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view speaker = trim_white_space(used.substr(0, colon));
      const std::string_view said = trim_white_space(used.substr(colon + 1));
      if (!speaker.empty() && !said.empty() && !is_metadata_label(speaker)) {
        if (current) turns.push_back(std::move(*current));
        current = TranscriptTurn{std::string(speaker), std::string(said), turn_number};
        continue;
      }
    }
    // Blank lines and lines before the first turn are dropped; a continuation appends the full
    // trimmed line, number prefix and metadata "key: value" included.
    if (trimmed.empty() || !current) continue;
    if (!current->text.empty()) current->text.push_back('\n');
    current->text.append(trimmed);
  }
  if (current) turns.push_back(std::move(*current));
  return turns;
}

}  // namespace qv
