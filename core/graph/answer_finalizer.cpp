#include "core/graph/answer_finalizer.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/graph/graph_text.h"

namespace qv {

namespace {

// Matched backwards from the end of the answer, one word at a time, with ASCII case ignored.
constexpr std::array<std::string_view, 9> kAbstentionWords{
    "i", "do", "not", "know", "based", "on", "the", "provided", "evidence"};
// "most recent" also counts as a current marker; it is checked separately because it is two words.
constexpr std::array<std::string_view, 4> kCurrentMarkers{"now", "latest", "current", "currently"};
constexpr std::array<std::string_view, 4> kListMarkers{"list", "names", "both", "all"};
// In a what/which question, the first of these words found before any plural ends the plural
// search with false.
constexpr std::array<std::string_view, 13> kPluralStopWords{
    "am", "do", "is", "are", "can", "did", "had", "has", "was", "does", "have", "were", "will"};
constexpr std::array<std::string_view, 6> kIrregularPlurals{"men", "data", "women", "people", "children", "criteria"};
// Words that end in "s" but are not taken as plurals. "does" also appears among the stop words,
// and those are checked first.
constexpr std::array<std::string_view, 10> kPluralExceptions{
    "does", "news", "this", "class", "series", "status", "address", "process", "species", "business"};
constexpr std::array<std::string_view, 4> kFirstPersonWords{"i", "me", "my", "mine"};
constexpr std::array<std::string_view, 3> kSecondPersonWords{"you", "your", "yours"};
// If any evidence item contains one of these phrases, grounding fails. Phrases are compared on
// normalized text, so "no longer" matches as two whole words.
constexpr std::array<std::string_view, 18> kChangeCues{
    "not", "no longer", "never", "but", "instead", "only", "stopped", "removed", "gave away",
    "sold", "replaced", "changed", "transferred", "moved", "cancelled", "canceled", "lost", "returned"};
// At least one evidence item that grounds a candidate must contain one of these phrases.
constexpr std::array<std::string_view, 10> kAdditiveCues{
    "also", "too", "started", "adopted", "added", "another", "as well", "began", "joined", "got"};

// A prefix longer than this many code points yields no candidates at all.
constexpr std::size_t kMaxPrefixCharacters = 512;
// The prefix must split into between two and eight pieces, both bounds included.
constexpr std::size_t kMinPieces = 2;
constexpr std::size_t kMaxPieces = 8;
// A candidate with more normalized words than this rejects the whole list.
constexpr std::size_t kMaxCandidateWords = 8;
// An event time is valid only if it has at most this many code points after trimming.
constexpr std::size_t kMaxEventTimeCharacters = 128;

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Only ASCII letters count, so any byte of a multi-byte UTF-8 character separates words.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Sizes are compared in bytes, and only A-Z is folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// Runs of ASCII letters, lowered; everything else separates.
std::vector<std::string> question_words(std::string_view question) {
  // For example, "What's the latest?" gives "what", "s", "the", "latest".
  std::vector<std::string> words;
  std::string word;
  for (char c : question) {
    if (is_ascii_letter(c)) {
      word.push_back(lower_ascii(c));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_current_cumulative_list_question(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  bool current = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (in_list(kCurrentMarkers, words[i]) ||
        (words[i] == "most" && i + 1 < words.size() && words[i + 1] == "recent")) {
      current = true;
      break;
    }
  }
  if (!current) return false;
  for (const std::string& word : words) {
    if (in_list(kListMarkers, word)) return true;
  }
  if (words.front() != "what" && words.front() != "which") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (in_list(kPluralStopWords, word)) return false;
    if (in_list(kIrregularPlurals, word)) return true;
    // A plural is a word of at least four letters that ends in "s" but not "ss" and is not an
    // exception. So "cats" counts, while "glass" and "news" do not.
    if (word.size() >= 4 && word.ends_with('s') && !word.ends_with("ss") && !in_list(kPluralExceptions, word)) {
      return true;
    }
  }
  return false;
}

// If the question uses both first- and second-person words, no role is given. "what did you tell
// the user" has second person plus "user", so it gives User. Second person alone gives Assistant.
std::optional<MemoryAnswerTurnRole> required_turn_role(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  const bool first = std::any_of(words.begin(), words.end(), [](const std::string& w) { return in_list(kFirstPersonWords, w); });
  const bool second = std::any_of(words.begin(), words.end(), [](const std::string& w) { return in_list(kSecondPersonWords, w); });
  if (first && second) return std::nullopt;
  if (first) return MemoryAnswerTurnRole::User;
  if (second) return has("user") ? MemoryAnswerTurnRole::User : MemoryAnswerTurnRole::Assistant;
  if (has("user")) return MemoryAnswerTurnRole::User;
  if (has("assistant")) return MemoryAnswerTurnRole::Assistant;
  return std::nullopt;
}

// Decodes the code point just before `pos`; position 0 has nothing before it.
bool is_whitespace_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  return is_white_space(previous_code_point(text, pos));
}

// The start of the abstention sentence when `answer` ends with it (after
// trailing white space and sentence marks); nothing otherwise.
std::optional<std::size_t> abstention_start(std::string_view answer) {
  // Strips trailing white space and any run of '.', '!' and '?', even when they are mixed with
  // spaces. For example, "evidence. !" ends at the "e".
  std::size_t end = answer.size();
  while (true) {
    end = trim_end_whitespace(answer, end);
    if (end > 0 && (answer[end - 1] == '.' || answer[end - 1] == '!' || answer[end - 1] == '?')) {
      --end;
    } else {
      break;
    }
  }
  for (std::size_t w = kAbstentionWords.size(); w-- > 0;) {
    const std::string_view word = kAbstentionWords[w];
    // A word joined to a preceding letter, such as "theevidence", fails the white-space check on
    // the next step.
    if (end < word.size() || !equals_ignoring_ascii_case(answer.substr(end - word.size(), word.size()), word)) {
      return std::nullopt;
    }
    const std::size_t start = end - word.size();
    if (w == 0 && start == 0) return start;
    if (!is_whitespace_before(answer, start)) return std::nullopt;
    if (w == 0) return start;
    // Any amount of white space is allowed between the words.
    end = trim_end_whitespace(answer, start);
  }
  return std::nullopt;
}

// Trimmed from both ends of the prefix that comes before the abstention.
bool is_prefix_edge(char32_t c) {
  return c == ',' || c == '-' || c == '.' || c == ':' || c == ';' || is_white_space(c);
}

// Piece edges also include quotes and brackets, so "(cats)" trims to "cats".
bool is_piece_edge(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '-': case '.': case ':': case ';':
    case '[': case ']': case '{': case '}':
      return true;
    default:
      return is_white_space(c);
  }
}

template <typename IsEdge>
std::string_view trim_by(std::string_view text, IsEdge is_edge) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_edge(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t pos = end;
    if (!is_edge(previous_code_point(text, pos))) break;
    end = pos;
  }
  return text.substr(begin, end - begin);
}

// Cuts at newline, "&", ",", ";" and, inside those parts, at the whole words
// "and" and "plus" (ASCII case ignored). Empty pieces count.
std::vector<std::string_view> split_list_pieces(std::string_view prefix) {
  // "cats, dogs and birds" gives "cats", " dogs ", " birds". "Candy" is not cut, because only
  // whole letter runs are compared. "cats,,dogs" gives an empty middle piece, which later rejects
  // the list.
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < prefix.size()) {
    const char c = prefix[i];
    if (c == '\n' || c == '&' || c == ',' || c == ';') {
      pieces.push_back(prefix.substr(piece_start, i - piece_start));
      piece_start = ++i;
    } else if (is_ascii_letter(c)) {
      std::size_t run_end = i;
      while (run_end < prefix.size() && is_ascii_letter(prefix[run_end])) ++run_end;
      const std::string_view run = prefix.substr(i, run_end - i);
      if (equals_ignoring_ascii_case(run, "and") || equals_ignoring_ascii_case(run, "plus")) {
        pieces.push_back(prefix.substr(piece_start, i - piece_start));
        piece_start = run_end;
      }
      i = run_end;
    } else {
      ++i;
    }
  }
  pieces.push_back(prefix.substr(piece_start));
  return pieces;
}

std::vector<std::string> extract_candidates(std::string_view prefix) {
  // All or nothing: any piece that fails a check returns an empty list, never a partial one.
  if (utf8_char_count(prefix) > kMaxPrefixCharacters) return {};
  const std::vector<std::string_view> pieces = split_list_pieces(prefix);
  if (pieces.size() < kMinPieces || pieces.size() > kMaxPieces) return {};
  std::vector<std::string> candidates;
  for (std::string_view piece : pieces) {
    std::string form = normalize_match_text(trim_by(piece, is_piece_edge));
    if (form.empty()) return {};
    // Counting spaces gives the word count, because normalized text has single spaces and none at
    // the ends.
    const std::size_t words = static_cast<std::size_t>(std::count(form.begin(), form.end(), ' ')) + 1;
    if (words > kMaxCandidateWords) return {};
    std::size_t alphanumeric = 0;
    for (std::size_t pos = 0; pos < form.size();) {
      if (is_alphanumeric(next_code_point(form, pos))) ++alphanumeric;
    }
    // A piece needs at least two letters or digits, so a lone "a" rejects the list.
    if (alphanumeric < 2) return {};
    // A repeated candidate also rejects the whole list.
    if (std::find(candidates.begin(), candidates.end(), form) != candidates.end()) return {};
    candidates.push_back(std::move(form));
  }
  return candidates;
}

template <std::size_t N>
bool has_any_phrase(std::string_view normalized, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return normalized_text_has_phrase(normalized, phrase); });
}

// True when the evidence grounds every candidate as the current cumulative
// list; each step below fails closed.
bool evidence_grounds_candidates(const std::vector<std::string>& candidates, bool list_question,
                                 std::optional<MemoryAnswerTurnRole> role, uint64_t distinct_times,
                                 const std::vector<MemoryAnswerEvidence>& evidence) {
  // Each check only returns false, so all must pass before the per-candidate grounding is tried.
  if (!role) return false;
  if (distinct_times < 2) return false;
  if (evidence.size() < 2) return false;
  if (candidates.size() < 2) return false;
  if (!list_question) return false;
  for (const MemoryAnswerEvidence& item : evidence) {
    // Every item must be verbatim, untruncated, have a valid event time and have non-blank
    // content.
    if (!item.verbatim || item.truncated || !valid_event_time(item.event_time) ||
        trim_white_space(item.content).empty()) {
      return false;
    }
  }
  for (const MemoryAnswerEvidence& item : evidence) {
    if (has_any_phrase(normalize_match_text(item.content), kChangeCues)) return false;
  }
  std::vector<std::string> role_texts;
  role_texts.reserve(evidence.size());
  for (const MemoryAnswerEvidence& item : evidence) {
    // Only the sections of the required role are searched. Content with no header for that role
    // gives empty text, which grounds nothing.
    role_texts.push_back(normalize_match_text(evidence_content_for_turn_role(item.content, *role)));
  }
  // Indexes of the evidence items that contain some candidate. A candidate found in no item fails
  // at once.
  std::set<std::size_t> grounding;
  for (const std::string& candidate : candidates) {
    bool found = false;
    for (std::size_t i = 0; i < role_texts.size(); ++i) {
      if (normalized_text_has_phrase(role_texts[i], candidate)) {
        grounding.insert(i);
        found = true;
      }
    }
    if (!found) return false;
  }
  // The candidates must be spread over at least two distinct items, and at least one of those
  // items must carry an additive cue.
  if (grounding.size() < 2) return false;
  return std::any_of(grounding.begin(), grounding.end(),
                     [&](std::size_t i) { return has_any_phrase(role_texts[i], kAdditiveCues); });
}

bool is_role_header(std::string_view trimmed, std::string_view& inner) {
  // Accepts a trimmed line such as "[User]" of at least three code points. It sets `inner` to the
  // trimmed text between the brackets, which must be non-empty and contain no bracket.
  if (utf8_char_count(trimmed) < 3 || trimmed.front() != '[' || trimmed.back() != ']') return false;
  inner = trim_white_space(trimmed.substr(1, trimmed.size() - 2));
  return !inner.empty() && inner.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::string_view as_str(MemoryAnswerAction action) {
  switch (action) {
    case MemoryAnswerAction::Unchanged: return "unchanged";
    case MemoryAnswerAction::GroundedCumulativePrefix: return "grounded_cumulative_prefix";
    case MemoryAnswerAction::MixedFailClosed: return "mixed_fail_closed";
  }
  // Reached only for a value outside the enumerators; it gives empty text.
  return "";
}

std::string_view as_str(MemoryAnswerTurnRole role) {
  switch (role) {
    case MemoryAnswerTurnRole::User: return "user";
    case MemoryAnswerTurnRole::Assistant: return "assistant";
  }
  return "";
}

// Returns the byte offset left after dropping the white-space code points just before `end`.
std::size_t trim_end_whitespace(std::string_view text, std::size_t end) {
  while (end > 0) {
    std::size_t pos = end;
    if (!is_white_space(previous_code_point(text, pos))) break;
    end = pos;
  }
  return end;
}

// Each run of characters that are not letters or digits becomes one space, and leading and
// trailing runs are dropped. The rest is fully lowercased. For example, "  Dog-walking, NOW!"
// becomes "dog walking now".
std::string normalize_match_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (!is_alphanumeric(c)) {
      // Set only after some output exists, and emitted only before the next kept character, so no
      // space can lead or trail.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    append_lower_full(out, c);
  }
  return out;
}

// The phrase is normalized too, but `normalized_text` must already be normalized by the caller.
// Padding with spaces limits matches to whole words, so "cat" is found in "cat food" but "ca" is
// not.
bool normalized_text_has_phrase(std::string_view normalized_text, std::string_view phrase) {
  const std::string form = normalize_match_text(phrase);
  if (form.empty()) return false;
  std::string padded_text;
  padded_text.reserve(normalized_text.size() + 2);
  padded_text.push_back(' ');
  padded_text.append(normalized_text);
  padded_text.push_back(' ');
  return padded_text.find(" " + form + " ") != std::string::npos;
}

// Gathers the lines under each header naming `role` (case ignored) up to the next header of any
// kind. Text before the first header is ignored. Each section is trimmed, blank sections are
// dropped, and the rest are joined with newlines.
std::string evidence_content_for_turn_role(std::string_view content, MemoryAnswerTurnRole role) {
  const std::string_view role_name = as_str(role);
  std::vector<std::string> sections;
  std::optional<std::string> section;  // present while inside a section of the role
  bool in_role = false;
  const auto close_section = [&] {
    if (section) {
      const std::string_view trimmed = trim_white_space(*section);
      if (!trimmed.empty()) sections.emplace_back(trimmed);
    }
    section.reset();
  };
  std::size_t start = 0;
  // Using `<=` lets content that ends in a newline be read with a final empty line.
  while (start <= content.size()) {
    const std::size_t newline = content.find('\n', start);
    std::string_view line = newline == std::string_view::npos ? content.substr(start)
                                                              : content.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view inner;
    if (is_role_header(trim_white_space(line), inner)) {
      close_section();
      in_role = equals_ignoring_ascii_case(inner, role_name);
      if (in_role) section.emplace();
    } else if (in_role) {
      // `section` is always present here, because it is created whenever `in_role` is set.
      if (!section->empty()) section->push_back('\n');
      section->append(line);
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  close_section();
  std::string out;
  for (const std::string& s : sections) {
    if (!out.empty()) out.push_back('\n');
    out.append(s);
  }
  return out;
}

// Absent, blank and over-long times are invalid, and so is any time containing a control
// character.
bool valid_event_time(const std::optional<std::string>& event_time) {
  if (!event_time) return false;
  const std::string_view trimmed = trim_white_space(*event_time);
  if (trimmed.empty()) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size(); ++count) {
    if (general_category(next_code_point(trimmed, pos)) == GeneralCategory::Cc) return false;
  }
  return count <= kMaxEventTimeCharacters;
}

// Only valid times count, compared after trimming, so " x " and "x" are the same time.
uint64_t distinct_event_time_count(const std::vector<MemoryAnswerEvidence>& evidence) {
  std::set<std::string_view> times;
  for (const MemoryAnswerEvidence& item : evidence) {
    if (valid_event_time(item.event_time)) times.insert(trim_white_space(*item.event_time));
  }
  return times.size();
}

// The question facts and counts are filled in every case. The answer text changes only when a
// trailing abstention has a non-empty prefix before it.
MemoryAnswerFinalization finalize_memory_answer(std::string_view question, std::string_view answer,
                                                const std::vector<MemoryAnswerEvidence>& evidence) {
  const std::vector<std::string> words = question_words(question);
  MemoryAnswerFinalization result;
  result.evidence_envelope_count = evidence.size();
  result.distinct_event_time_count = distinct_event_time_count(evidence);
  result.current_cumulative_list_question = is_current_cumulative_list_question(words);
  result.required_question_turn_role = required_turn_role(words);
  result.finalized_answer = std::string(answer);

  const std::optional<std::size_t> start = abstention_start(answer);
  if (!start) return result;
  const std::string_view prefix = trim_by(answer.substr(0, *start), is_prefix_edge);
  // An answer that is only the abstention sentence stays as it is.
  if (prefix.empty()) return result;

  result.canonical_mixed_shape_detected = true;
  const std::vector<std::string> candidates = extract_candidates(prefix);
  result.candidate_count = candidates.size();
  if (evidence_grounds_candidates(candidates, result.current_cumulative_list_question,
                                  result.required_question_turn_role, result.distinct_event_time_count,
                                  evidence)) {
    result.finalized_answer = std::string(prefix);
    result.grounded_cumulative_prefix = true;
    result.action = MemoryAnswerAction::GroundedCumulativePrefix;
  } else {
    // Fails closed: the whole answer, prefix included, is replaced by the abstention text.
    result.finalized_answer = std::string(kMemoryAnswerAbstention);
    result.terminal_abstention_enforced = true;
    result.action = MemoryAnswerAction::MixedFailClosed;
  }
  return result;
}

}  // namespace qv
