/*
 * Builds the prompt table once from the embedded prompts.json, then answers the prompt list and
 * prompt requests from it. Each row becomes a Prompt holding its descriptor JSON, its arguments, a
 * head cut into text pieces and argument slots, and a body made of fixed paragraphs.
 * prompt_get_payload looks up the prompt by name, collects the argument values, fills the head's
 * slots and appends the body. For the agent-memory prompt only, it then appends the paragraphs
 * chosen from the words of the first argument.
 */
#include "mcp/catalogue/prompts.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "mcp/catalogue/agent_memory_words.h"
#include "mcp/frame/arguments.h"
#include "mcp/frame/embedded_data.h"

namespace qv {

namespace {

constexpr std::string_view kCatalogueFile = "prompts.json";
// The one prompt whose guidance grows with the words of its first argument.
constexpr std::string_view kAgentMemoryPrompt = "quorvalent_agent_memory_context";

struct PromptArgument {
  std::string name;
  bool required = false;
  // This stays empty for the required argument, because load_prompt reads "default" only for
  // optional ones.
  std::string default_value;  // optional arguments
};

// A piece of a message head: fixed text, or the slot of an argument.
struct HeadPiece {
  std::string text;
  // The type is signed so that -1 can mark a text piece; prompt_get_payload casts it back to
  // size_t only after checking that it is non-negative.
  std::ptrdiff_t argument = -1;  // index into Prompt::arguments; -1 for text
};

struct Prompt {
  std::string name;
  json::Value descriptor;
  std::string message_description;
  std::vector<PromptArgument> arguments;
  std::vector<HeadPiece> head;
  std::string body;  // the fixed text after the head
};

// Cuts a head into text and "{argument}" slots. Every argument has exactly
// one slot and the slots follow the order of the arguments.
std::vector<HeadPiece> parse_head(const std::string& head, const Prompt& prompt) {
  std::vector<HeadPiece> pieces;
  size_t next_argument = 0;
  size_t at = 0;
  while (at < head.size()) {
    // For example, the head "Recall {task} for {scope}." with the arguments task and scope gives
    // the pieces "Recall ", slot 0, " for ", slot 1 and ".".
    size_t open = head.find('{', at);
    if (open == std::string::npos) {
      pieces.push_back({head.substr(at), -1});
      break;
    }
    // No empty text piece is added when the head starts with a slot or when two slots touch.
    if (open > at) pieces.push_back({head.substr(at, open - at), -1});
    size_t close = head.find('}', open);
    if (close == std::string::npos) data_fault(kCatalogueFile, prompt.name + ": unclosed slot in head");
    // The slot name is everything between the braces, taken as it is; a second '{' inside it does
    // not start another slot.
    std::string slot = head.substr(open + 1, close - open - 1);
    // Slots must name the arguments in declaration order, each exactly once, so a repeated or
    // reordered name is a data fault.
    if (next_argument >= prompt.arguments.size() || prompt.arguments[next_argument].name != slot) {
      data_fault(kCatalogueFile, prompt.name + ": slot {" + slot + "} out of argument order");
    }
    pieces.push_back({{}, static_cast<std::ptrdiff_t>(next_argument)});
    ++next_argument;
    at = close + 1;
  }
  // After the last slot, this catches arguments that never appear in the head; a head with no
  // slots also fails here, because every prompt has arguments.
  if (next_argument != prompt.arguments.size()) data_fault(kCatalogueFile, prompt.name + ": an argument has no slot");
  return pieces;
}

Prompt load_prompt(const json::Value& row) {
  constexpr std::string_view file = kCatalogueFile;
  Prompt prompt;
  prompt.name = data_string(file, row, "name");
  prompt.message_description = data_string(file, row, "message_description");

  json::Array argument_descriptors;
  for (const json::Value& argument_row : data_array(file, row, "arguments")) {
    PromptArgument argument;
    argument.name = data_string(file, argument_row, "name");
    // as_bool gives nothing for a non-boolean value, so "required": "yes" is a fault rather than
    // being read as true.
    std::optional<bool> required = data_member(file, argument_row, "required").as_bool();
    if (!required) data_fault(file, prompt.name + ": required is not a boolean");
    argument.required = *required;
    // The first argument is the one required argument.
    if (argument.required != prompt.arguments.empty()) {
      data_fault(file, prompt.name + ": only the first argument is required");
    }
    if (!argument.required) argument.default_value = data_string(file, argument_row, "default");
    argument_descriptors.push_back(json::Object{
        {"description", data_string(file, argument_row, "description")},
        {"name", argument.name},
        {"required", argument.required},
    });
    prompt.arguments.push_back(std::move(argument));
  }
  // Every prompt needs at least one argument; prompt_get_payload relies on this when it reads
  // values.front().
  if (prompt.arguments.empty()) data_fault(file, prompt.name + ": no arguments");

  prompt.descriptor = json::Object{
      {"arguments", std::move(argument_descriptors)},
      {"description", data_string(file, row, "description")},
      {"name", prompt.name},
      {"title", data_string(file, row, "title")},
  };
  // parse_head reads prompt.arguments and prompt.name, so it must run after the argument loop has
  // filled them.
  prompt.head = parse_head(data_string(file, row, "head"), prompt);
  const std::string& body_prefix = data_string(file, row, "body_prefix");
  for (const std::string& paragraph : embedded_paragraphs(data_string(file, row, "body"))) {
    // body_prefix goes before every paragraph, not only the first.
    prompt.body.append(body_prefix);
    prompt.body.append(paragraph);
  }
  return prompt;
}

// Built once: the table never changes while the server runs.
const std::vector<Prompt>& prompt_table() {
  // The lambda runs once, on the first call, and the static's initialisation is thread-safe; every
  // later call returns the same table.
  static const std::vector<Prompt> table = [] {
    json::Value rows = embedded_json(kCatalogueFile);
    if (!rows.is_array()) data_fault(kCatalogueFile, "not an array");
    std::vector<Prompt> prompts;
    for (const json::Value& row : *rows.as_array()) prompts.push_back(load_prompt(row));
    return prompts;
  }();
  return table;
}

// This is a linear scan in table order, so if two prompts share a name, the first one wins.
const Prompt* find_prompt(std::string_view name) {
  for (const Prompt& prompt : prompt_table()) {
    if (prompt.name == name) return &prompt;
  }
  return nullptr;
}

}  // namespace

json::Value prompt_descriptor(std::string_view name) {
  const Prompt* prompt = find_prompt(name);
  return prompt == nullptr ? json::Value() : prompt->descriptor;
}

json::Value prompts_list_payload() {
  json::Array prompts;
  for (const Prompt& prompt : prompt_table()) prompts.push_back(prompt.descriptor);
  return json::Object{{"prompts", std::move(prompts)}};
}

Result<json::Value, std::string> prompt_get_payload(const json::Value& params) {
  auto name = required_string(params, "name");
  if (!name.ok()) return err(std::move(name.error()));
  // Absent arguments read as this null value, so required_string then reports a required argument
  // as missing.
  static const json::Value kNoArguments;
  const json::Value* arguments = params.find("arguments");
  if (arguments == nullptr) arguments = &kNoArguments;

  const Prompt* prompt = find_prompt(*name);
  if (prompt == nullptr) return err("unknown prompt: " + std::string(*name));

  // Values are views into params, used exactly as given.
  std::vector<std::string_view> values;
  for (const PromptArgument& argument : prompt->arguments) {
    if (argument.required) {
      auto value = required_string(*arguments, argument.name);
      if (!value.ok()) return err(std::move(value.error()));
      values.push_back(*value);
    } else {
      // An optional argument that is absent, or given as a non-string, takes the default from the
      // table.
      values.push_back(optional_string(*arguments, argument.name).value_or(argument.default_value));
    }
  }

  std::string text;
  for (const HeadPiece& piece : prompt->head) {
    if (piece.argument < 0) {
      text.append(piece.text);
    } else {
      // piece.argument indexes prompt->arguments, and values has one entry per argument, so the
      // index is always in range.
      text.append(values[static_cast<size_t>(piece.argument)]);
    }
  }
  text.append(prompt->body);
  // values.front() is the required first argument; it always exists because load_prompt rejects
  // prompts with no arguments.
  if (prompt->name == kAgentMemoryPrompt) text.append(agent_memory_paragraphs(values.front()));

  json::Object content{{"text", std::move(text)}, {"type", "text"}};
  json::Object message{{"content", std::move(content)}, {"role", "user"}};
  return json::Value(json::Object{
      {"description", prompt->message_description},
      {"messages", json::Array{std::move(message)}},
  });
}

}  // namespace qv
