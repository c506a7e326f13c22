/*
 * Decides which binding paragraphs the agent-memory prompt adds for a task. The task is cut into
 * runs of ASCII letters, and fixed lowercase word lists are matched against those words either one
 * at a time (any_word) or as two adjacent words (word_pair). The paragraph texts come from an
 * embedded JSON data file, loaded on the first call to bindings() and shared read-only after that.
 * agent_memory_paragraphs appends the fixed paragraphs first, then the subject, time and
 * answer-shape bindings, in that order.
 */
#include "mcp/catalogue/agent_memory_words.h"

#include <utility>

#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

using Words = std::span<const std::string_view>;

// Every entry in these lists must be lower case, because word_equals lowers only the task's word;
// an entry with an upper-case letter would never match.
constexpr std::string_view kFirstPerson[] = {"i", "me", "my", "mine"};
constexpr std::string_view kSecondPerson[] = {"you", "your", "yours"};
constexpr std::string_view kDecision[] = {"choose", "chose", "chosen", "decide", "decided", "decision", "plan", "planned"};
constexpr std::string_view kCurrent[] = {"current", "currently", "latest", "now"};
constexpr std::string_view kDay[] = {"today", "tomorrow", "yesterday"};
constexpr std::string_view kRelative[] = {"last", "next", "this"};
constexpr std::string_view kCalendarUnit[] = {"day",      "days",    "week",      "weeks",    "month",
                                              "months",   "year",    "years",     "monday",   "tuesday",
                                              "wednesday", "thursday", "friday",  "saturday", "sunday"};
constexpr std::string_view kInterrogative[] = {"who", "what", "which", "where"};
constexpr std::string_view kQuantifier[] = {"all", "both", "names"};
constexpr std::string_view kMost[] = {"most"};
constexpr std::string_view kRecent[] = {"recent"};
constexpr std::string_view kHow[] = {"how"};
constexpr std::string_view kMany[] = {"many"};
constexpr std::string_view kNumberOrCount[] = {"number", "count"};
constexpr std::string_view kOf[] = {"of"};
constexpr std::string_view kList[] = {"list"};
// "you" appears here as well as in kSecondPerson, so "you list" counts as a complete-list request
// just as "please list" does.
constexpr std::string_view kPleaseOrYou[] = {"please", "you"};

constexpr std::string_view kBindingsFile = "prompts/agent_memory_bindings.json";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only the bytes A to Z change; every other byte, non-ASCII bytes included, is returned as it is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, so only whole words match: "myself" against "my" fails at once.
bool word_equals(std::string_view word, std::string_view lower_entry) {
  if (word.size() != lower_entry.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(word[i]) != lower_entry[i]) return false;
  }
  return true;
}

bool is_one_of(std::string_view word, Words entries) {
  for (std::string_view entry : entries) {
    if (word_equals(word, entry)) return true;
  }
  return false;
}

bool any_word(std::span<const std::string_view> words, Words entries) {
  for (std::string_view word : words) {
    if (is_one_of(word, entries)) return true;
  }
  return false;
}

bool word_pair(std::span<const std::string_view> words, Words first, Words second) {
  // Writing i + 1 < size avoids unsigned underflow: with zero or one word the loop does not run,
  // because there is no pair.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (is_one_of(words[i], first) && is_one_of(words[i + 1], second)) return true;
  }
  return false;
}

// The binding texts, read once from the data file.
struct Bindings {
  std::vector<std::string> fixed;  // event-time, relative-calendar, speaker
  std::string role;
  std::string first_person_subject;
  std::string second_person_subject;
  std::string choice;
  std::string current_latest;
  std::string relative_calendar;
  std::string count;
  std::string complete_list;
};

// A missing key, or a non-string in fixed_paragraphs, is reported through data_fault while the
// texts are loaded.
Bindings load_bindings() {
  json::Value data = embedded_json(kBindingsFile);
  // The lambda captures data by reference and is called only inside this function, while data is
  // still alive.
  auto text = [&](std::string_view key) { return data_string(kBindingsFile, data, key); };
  std::vector<std::string> fixed;
  for (const json::Value& paragraph : data_array(kBindingsFile, data, "fixed_paragraphs")) {
    if (!paragraph.is_string()) data_fault(kBindingsFile, "fixed_paragraphs holds a non-string");
    fixed.push_back(*paragraph.as_string());
  }
  return Bindings{
      .fixed = std::move(fixed),
      .role = text("role_binding"),
      .first_person_subject = text("first_person_subject_binding"),
      .second_person_subject = text("second_person_subject_binding"),
      .choice = text("choice_binding"),
      .current_latest = text("current_latest_binding"),
      .relative_calendar = text("relative_calendar_binding"),
      .count = text("count_binding"),
      .complete_list = text("complete_list_binding"),
  };
}

const Bindings& bindings() {
  // This is a function-local static: it is loaded on the first call, and the language makes that
  // first initialisation thread-safe.
  static const Bindings instance = load_bindings();
  return instance;
}

void append_paragraph(std::string& out, const std::string& text) {
  // A space goes before every paragraph, the first one included, so any non-empty result starts
  // with a space.
  out.push_back(' ');
  out.append(text);
}

}  // namespace

std::vector<std::string_view> agent_memory_task_words(std::string_view task) {
  // Every byte of a multi-byte UTF-8 character is a non-letter, so splitting
  // bytes gives the same words as splitting decoded characters.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < task.size()) {
    if (!is_ascii_letter(task[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < task.size() && is_ascii_letter(task[i])) ++i;
    // The views point into task, so they stay valid only as long as the caller's text does.
    words.push_back(task.substr(start, i - start));
  }
  return words;
}

bool agent_memory_task_contains_any_word(std::string_view task, std::span<const std::string_view> words) {
  return any_word(agent_memory_task_words(task), words);
}

bool agent_memory_task_contains_word_pair(std::string_view task, std::span<const std::string_view> first,
                                          std::span<const std::string_view> second) {
  return word_pair(agent_memory_task_words(task), first, second);
}

std::string agent_memory_paragraphs(std::string_view task) {
  const std::vector<std::string_view> words = agent_memory_task_words(task);
  const Bindings& text = bindings();
  std::string out;
  for (const std::string& paragraph : text.fixed) append_paragraph(out, paragraph);

  bool first_person = any_word(words, kFirstPerson);
  bool second_person = any_word(words, kSecondPerson);
  if (first_person && second_person) {
    append_paragraph(out, text.role);
  } else if (first_person) {
    append_paragraph(out, text.first_person_subject);
    if (any_word(words, kDecision)) append_paragraph(out, text.choice);
  } else if (second_person) {
    append_paragraph(out, text.second_person_subject);
  }

  // The pair must be adjacent and in order: "most recent" matches, but "recent most" and "most
  // really recent" do not.
  if (any_word(words, kCurrent) || word_pair(words, kMost, kRecent)) append_paragraph(out, text.current_latest);
  // "today" matches through kDay alone, while "last week" and "next friday" match through the
  // pair.
  if (any_word(words, kDay) || word_pair(words, kRelative, kCalendarUnit)) {
    append_paragraph(out, text.relative_calendar);
  }

  bool count = word_pair(words, kHow, kMany) || word_pair(words, kNumberOrCount, kOf);
  // This flag guards the words.front() calls below, which would be undefined on an empty list.
  bool starts_with = !words.empty();
  // "Which names do you know" starts with an interrogative and holds a quantifier, so it asks for
  // a complete list. "List all" qualifies through its first word alone.
  bool complete_list = (starts_with && is_one_of(words.front(), kInterrogative) && any_word(words, kQuantifier)) ||
                       (starts_with && is_one_of(words.front(), kList)) || word_pair(words, kPleaseOrYou, kList);
  // Count is tested first, so a task holding both "how many" and a leading "list" gets only the
  // count binding.
  if (count) {
    append_paragraph(out, text.count);
  } else if (complete_list) {
    append_paragraph(out, text.complete_list);
  }
  return out;
}

}  // namespace qv
