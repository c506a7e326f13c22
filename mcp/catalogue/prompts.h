#pragma once
// The prompt catalogue (prompts/list) and prompts/get.
//
// The catalogue is data: mcp/data/prompts.json holds one entry per prompt in
// prompts/list order with its arguments, defaults, message head and the file
// of its fixed guidance under mcp/data/prompts/.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The constant descriptor of a prompt of the table: `name`, `title`,
// `description` and `arguments` (each `name`, `description`, `required`).
// REQUIRES: `name` is a prompt of the table; any other gives null.
json::Value prompt_descriptor(std::string_view name);

// {"prompts": [descriptors in table order]}.
json::Value prompts_list_payload();

// The prompts/get result for params' `name` and `arguments`, or an error
// text: "missing string field: name" without a string name, "unknown prompt:
// <name>" for a name outside the table, "missing string field: <argument>"
// for a missing required argument. Only string arguments count; any other
// value reads as absent and an optional argument then takes its default.
// Pure: the same params always give the same message.
Result<json::Value, std::string> prompt_get_payload(const json::Value& params);

}  // namespace qv
