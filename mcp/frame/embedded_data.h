#pragma once
// Reading the data files under mcp/data/ that the program embeds at build
// time (catalogues as JSON, fixed texts as Markdown). A data file that is
// missing or malformed is a build fault, not an input error: every function
// here throws std::logic_error then.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv {

// The parsed JSON of `file` (a path relative to mcp/data/).
json::Value embedded_json(std::string_view file);

// The text of `file` without its final line feed, so that a file saved with
// the usual trailing line feed yields its lines joined by line feeds.
std::string_view embedded_text(std::string_view file);

// The paragraphs of `file`: runs of non-empty lines separated by empty lines,
// each run joined into one line with single spaces. A text kept one sentence
// per line thus becomes one paragraph of sentences.
std::vector<std::string> embedded_paragraphs(std::string_view file);

// Readers of members of data rows. `file` only names the file in the fault.
const json::Value& data_member(std::string_view file, const json::Value& row, std::string_view key);
const json::String& data_string(std::string_view file, const json::Value& row, std::string_view key);
const json::Array& data_array(std::string_view file, const json::Value& row, std::string_view key);
[[noreturn]] void data_fault(std::string_view file, std::string_view what);

}  // namespace qv
