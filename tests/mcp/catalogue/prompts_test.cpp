// The prompt catalogue, prompts/get and the agent-memory word rules, in
// process.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/catalogue/agent_memory_words.h"
#include "mcp/catalogue/prompts.h"

namespace qv {
namespace {

// The expected listing order. The listing test compares position by position.
const std::vector<std::string> kPromptNames = {
    "quorvalent_agent_memory_context",     "quorvalent_memory_capture_review",
    "quorvalent_benchmark_gates_runbook",  "quorvalent_production_readiness_runbook",
    "quorvalent_mesh_import_replay_runbook", "quorvalent_mesh_key_custody_runbook",
    "quorvalent_mesh_daemon_loop_runbook", "quorvalent_mesh_pairing_runbook",
    "quorvalent_private_scorecard_runbook", "quorvalent_omni_modal_memory_runbook",
};

// Builds prompts/get params of the form {name, arguments}.
json::Value get_params(std::string_view name, json::Value arguments) {
  return json::Object{{"name", name}, {"arguments", std::move(arguments)}};
}

// The message text of a successful prompts/get.
std::string message_text(const json::Value& params) {
  auto result = prompt_get_payload(params);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  if (!result.ok()) return {};
  // On failure the helper has already returned an empty string, so callers' prefix and size checks
  // fail instead of crashing.
  const json::Array& messages = *result->find("messages")->as_array();
  EXPECT_EQ(messages.size(), 1u);
  return *messages[0].find("content")->find("text")->as_string();
}

// Sentences of a fixed paragraph: its sentences end in ". " and the last one
// in a full stop; no sentence holds ". " inside.
size_t count_sentences(std::string_view paragraph) {
  // Counts one for a final full stop plus one per ". ". For example, "A b. C d." finds one ". "
  // and ends in '.', giving 2. The search restarts one byte past each hit.
  size_t count = paragraph.ends_with('.') ? 1 : 0;
  for (size_t at = paragraph.find(". "); at != std::string_view::npos; at = paragraph.find(". ", at + 1)) ++count;
  return count;
}

TEST(PromptCatalogue, ListsTheTenPromptsInTableOrder) {
  json::Value list = prompts_list_payload();
  ASSERT_EQ(list.as_object()->size(), 1u);
  const json::Array& prompts = *list.find("prompts")->as_array();
  ASSERT_EQ(prompts.size(), kPromptNames.size());
  for (size_t i = 0; i < prompts.size(); ++i) {
    SCOPED_TRACE(kPromptNames[i]);
    EXPECT_EQ(*prompts[i].find("name")->as_string(), kPromptNames[i]);
    // Each descriptor has four keys. Prompts have three arguments, except the scorecard prompt,
    // which has four. Only the first argument is required, and every other description must begin
    // with "Optional".
    EXPECT_EQ(prompts[i].as_object()->size(), 4u);
    EXPECT_EQ(prompts[i], prompt_descriptor(kPromptNames[i]));
    const json::Array& arguments = *prompts[i].find("arguments")->as_array();
    EXPECT_EQ(arguments.size(), kPromptNames[i] == "quorvalent_private_scorecard_runbook" ? 4u : 3u);
    for (size_t a = 0; a < arguments.size(); ++a) {
      EXPECT_EQ(arguments[a].as_object()->size(), 3u);
      EXPECT_EQ(*arguments[a].find("required"), json::Value(a == 0));
      const std::string& description = *arguments[a].find("description")->as_string();
      EXPECT_EQ(description.starts_with("Optional"), a != 0) << description;
    }
  }
  // Lookup is exact: a trailing space gives a null descriptor.
  EXPECT_TRUE(prompt_descriptor("quorvalent_agent_memory_context ").is_null());
}

TEST(PromptCatalogue, FirstDescriptorPrintsItsArgumentsFirst) {
  // Compact output sorts keys, so "arguments" prints before "description", "name" and "title".
  std::string compact = json::to_compact(prompt_descriptor("quorvalent_agent_memory_context"));
  EXPECT_TRUE(compact.starts_with(
      R"({"arguments":[{"description":"The current user task or question to ground against local memory.",)"
      R"("name":"task","required":true},)"))
      << compact;
  EXPECT_TRUE(compact.ends_with(
      R"("description":"Retrieve a bounded local Quorvalent context pack for a task instead of replaying full history.",)"
      R"("name":"quorvalent_agent_memory_context","title":"Use Local Agent Memory"})"))
      << compact;
}

TEST(PromptGet, ErrorsNameTheMissingFieldOrTheUnknownPrompt) {
  struct Case {
    const char* what;
    json::Value params;
    std::string error;
  };
  // The name is checked first: null params, a missing name or a non-string name all read as
  // missing. Names are not case-folded or trimmed. After that, non-object arguments and a
  // non-string or null task are reported as a missing task.
  const Case cases[] = {
      {"no params", json::Value(), "missing string field: name"},
      {"arguments without a name", json::Object{{"arguments", json::Object{{"task", "t"}}}},
       "missing string field: name"},
      {"numeric name", json::Object{{"name", 5}}, "missing string field: name"},
      {"capitals", json::Object{{"name", "QUORVALENT_AGENT_MEMORY_CONTEXT"}},
       "unknown prompt: QUORVALENT_AGENT_MEMORY_CONTEXT"},
      {"trailing space", get_params("quorvalent_agent_memory_context ", json::Object{{"task", "t"}}),
       "unknown prompt: quorvalent_agent_memory_context "},
      {"empty name", json::Object{{"name", ""}}, "unknown prompt: "},
      // The name is checked before any argument is read.
      {"unknown name without arguments", json::Object{{"name", "nope"}}, "unknown prompt: nope"},
      {"no arguments", json::Object{{"name", "quorvalent_agent_memory_context"}}, "missing string field: task"},
      {"arguments a string", get_params("quorvalent_agent_memory_context", "task"), "missing string field: task"},
      {"task a number", get_params("quorvalent_agent_memory_context", json::Object{{"task", 1}}),
       "missing string field: task"},
      {"task null", get_params("quorvalent_agent_memory_context", json::Object{{"task", nullptr}}),
       "missing string field: task"},
  };
  for (const Case& c : cases) {
    auto result = prompt_get_payload(c.params);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

TEST(PromptGet, EveryPromptRequiresItsFirstArgument) {
  json::Value list = prompts_list_payload();
  for (const json::Value& descriptor : *list.find("prompts")->as_array()) {
    const std::string& name = *descriptor.find("name")->as_string();
    const std::string& first = *(*descriptor.find("arguments")->as_array())[0].find("name")->as_string();
    // Only an unrelated key is sent, so each prompt's first argument is absent. The error must
    // name the argument exactly as its descriptor does.
    auto result = prompt_get_payload(get_params(name, json::Object{{"other", "x"}}));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), "missing string field: " + first);
  }
}

TEST(PromptGet, ResultHoldsTheMessageDescriptionAndOneUserMessage) {
  // Checks only the result's shape: a description plus one user message of type text. The text
  // itself comes from message_text with the same params.
  auto result = prompt_get_payload(get_params("quorvalent_memory_capture_review", json::Object{{"session_context", "c"}}));
  ASSERT_TRUE(result.ok());
  json::Value expected = json::Object{
      {"description", "Review candidate memories before saving them to the local Quorvalent store."},
      {"messages", json::Array{json::Object{
                       {"content", json::Object{{"text", message_text(get_params("quorvalent_memory_capture_review",
                                                                                json::Object{{"session_context", "c"}}))},
                                                {"type", "text"}}},
                       {"role", "user"},
                   }}},
  };
  EXPECT_EQ(*result, expected);
}

// Each prompt's head with chosen arguments, followed by its fixed paragraphs:
// their sizes (leading line feeds or space included) and sentence counts.
struct MessageCase {
  const char* name;
  json::Value arguments;
  std::string head;
  // " " for the agent-memory prompt, whose paragraphs are joined by a space, and "\n\n" for every
  // other prompt.
  std::string paragraph_start;  // what begins each fixed paragraph
  // Each size includes its leading separator.
  std::vector<size_t> paragraph_bytes;
  std::vector<size_t> paragraph_sentences;  // 0: not counted
};

std::vector<MessageCase> message_cases() {
  return {
      {"quorvalent_agent_memory_context",
       json::Object{{"task", "Where did we park?"}},
       "Use Quorvalent as local-first agent memory for this task: Where did we park?\n\nBefore answering from memory, "
       "call `quorvalent_context_pack` with `query` set to the task, `limit` around 5, `privacy_ceiling` set to "
       "`internal`, and `max_chars` set to `4000` unless the user asks for a different budget.",
       " ",
       // The guidance, then the event-time, relative-calendar and speaker paragraphs.
       {4104, 206, 485, 651},
       {0, 2, 3, 7}},
      {"quorvalent_memory_capture_review",
       json::Object{{"session_context", "ctx"}, {"source_uri", "file:///a.png"}, {"modality", "image"}},
       "Review this context for possible local Quorvalent memory proposals:\n\nctx\n\nSource URI: file:///a.png\n"
       "Modality hint: image",
       "\n\n",
       {709},
       {6}},
      {"quorvalent_benchmark_gates_runbook",
       json::Object{{"change_scope", "docs"}},
       "Prepare a Quorvalent benchmark gate review for this change scope: docs\n\nChanged paths/modules: not "
       "provided\nRetrieval ranking, candidate selection, evidence construction, or benchmark evaluation touched: "
       "unknown",
       "\n\n",
       {2843},
       {10}},
      {"quorvalent_production_readiness_runbook",
       json::Object{{"readiness_goal", "GA review"}, {"allow_cleanroom_smoke_plan", "true"}},
       "Prepare a Quorvalent production-readiness review for this objective: GA review\n\nRelease or component "
       "scope: not provided\nClean-room production smoke checklist may be prepared: true",
       "\n\n",
       {7976, 1742, 2011},
       {16, 4, 4}},
      {"quorvalent_mesh_import_replay_runbook",
       json::Object{{"workflow_goal", "g"}, {"peer_scope", "p"}},
       "Prepare a Quorvalent remote-result import or encrypted operation replay workflow for this local objective: "
       "g\n\nPeer/result/operation scope: p\nOperator says future execution may be allowed: false",
       "\n\n",
       {3778},
       {13}},
      {"quorvalent_mesh_key_custody_runbook",
       json::Object{{"custody_goal", "g"}, {"target_backend", "os_keychain"}, {"allow_migration", "maybe"}},
       "Prepare a Quorvalent local mesh key-custody workflow for this objective: g\n\nPlanned target backend: "
       "os_keychain\nOperator says migration may be allowed: maybe",
       "\n\n",
       {4410},
       {11}},
      {"quorvalent_mesh_daemon_loop_runbook",
       json::Object{{"loop_goal", "sweep"}},
       "Prepare a Quorvalent encrypted peer-RPC daemon-loop workflow for this local objective: sweep\n\nPeer "
       "scope: not provided\nApproved worker actions may be used: false",
       "\n\n",
       {8743},
       {19}},
      // Non-strings count as absent: the flag and the scope take their defaults.
      {"quorvalent_mesh_pairing_runbook",
       json::Object{{"pairing_goal", "g"}, {"allow_enrollment", true}, {"peer_scope", 7}},
       "Prepare a Quorvalent local mesh pairing workflow for this objective: g\n\nPeer scope: not provided\n"
       "Operator says enrollment may be approved: false",
       "\n\n",
       {6737},
       {20}},
      {"quorvalent_private_scorecard_runbook",
       json::Object{{"benchmark", "state-bench"}, {"include_long_gates", "true"}},
       "Prepare an internal Quorvalent private scorecard workflow for benchmark/lane `state-bench`.\n\nSanitized "
       "aggregate metrics paths: not provided\nExternal benchmark manifest path: not provided\nInclude long "
       "retrieval gates: true",
       "\n\n",
       {2420},
       {9}},
      {"quorvalent_omni_modal_memory_runbook",
       json::Object{{"workflow_goal", "capture"}, {"source_scope", "image/png"}},
       "Prepare a Quorvalent omni-modal memory workflow for this objective: capture\n\nSource or modality scope: "
       "image/png\nMemory proposal tools may be prepared: false",
       "\n\n",
       {2846},
       {11}},
  };
}

TEST(PromptGet, MessagesAreTheHeadThenTheFixedParagraphsAtTheirSizes) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.name);
    std::string text = message_text(get_params(c.name, c.arguments));
    // Shows the head plus 40 more bytes on mismatch, to make the divergence visible.
    ASSERT_TRUE(text.starts_with(c.head)) << text.substr(0, c.head.size() + 40);
    size_t total = c.head.size();
    for (size_t bytes : c.paragraph_bytes) total += bytes;
    EXPECT_EQ(text.size(), total);

    std::string_view rest = std::string_view(text).substr(c.head.size());
    // Slices the rest of the text into paragraphs of the listed sizes. It stops early if too few
    // bytes remain; the total-size check above has already reported that. Each paragraph body must
    // be one line of ASCII bytes.
    for (size_t i = 0; i < c.paragraph_bytes.size() && rest.size() >= c.paragraph_bytes[i]; ++i) {
      std::string_view paragraph = rest.substr(0, c.paragraph_bytes[i]);
      rest.remove_prefix(c.paragraph_bytes[i]);
      EXPECT_TRUE(paragraph.starts_with(c.paragraph_start)) << "paragraph " << i;
      std::string_view body = paragraph.substr(c.paragraph_start.size());
      EXPECT_EQ(body.find('\n'), std::string_view::npos) << "paragraph " << i;
      EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
          << "paragraph " << i;
      if (c.paragraph_sentences[i] != 0) {
        EXPECT_EQ(count_sentences(body), c.paragraph_sentences[i]) << "paragraph " << i;
      }
    }
  }
}

TEST(PromptGet, TheAgentMemoryTextIsItsFixedSizePlusTheTask) {
  // The size grows by the task's byte length, so a non-ASCII task adds its UTF-8 bytes. None of
  // these tasks contains a binding word.
  for (std::string task : {"", "hello", "Where is the blue notebook?", "été"}) {
    EXPECT_EQ(message_text(get_params("quorvalent_agent_memory_context", json::Object{{"task", task}})).size(),
              5726 + task.size())
        << task;
  }
}

TEST(PromptGet, TheProductionReadinessTextIsItsFixedSizePlusTheGoal) {
  // 11901 is the fixed size when only the goal is given, so the smoke-plan flag takes its default.
  for (std::string goal : {"", "private beta go/no-go"}) {
    EXPECT_EQ(
        message_text(get_params("quorvalent_production_readiness_runbook", json::Object{{"readiness_goal", goal}}))
            .size(),
        11901 + goal.size());
  }
}

TEST(PromptGet, ArgumentValuesGoInExactlyAsGiven) {
  // Empty strings are values, and a value that looks like a slot is not
  // filled in again.
  std::string empty = message_text(get_params(
      "quorvalent_mesh_pairing_runbook",
      json::Object{{"pairing_goal", ""}, {"peer_scope", ""}, {"allow_enrollment", ""}}));
  EXPECT_TRUE(empty.starts_with("Prepare a Quorvalent local mesh pairing workflow for this objective: \n\nPeer scope: "
                                "\nOperator says enrollment may be approved: \n\n"));
  // Values are inserted once and never rescanned: "{peer_scope}" stays literal, and the escaped
  // backslash-n stays two characters.
  std::string slots = message_text(get_params(
      "quorvalent_mesh_pairing_runbook",
      json::Object{{"pairing_goal", "{peer_scope}"}, {"peer_scope", " {allow_enrollment}\\n"}}));
  EXPECT_TRUE(slots.starts_with("Prepare a Quorvalent local mesh pairing workflow for this objective: {peer_scope}"
                                "\n\nPeer scope:  {allow_enrollment}\\n\nOperator says enrollment may be approved: "
                                "false\n\n"));
}

TEST(PromptGet, TheTailDoesNotDependOnTheArguments) {
  for (const MessageCase& c : message_cases()) {
    // Skipped because its trailing binding paragraphs depend on the task words.
    if (std::string_view(c.name) == "quorvalent_agent_memory_context") continue;  // its tail follows the task
    std::string a = message_text(get_params(c.name, c.arguments));
    std::string_view tail = std::string_view(a).substr(c.head.size());
    json::Value other = json::Object{};
    // Replaces every argument with the same unrelated string. The text after the head must stay
    // unchanged, and the head itself must change.
    for (const auto& [key, value] : *c.arguments.as_object()) other[key] = "something else entirely";
    std::string b = message_text(get_params(c.name, other));
    ASSERT_GT(b.size(), tail.size()) << c.name;
    EXPECT_EQ(b.substr(b.size() - tail.size()), tail) << c.name;
    EXPECT_NE(b.substr(0, b.size() - tail.size()), c.head) << c.name;
  }
}

// The binding paragraphs that prompts/get appends for a task, by their
// opening words, in order.
std::vector<std::string> bindings_for(const std::string& task) {
  static const std::pair<const char*, const char*> kOpenings[] = {
      {"Question role binding:", "role"},
      {"Question subject binding: first-person", "first-person"},
      {"Question subject binding: second-person", "second-person"},
      {"Choice/decision binding:", "choice"},
      {"Mandatory current/latest selection binding:", "current"},
      {"Mandatory relative-calendar selection binding:", "calendar"},
      {"Mandatory count-answer binding:", "count"},
      {"Mandatory complete-list binding:", "complete-list"},
  };
  // The bindings follow the speaker paragraph, so the scan begins after the last occurrence of its
  // closing sentence.
  std::string text = message_text(get_params("quorvalent_agent_memory_context", json::Object{{"task", task}}));
  const std::string speaker_end = "Never transfer a fact between speakers.";
  size_t at = text.rfind(speaker_end);
  EXPECT_NE(at, std::string::npos);
  std::string_view rest = std::string_view(text).substr(at + speaker_end.size());
  std::vector<std::string> found;
  while (!rest.empty()) {
    EXPECT_EQ(rest.front(), ' ');
    rest.remove_prefix(1);
    const char* tag = nullptr;
    for (const auto& [opening, name] : kOpenings) {
      if (rest.starts_with(opening)) tag = name;
    }
    if (tag == nullptr) {
      ADD_FAILURE() << "unknown paragraph: " << rest.substr(0, 60);
      break;
    }
    found.push_back(tag);
    size_t next = std::string_view::npos;
    for (const auto& [opening, name] : kOpenings) {
      // The next paragraph begins at the earliest " " plus a known opening. rest starts with the
      // current opening without a space, so the current paragraph never matches itself.
      size_t candidate = rest.find(std::string(" ") + opening);
      if (candidate != std::string_view::npos && candidate < next) next = candidate;
    }
    // If no further opening is found, the current paragraph runs to the end of the text.
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
  }
  return found;
}

TEST(AgentMemoryWords, TaskWordsChooseTheBindings) {
  struct Case {
    const char* task;
    std::vector<std::string> bindings;
  };
  // As these cases show: I/me/my/mine select first-person and you selects second-person; both
  // together become the single role binding. Choice words add a binding only with first-person.
  // "most recent", "how many", and "last"/"this"/"next" before a period word match only adjacent
  // and in that order, ignoring case and punctuation. Count replaces complete-list. Paragraphs
  // always come out in the order of the openings table.
  const Case cases[] = {
      {"", {}},
      {"I", {"first-person"}},
      {"I'm", {"first-person"}},
      {"you", {"second-person"}},
      {"I you", {"role"}},
      {"I decided", {"first-person", "choice"}},
      {"my plan", {"first-person", "choice"}},
      {"mine chosen", {"first-person", "choice"}},
      {"you decided", {"second-person"}},
      {"I you decided", {"role"}},
      {"decided", {}},
      {"myself", {}},
      {"current", {"current"}},
      {"now", {"current"}},
      {"most recent", {"current"}},
      {"Most, RECENT", {"current"}},
      {"most very recent", {}},
      {"recent most", {}},
      {"yesterday", {"calendar"}},
      {"last week", {"calendar"}},
      {"this Monday", {"calendar"}},
      {"next years", {"calendar"}},
      {"last", {}},
      {"week last", {}},
      {"current yesterday", {"current", "calendar"}},
      {"how many", {"count"}},
      {"how  many", {"count"}},
      {"how-many", {"count"}},
      {"HOW MANY", {"count"}},
      {"number of", {"count"}},
      {"count of", {"count"}},
      {"many how", {}},
      {"what are all", {"complete-list"}},
      {"Who both", {"complete-list"}},
      {"which names", {"complete-list"}},
      {"where all", {"complete-list"}},
      {"list", {"complete-list"}},
      {"List the items", {"complete-list"}},
      {"please list", {"complete-list"}},
      {"what is it", {}},
      {"all what", {}},
      {"whatever all", {}},
      {"you list", {"second-person", "complete-list"}},
      {"what all I", {"first-person", "complete-list"}},
      // The count binding wins over the complete-list binding.
      {"list how many", {"count"}},
      {"what are all the number of", {"count"}},
      {"iyou", {}},
      {"me\xc3\xa9", {"first-person"}},
      {"2me_", {"first-person"}},
      {"I you decided current last week how many", {"role", "current", "calendar", "count"}},
  };
  for (const Case& c : cases) EXPECT_EQ(bindings_for(c.task), c.bindings) << "task: " << c.task;
}

TEST(AgentMemoryWords, BindingParagraphsHaveTheirSizes) {
  // Each size includes the space that joins the paragraph to the text before it.
  struct Case {
    const char* task;
    size_t added;
  };
  const Case cases[] = {
      {"I you", 236},       {"I", 164},          {"you", 162},  {"I decided", 164 + 332},
      {"now", 1062},        {"yesterday", 880},  {"how many", 561}, {"list", 698},
  };
  const size_t base = 5726;
  for (const Case& c : cases) {
    std::string text = message_text(get_params("quorvalent_agent_memory_context", json::Object{{"task", c.task}}));
    EXPECT_EQ(text.size(), base + std::string_view(c.task).size() + c.added) << c.task;
  }
}

TEST(AgentMemoryWords, SplitsAtEveryNonLetterAndComparesCaseInsensitively) {
  // Every byte that is not an ASCII letter splits words, including apostrophes, digits,
  // underscores and non-ASCII bytes. Empty pieces are dropped.
  EXPECT_EQ(agent_memory_task_words("I'm how,  many 4x_y\xc3\xa9z"),
            (std::vector<std::string_view>{"I", "m", "how", "many", "x", "y", "z"}));
  constexpr std::string_view kFirst[] = {"i", "me", "my", "mine"};
  constexpr std::string_view kHow[] = {"how"};
  constexpr std::string_view kMany[] = {"many"};
  EXPECT_TRUE(agent_memory_task_contains_any_word("What did MY sister say", kFirst));
  // Matching is by whole word, so "myself" and "iyou" do not match.
  EXPECT_FALSE(agent_memory_task_contains_any_word("myself and iyou", kFirst));
  EXPECT_TRUE(agent_memory_task_contains_word_pair("How... MANY?", kHow, kMany));
  // A word pair must be adjacent and in order: a word in between, or reversed order, fails.
  EXPECT_FALSE(agent_memory_task_contains_word_pair("how very many", kHow, kMany));
  EXPECT_FALSE(agent_memory_task_contains_word_pair("many how", kHow, kMany));
}

}  // namespace
}  // namespace qv
