#pragma once
// The bounded texts of context-pack evidence: the verbatim excerpt cut from a
// record's content, the event time taken from its metadata, and the label
// check that the model-vendor adapter applies to identifiers and hashes.
//
// Every length here is counted in Unicode scalar values, never bytes; white
// space is the Unicode White_Space property and a control character is one of
// general category Cc.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The longest event time and the longest identifier a pack may carry.
inline constexpr std::size_t kContextPackEventTimeMaxChars = 128;
inline constexpr std::size_t kContextPackIdentifierMaxChars = 128;

struct ContextExcerpt {
  std::string text;
  bool truncated = false;  // true when `text` is shorter than the source

  bool operator==(const ContextExcerpt&) const = default;
};

// The first `max_chars` characters of `text`, cut on a character boundary;
// nothing trimmed, nothing added. The whole text (truncated false) when it has
// at most `max_chars` characters. Never fails.
ContextExcerpt verbatim_context_excerpt(std::string_view text, std::size_t max_chars);

// `text` trimmed of white space at both ends, or nothing when the trimmed text
// is empty, longer than 128 characters or holds a control character (tab and
// line feed included).
std::optional<std::string> bounded_context_pack_event_time(std::string_view text);

// True when `text` has no leading or trailing white space, is not empty
// (unless `allow_empty`), has at most `max_chars` characters and holds no
// control character. Never fails.
bool bounded_context_pack_metadata_label(std::string_view text, std::size_t max_chars, bool allow_empty);

// A label of at most 128 characters, never empty: the rule for record ids and
// device ids inside a pack.
inline bool bounded_context_pack_identifier(std::string_view text) {
  return bounded_context_pack_metadata_label(text, kContextPackIdentifierMaxChars, false);
}

// True when `text` holds a character of general category Cc.
bool has_control_character(std::string_view text);

}  // namespace qv
