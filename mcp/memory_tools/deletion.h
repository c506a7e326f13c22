#pragma once
// Drawer deletion tools: delete (to a tombstone), restore, list and purge
// tombstones, and the duplicate check. They read the drawer id from `id`
// only ("missing string field: id" before the store is opened). Every store
// failure is answered with durable_store_error_text. A tombstone or drawer
// without a JSON form is shown as null.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// quorvalent_delete_drawer: moves the live drawer to a tombstone. Result:
// {tombstone}.
Result<json::Value, std::string> tombstone_drawer_payload(const std::filesystem::path& store_dir,
                                                          const json::Value& arguments);

// quorvalent_restore_drawer: makes the tombstoned drawer live again, under
// its old id. Result: {record}.
Result<json::Value, std::string> restore_drawer_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments);

// quorvalent_list_tombstones: the first `limit` tombstones (all without a
// usable limit) in id order. Result: {count, tombstones}.
Result<json::Value, std::string> list_tombstones_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments);

// quorvalent_purge_tombstone: deletes a tombstone for good. Result:
// {purged: true, tombstone}.
Result<json::Value, std::string> purge_tombstone_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments);

// quorvalent_check_duplicate: the first live drawer, in id order, inside the
// argument scope and privacy ceiling whose trimmed content equals the
// trimmed `content` or whose source hash equals `source_hash`. Fails with
// "quorvalent_check_duplicate requires content or source_hash" when neither
// is a string. Result: {duplicate, matched_by, record}.
Result<json::Value, std::string> check_duplicate_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments);

}  // namespace qv
