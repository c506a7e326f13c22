#include "mcp/resources.h"

#include "mcp/lib/arguments.h"

namespace qv {

std::span<const std::string_view> resource_uris() { return {}; }

json::Value resource_descriptor(std::string_view uri) {
  json::Object descriptor;
  descriptor.emplace("uri", std::string(uri));
  return descriptor;
}

Result<json::Value, std::string> resource_read_payload(const std::filesystem::path&, const json::Value& params) {
  auto uri = required_string(params, "uri");
  if (!uri.ok()) return err(std::move(uri.error()));
  return err("resource not found: " + std::string(*uri));
}

}  // namespace qv
