#include "mcp/frame/embedded_data.h"

#include <stdexcept>

#include "base/embedded.h"

namespace qv {

namespace {

std::string_view embedded_bytes(std::string_view file) {
  std::optional<std::string_view> bytes = embedded_file(file);
  // data_fault never returns, so *bytes is reached only when the file was found.
  if (!bytes) data_fault(file, "not embedded");
  return *bytes;
}

}  // namespace

void data_fault(std::string_view file, std::string_view what) {
  std::string text = "embedded ";
  text.append(file);
  text.append(": ");
  text.append(what);
  throw std::logic_error(text);
}

json::Value embedded_json(std::string_view file) {
  auto parsed = json::parse(embedded_bytes(file));
  if (!parsed) data_fault(file, parsed.error().to_string());
  return std::move(*parsed);
}

std::string_view embedded_text(std::string_view file) {
  std::string_view text = embedded_bytes(file);
  // Only one line feed is removed: "a\n\n" becomes "a\n".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::vector<std::string> embedded_paragraphs(std::string_view file) {
  std::string_view text = embedded_bytes(file);
  std::vector<std::string> paragraphs;
  bool in_paragraph = false;
  // Example: "\n\nOne.\nTwo.\n\nThree." gives ["One. Two.", "Three."]. Leading or repeated empty
  // lines only reset in_paragraph and add nothing.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line with no line feed, end is npos, so substr takes the rest and the whole
    // remainder is dropped, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) {
      in_paragraph = false;
      continue;
    }
    if (in_paragraph) {
      paragraphs.back().push_back(' ');
      paragraphs.back().append(line);
    } else {
      paragraphs.emplace_back(line);
      in_paragraph = true;
    }
  }
  return paragraphs;
}

const json::Value& data_member(std::string_view file, const json::Value& row, std::string_view key) {
  const json::Value* value = row.find(key);
  if (value == nullptr) data_fault(file, "a row lacks " + std::string(key));
  return *value;
}

const json::String& data_string(std::string_view file, const json::Value& row, std::string_view key) {
  // as_string yields null for a member that exists but is not a string, so a wrong type gets its
  // own message, separate from a missing key.
  const json::String* text = data_member(file, row, key).as_string();
  if (text == nullptr) data_fault(file, std::string(key) + " is not a string");
  return *text;
}

const json::Array& data_array(std::string_view file, const json::Value& row, std::string_view key) {
  const json::Array* array = data_member(file, row, key).as_array();
  if (array == nullptr) data_fault(file, std::string(key) + " is not an array");
  return *array;
}

}  // namespace qv
