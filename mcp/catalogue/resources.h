#pragma once
// The resource catalogue (resources/list) and resources/read.
//
// The catalogue is data: mcp/data/resources.json holds one row per resource in
// resources/list order; the three Markdown texts live in mcp/data/docs/. The
// JSON documents come from builders of the subsystems that own them.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The URIs of the resource table, in resources/list order.
std::span<const std::string_view> resource_uris();

// The constant descriptor of a URI of the resource table: `uri`, `name`,
// `title`, `description`, `mimeType` and `annotations` (`audience`,
// `priority`).
// REQUIRES: `uri` is one of resource_uris(); any other gives null.
json::Value resource_descriptor(std::string_view uri);

// The resources/read result for params' `uri`, or an error text:
// "missing string field: uri" when params hold no string `uri`,
// "resource not found: <uri>" for a URI outside the table (matched byte for
// byte). A JSON document is read afresh and pretty-printed; `store_dir` is
// handed to the builders that look at the store.
Result<json::Value, std::string> resource_read_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& params);

// {"contents": [{"mimeType": mime_type, "text": text, "uri": uri}]}.
json::Value resource_text(std::string_view uri, std::string_view mime_type, std::string text);

}  // namespace qv
