/*
 * Implements the graph's character helpers: previous_code_point backs up over at most three
 * continuation bytes and keeps the character only when decoding forward lands exactly on `pos`,
 * the case tests use the ICU Uppercase and Lowercase properties above ASCII, and graph_words
 * lowers only A-Z within each alphanumeric run.
 */
#include "core/graph/graph_text.h"

#include <unicode/uchar.h>

namespace qv {

char32_t previous_code_point(std::string_view text, std::size_t& pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  const char32_t c = next_code_point(text, next);
  if (next == pos) {
    pos = start;
    return c;
  }
  --pos;
  return 0xFFFD;
}

bool is_upper_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_letter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string> graph_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_alphanumeric_run(text, [&](std::string_view piece) { words.push_back(to_lower_ascii(piece)); });
  return words;
}

}  // namespace qv
