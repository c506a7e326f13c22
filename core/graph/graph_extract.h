#pragma once
// Pure text functions of the memory graph: label normalisation, the activity
// table, trigger lookup and fact-label cleaning. None keeps state or fails.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A text next to its copy with A-Z lowered (same byte positions), so that a
// turn is lowered once and every trigger searches the same copy.
struct LoweredText {
  std::string_view text;
  std::string_view lower;

  LoweredText substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return {text.substr(pos, n), lower.substr(pos, n)};
  }
};

// Splits at runs of Unicode white space, drops empty pieces, lowers A-Z and
// joins with one space. Blank text gives the empty text.
std::string canonical_label(std::string_view text);

// Splits at runs of Unicode white space, drops empty pieces and joins them
// with one space; case is kept.
std::string compact_whitespace(std::string_view text);

// The canonical activity label of an exact lower-case word ("hike" ->
// "hiking", "bought" -> "shopping"), or nothing ("Hiking", "hikes").
std::optional<std::string_view> known_activity_label(std::string_view word);

// The rest of `text` after the first occurrence of `phrase` (compared with
// A-Z lowered in the text; the phrase must be lower case). When the phrase
// starts with an ASCII letter or digit the occurrence must also start a word:
// at the text's start or after a character that is not an ASCII letter or
// digit. The result is a slice of `text`; nothing when there is no match.
std::optional<std::string_view> raw_after_case_insensitive(std::string_view text, std::string_view phrase);
std::optional<LoweredText> raw_after_case_insensitive(LoweredText text, std::string_view phrase);

// The leading part of `text` up to the first of: line feed, carriage return,
// "!", ".", ";", "?", or a connector such as " because " or " at " (any
// case). Untrimmed; the whole text when nothing ends it.
std::string_view fact_fragment(std::string_view text);
LoweredText fact_fragment(LoweredText text);

// Cleans free text into a short fact label: its fragment, edge punctuation
// and white space removed, inner white space compacted, leading "a", "an",
// "the", "my" dropped. Nothing when the label has no word or more than
// eight, is vague ("this", "something", ...) or starts with "i ", "you ",
// "we ". "  (The  Beatles)!" gives "Beatles".
std::optional<std::string> clean_fact_label(std::string_view text);

// True for a term of at least two characters whose first character is an
// upper-case letter and some later character a lower-case letter
// ("Alice", "McDonald"; not "NASA", "X", "alice").
bool is_titlecase_subject_term(std::string_view term);

}  // namespace qv
