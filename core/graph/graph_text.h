#pragma once
// Character helpers of the memory graph and the answer finaliser beyond
// base/unicode.h: stepping back over a character, the case properties of the
// title-case test, and the graph's word split (alphanumeric runs, A-Z
// lowered).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace qv {

// Steps `pos` back over the character that ends there and returns it; bytes
// that do not end a well-formed character step back by one and read as
// U+FFFD. REQUIRES: 0 < pos <= text.size().
char32_t previous_code_point(std::string_view text, std::size_t& pos);

// A-Z, or above U+007F with the Unicode Uppercase property.
bool is_upper_letter(char32_t c);
// a-z, or above U+007F with the Unicode Lowercase property.
bool is_lower_letter(char32_t c);

bool is_ascii_alnum(char c);

// Calls `visit(std::string_view piece)` for each maximal run of alphanumeric
// characters, in the text's own case.
template <typename Visit>
void for_each_alphanumeric_run(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    if (is_alphanumeric(next_code_point(text, pos))) {
      if (start == std::string_view::npos) start = here;
    } else if (start != std::string_view::npos) {
      visit(text.substr(start, here - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) visit(text.substr(start));
}

// The graph's word split: the alphanumeric runs with A-Z lowered and every
// other character kept, in order, repeats included.
std::vector<std::string> graph_words(std::string_view text);

}  // namespace qv
