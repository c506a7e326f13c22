/*
 * Normalises and cuts free text for the memory graph's labels and facts. Text is lowered once into
 * a LoweredText copy with the same byte positions, so a position found in the lower copy slices
 * the original. clean_fact_label chains the steps: fact_fragment cuts at sentence ends or
 * connectors, trim_label_edges strips edge punctuation and white space, join_whitespace_pieces
 * compacts runs of white space, then leading articles are dropped and the word count and vague or
 * first-person labels are checked. The string_view overloads build a local lower copy but return
 * slices of the caller's text, so their results outlive that copy.
 */
#include "core/graph/graph_extract.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Sorted by word for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 65> kActivityWords{{
    {"attend", "attending"},       {"attended", "attending"},   {"attending", "attending"},
    {"bike", "cycling"},           {"biking", "cycling"},       {"bought", "shopping"},
    {"buy", "shopping"},           {"camp", "camping"},         {"camping", "camping"},
    {"climb", "climbing"},         {"climbing", "climbing"},    {"cook", "cooking"},
    {"cooking", "cooking"},        {"cycling", "cycling"},      {"dance", "dancing"},
    {"dancing", "dancing"},        {"draw", "drawing"},         {"drawing", "drawing"},
    {"garden", "gardening"},       {"gardening", "gardening"},  {"hike", "hiking"},
    {"hiking", "hiking"},          {"listen", "listening"},     {"listened", "listening"},
    {"listening", "listening"},    {"meditate", "meditation"},  {"meditation", "meditation"},
    {"paint", "painting"},         {"painting", "painting"},    {"photography", "photography"},
    {"piano", "piano"},            {"pottery", "pottery"},      {"purchase", "shopping"},
    {"purchased", "shopping"},     {"read", "reading"},         {"reading", "reading"},
    {"research", "research"},      {"researched", "research"},  {"researching", "research"},
    {"run", "running"},            {"running", "running"},      {"shop", "shopping"},
    {"shopping", "shopping"},      {"ski", "skiing"},           {"skiing", "skiing"},
    {"studied", "studying"},       {"study", "studying"},       {"studying", "studying"},
    {"swim", "swimming"},          {"swimming", "swimming"},    {"travel", "travel"},
    {"traveling", "travel"},       {"violin", "violin"},        {"visit", "visiting"},
    {"visited", "visiting"},       {"visiting", "visiting"},    {"volunteer", "volunteering"},
    {"volunteering", "volunteering"}, {"watch", "watching"},    {"watched", "watching"},
    {"watching", "watching"},      {"write", "writing"},        {"writing", "writing"},
    {"wrote", "writing"},          {"yoga", "yoga"},
}};

// Each connector has a space on both sides, so only a whole word between spaces ends a fragment: "
// for " cuts "went for a run" but not "forest". They are searched in the lower copy, so "Because"
// matches too.
constexpr std::array<std::string_view, 13> kConnectors{
    " because ", " but ", " so ",    " when ",     " while ", " before ", " after ",
    " if ",      " since ", " though ", " although ", " at ",    " for ",
};

// The trailing space keeps "theory" or "myth" from losing their first letters.
constexpr std::array<std::string_view, 4> kLeadingWords{"a ", "an ", "the ", "my "};

// Each entry is compared with the whole lowered label, so "this" is refused but "this car" is
// kept.
constexpr std::array<std::string_view, 16> kVagueLabels{
    "it",    "me",     "us",     "we",      "you",      "this",      "that",      "these",
    "those", "thing",  "things", "stuff",   "nothing",  "anything",  "something", "everything",
};

// Checked after lowering, so "We went" is refused as well as "we went".
constexpr std::array<std::string_view, 3> kRefusedBeginnings{"i ", "you ", "we "};

// Edge characters are a few ASCII quotes, brackets and separators plus Unicode white space; "!"
// and "." are absent here, since fact_fragment has already cut the text at them.
bool is_label_edge(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '-': case ':': case '`':
      return true;
    default:
      return is_white_space(c);
  }
}

// begin stops at the first non-edge code point, and end moves past every later non-edge one, so
// edge characters inside the label stay and only the trailing run is cut. Text made only of edge
// characters gives an empty view.
std::string_view trim_label_edges(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_label_edge(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    if (!is_label_edge(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

// find_first_of on the original and find on the lower copy give byte positions in the same text.
// An absent connector yields npos, which min leaves alone. In "Hiked here because of snow." the
// end falls before " because ".
std::size_t fragment_end(LoweredText text) {
  std::size_t end = text.text.find_first_of("\n\r!.;?");
  if (end == std::string_view::npos) end = text.text.size();
  for (std::string_view connector : kConnectors) {
    end = std::min(end, text.lower.find(connector));
  }
  return end;
}

// Joins the pieces between runs of Unicode white space with one space,
// lowering A-Z when asked.
std::string join_whitespace_pieces(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    std::size_t here = pos;
    char32_t c = next_code_point(text, pos);
    if (is_white_space(c)) {
      // A space becomes pending only once out holds a character, and it is written only before the
      // next non-space code point, so leading and trailing white space vanish and each inner run
      // becomes one space. Non-ASCII code points are copied as their original bytes.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (lower && c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else {
      out.append(text.substr(here, pos - here));
    }
  }
  return out;
}

// Only the text side is lowered; the prefix must already be lower case.
bool starts_with_lowered(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string canonical_label(std::string_view text) { return join_whitespace_pieces(text, true); }

std::string compact_whitespace(std::string_view text) { return join_whitespace_pieces(text, false); }

// lower_bound depends on the table's word order, and the exact check is needed because an absent
// word lands on the next entry: "hikes" lands on "hiking".
std::optional<std::string_view> known_activity_label(std::string_view word) {
  auto it = std::lower_bound(kActivityWords.begin(), kActivityWords.end(), word,
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  if (it == kActivityWords.end() || it->first != word) return std::nullopt;
  return it->second;
}

std::optional<LoweredText> raw_after_case_insensitive(LoweredText text, std::string_view phrase) {
  const bool word_start = !phrase.empty() && is_ascii_alnum(phrase.front());
  std::size_t from = 0;
  while (true) {
    // A match preceded by a letter or digit is skipped and the search resumes after it. With the
    // phrase "like", "unlike likes" skips the match inside "unlike" and returns "s"; only the
    // start of the match is checked.
    const std::size_t at = text.lower.find(phrase, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (!word_start || at == 0 || !is_ascii_alnum(text.lower[at - 1])) {
      return text.substr(at + phrase.size());
    }
    from = at + phrase.size();
  }
}

// The lower copy is destroyed on return, which is why only the text half of the slice is handed
// back.
std::optional<std::string_view> raw_after_case_insensitive(std::string_view text, std::string_view phrase) {
  const std::string lower = to_lower_ascii(text);
  auto found = raw_after_case_insensitive(LoweredText{text, lower}, phrase);
  if (!found) return std::nullopt;
  return found->text;
}

LoweredText fact_fragment(LoweredText text) { return text.substr(0, fragment_end(text)); }

std::string_view fact_fragment(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  return text.substr(0, fragment_end(LoweredText{text, lower}));
}

std::optional<std::string> clean_fact_label(std::string_view text) {
  // The fragment is cut first, so connectors are found in the text as given before edges are
  // trimmed and white space is compacted.
  std::string label = compact_whitespace(trim_label_edges(fact_fragment(text)));

  bool dropped = true;
  // Leading words are dropped repeatedly, restarting the list each time, so "the my car" becomes
  // "car". Each drop re-trims the white space left behind.
  while (dropped && !label.empty()) {
    dropped = false;
    for (std::string_view word : kLeadingWords) {
      if (starts_with_lowered(label, word)) {
        label = std::string(trim_white_space(std::string_view(label).substr(word.size())));
        dropped = true;
        break;
      }
    }
  }

  std::size_t words = 0;
  for_each_alphanumeric_run(label, [&](std::string_view) { ++words; });
  // Words are alphanumeric runs, so text made only of punctuation has none and is refused, and so
  // is any label with more than eight.
  if (words < 1 || words > 8) return std::nullopt;

  const std::string lower = to_lower_ascii(label);
  for (std::string_view vague : kVagueLabels) {
    if (lower == vague) return std::nullopt;
  }
  for (std::string_view beginning : kRefusedBeginnings) {
    if (lower.starts_with(beginning)) return std::nullopt;
  }
  return label;
}

bool is_titlecase_subject_term(std::string_view term) {
  if (term.empty()) return false;
  std::size_t pos = 0;
  // The first code point must be an upper-case letter. The loop then returns on the first
  // lower-case letter anywhere after it, so "McDonald" passes while "NASA" and "X" fail.
  if (!is_upper_letter(next_code_point(term, pos))) return false;
  while (pos < term.size()) {
    if (is_lower_letter(next_code_point(term, pos))) return true;
  }
  return false;
}

}  // namespace qv
