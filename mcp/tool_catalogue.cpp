/*
 * Builds the tools/list catalogue: each name becomes a JSON object holding only its `name` member,
 * in the order given.
 */
#include "mcp/tool_catalogue.h"

#include <string>

namespace qv {

json::Value tool_descriptor(std::string_view name) {
  json::Object descriptor;
  descriptor.emplace("name", std::string(name));
  return descriptor;
}

json::Array tool_descriptor_list(std::span<const std::string_view> names) {
  json::Array descriptors;
  // One descriptor per name, so the array is sized once up front.
  descriptors.reserve(names.size());
  for (std::string_view name : names) descriptors.push_back(tool_descriptor(name));
  return descriptors;
}

}  // namespace qv
