/*
 * Cuts and checks the bounded texts of context-pack evidence, counting characters as
 * next_code_point steps over UTF-8. The excerpt stops after at most max_chars steps. The
 * event-time and label checks trim or refuse surrounding white space, bound length without walking
 * past the limit, and refuse control characters.
 */
#include "core/records/context_evidence.h"

#include "base/unicode.h"

namespace qv {

ContextExcerpt verbatim_context_excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // Afterwards `pos` is the byte offset just past the last character taken. Example: "héllo" with
  // max_chars 2 stops at byte 3, giving "hé" marked truncated.
  for (std::size_t taken = 0; taken < max_chars && pos < text.size(); ++taken) next_code_point(text, pos);
  if (pos >= text.size()) return {std::string(text), false};
  return {std::string(text.substr(0, pos)), true};
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (general_category(next_code_point(text, pos)) == GeneralCategory::Cc) return true;
  }
  return false;
}

namespace {

// At most `max_chars` characters, without counting past the bound.
bool fits_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size(); ++count) {
    // Fails as soon as a character beyond the max_chars-th is reached, so a long text is never
    // walked whole. A max_chars of 0 accepts only the empty text.
    if (count == max_chars) return false;
    next_code_point(text, pos);
  }
  return true;
}

}  // namespace

std::optional<std::string> bounded_context_pack_event_time(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || !fits_chars(trimmed, kContextPackEventTimeMaxChars) || has_control_character(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool bounded_context_pack_metadata_label(std::string_view text, std::size_t max_chars, bool allow_empty) {
  // Length changes under trimming only when there is leading or trailing white space, which is
  // refused before the empty check.
  if (trim_white_space(text).size() != text.size()) return false;
  if (text.empty()) return allow_empty;
  return fits_chars(text, max_chars) && !has_control_character(text);
}

}  // namespace qv
