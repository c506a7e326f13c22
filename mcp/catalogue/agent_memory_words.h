#pragma once
// The word rules of the agent-memory context prompt: which binding paragraphs
// a task adds to the prompt's guidance.
//
// A task's words are its maximal runs of ASCII letters; every other character
// (digits, blanks, punctuation, underscores, any non-ASCII character)
// separates words. Words compare with list entries ASCII case-insensitively
// and whole: "I'm" holds the words "I" and "m", "myself" does not hold "my".

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The words of `task`, in order, as views into it.
std::vector<std::string_view> agent_memory_task_words(std::string_view task);

// True when some word of `task` equals some entry of `words`.
// REQUIRES: the entries are lower case.
bool agent_memory_task_contains_any_word(std::string_view task, std::span<const std::string_view> words);

// True when some word of `task` equals an entry of `first` and the word right
// after it equals an entry of `second`; separators between them do not
// matter, a word between them does. REQUIRES: the entries are lower case.
bool agent_memory_task_contains_word_pair(std::string_view task, std::span<const std::string_view> first,
                                          std::span<const std::string_view> second);

// What follows the guidance of the agent-memory prompt for `task`: the
// event-time, relative-calendar and speaker paragraphs on every call, then
// the bindings that the task's words call for, in order: the subject binding
// (role, or first-person with an optional choice binding, or second-person),
// the current/latest and relative-calendar bindings, and at most one
// answer-shape binding (count wins over complete-list). Each paragraph comes
// as one space followed by its text.
std::string agent_memory_paragraphs(std::string_view task);

}  // namespace qv
