/*
 * Readers that return either a value taken from the tool arguments or the error text the client
 * will see.
 */
#include "mcp/memory_tools/drawer_arguments.h"

#include "mcp/frame/arguments.h"

namespace qv {

Result<std::string_view, std::string> drawer_id_argument(const json::Value& arguments) {
  if (auto id = optional_string(arguments, "id")) return *id;
  if (auto id = optional_string(arguments, "drawer_id")) return *id;
  return err(std::string("missing string field: id or drawer_id"));
}

Result<std::optional<PrivacyClass>, std::string> optional_privacy_class(const json::Value& arguments,
                                                                        std::string_view key) {
  auto text = optional_string(arguments, key);
  if (!text) return std::optional<PrivacyClass>();
  auto privacy = privacy_class_from_str(*text);
  // The parse error of privacy_class_from_str is passed through unchanged.
  if (!privacy) return err(std::move(privacy).error());
  return std::optional<PrivacyClass>(*privacy);
}

}  // namespace qv
