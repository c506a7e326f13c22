/*
 * Serves an empty prompt catalogue: prompts/list answers an empty array, and prompts/get always
 * fails with the argument reader's error or "unknown prompt: <name>".
 */
#include "mcp/prompts.h"

#include "mcp/lib/arguments.h"

namespace qv {

json::Value prompts_list_payload() {
  json::Object result;
  result.emplace("prompts", json::Array{});
  return result;
}

Result<json::Value, std::string> prompt_get_payload(const json::Value& params) {
  auto name = required_string(params, "name");
  if (!name.ok()) return err(std::move(name.error()));
  return err("unknown prompt: " + std::string(*name));
}

}  // namespace qv
