#pragma once
// Character rules shared by the memory graph and the answer finaliser: UTF-8
// stepping, the one alphanumeric rule, Unicode white space, and the ASCII-only
// lowering the graph uses for matching.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Decodes the code point at `pos` and advances `pos` past it. A malformed
// byte decodes as U+FFFD and advances by one, so scanning always ends.
// REQUIRES: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Steps `pos` back over the code point that ends there and returns it; a
// malformed byte steps back by one and reads as U+FFFD. REQUIRES: pos > 0.
char32_t previous_code_point(std::string_view text, std::size_t& pos);
// The number of code points of the text.
std::size_t code_point_count(std::string_view text);

bool is_unicode_whitespace(char32_t c);
// ASCII letter or digit, or above U+007F: Alphabetic or Nd/Nl/No.
bool is_alphanumeric_char(char32_t c);
// A-Z, or above U+007F with the Uppercase property.
bool is_upper_char(char32_t c);
// a-z, or above U+007F with the Lowercase property.
bool is_lower_char(char32_t c);
// General category Cc.
bool is_control_char(char32_t c);
// Appends the full Unicode lower-case mapping of `c` as UTF-8.
void append_full_lowercase(std::string& out, char32_t c);

// The text with A-Z lowered and every other byte kept: byte positions agree.
std::string ascii_lower(std::string_view text);
bool is_ascii_alnum(char c);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// The graph's word split: pieces between characters that are not
// alphanumeric, empty pieces dropped, A-Z lowered, other characters kept.
std::vector<std::string> graph_words(std::string_view text);

// Calls `visit(std::string_view piece)` for each piece of the word split, in
// the text's own case (nothing lowered).
template <typename Visit>
void for_each_alphanumeric_run(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t here = pos;
    char32_t c = next_code_point(text, pos);
    if (is_alphanumeric_char(c)) {
      if (start == std::string_view::npos) start = here;
    } else if (start != std::string_view::npos) {
      visit(text.substr(start, here - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) visit(text.substr(start));
}

}  // namespace qv
