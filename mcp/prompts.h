#pragma once
// The prompt catalogue (prompts/list) and prompts/get.

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// {"prompts": [descriptors in table order]}.
json::Value prompts_list_payload();

// The prompts/get result for params' `name` and `arguments`, or an error
// text: "missing string field: name" without a string name, "unknown prompt:
// <name>" for a name outside the table, "missing string field: <argument>"
// for a missing required argument.
Result<json::Value, std::string> prompt_get_payload(const json::Value& params);

}  // namespace qv
