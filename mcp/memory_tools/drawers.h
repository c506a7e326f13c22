#pragma once
// Drawer tools: file, read, list and change drawers of the durable store.
// Each handler opens the store of `store_dir` for the one call; every store
// failure is answered with durable_store_error_text. Results are JSON objects
// (keys in byte order); a drawer that has no JSON form is shown as null.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_add_drawer: reads privacy_class (default internal), the metadata
// text (default {}) and assets, opens the store (creating its directory),
// then content, wing, room (required) and the optional ids and source
// fields. Result: {drawer_id, record}.
Result<json::Value, std::string> add_drawer_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments);

// quorvalent_get_drawer: the live drawer of `id` (else `drawer_id`), or
// "record not found: <id>". Result: {record}.
Result<json::Value, std::string> get_drawer_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments);

// quorvalent_list_drawers: the drawers the argument scope admits, in id
// order, without those above `privacy_ceiling`, at most `limit` of them.
// Result: {count, records}.
Result<json::Value, std::string> list_drawers_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments);

// quorvalent_update_drawer: checks every argument before opening the store,
// then changes the drawer `id`. An update with nothing but the id still
// rewrites and logs the drawer. Result: {record}.
Result<json::Value, std::string> update_drawer_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments);

}  // namespace qv
