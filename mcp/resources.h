#pragma once
// The resource catalogue (resources/list) and resources/read.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The URIs of the resource table, in resources/list order.
std::span<const std::string_view> resource_uris();

// The constant descriptor of a URI of the resource table.
// REQUIRES: `uri` is one of resource_uris().
json::Value resource_descriptor(std::string_view uri);

// The resources/read result for params' `uri`, or an error text:
// "missing string field: uri" when params hold no string `uri`,
// "resource not found: <uri>" for a URI outside the table.
Result<json::Value, std::string> resource_read_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& params);

}  // namespace qv
