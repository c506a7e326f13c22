/*
 * Turns tool arguments into calls on LocalMemoryStore that move a drawer to a tombstone, restore
 * it, list or purge tombstones, or look for a duplicate among live drawers. Each handler reads and
 * checks its arguments, opens the store for that one call, asks it for one change or listing, and
 * wraps the answer in a JSON object. Handlers that take an id check store_directory_absent first,
 * so a store that was never created answers with a not-found text without being opened; listing
 * and the duplicate check open the store directly.
 */
#include "mcp/memory_tools/deletion.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/unicode.h"
#include "core/store/durable.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

// A conversion error is dropped here and the tombstone goes out as null, so the call itself still
// succeeds.
json::Value tombstone_value(const TombstoneRecord& tombstone) {
  auto value = to_json_value(tombstone);
  return value.ok() ? std::move(value).value() : json::Value(nullptr);
}

}  // namespace

Result<json::Value, std::string> tombstone_drawer_payload(const std::filesystem::path& store_dir,
                                                          const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  // A missing store directory can hold no drawer, so the id is reported as not found without
  // opening the store.
  if (store_directory_absent(store_dir)) return err(drawer_not_found_text(*id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto tombstone = store->tombstone(*id);
  if (!tombstone) return err(durable_store_error_text(tombstone.error()));
  json::Object result;
  result.emplace("tombstone", tombstone_value(*tombstone));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> restore_drawer_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  // Restore looks for a tombstone, so a missing directory is reported with the tombstone not-found
  // text, not the drawer one.
  if (store_directory_absent(store_dir)) return err(tombstone_not_found_text(*id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto record = store->restore_tombstone(*id);
  if (!record) return err(durable_store_error_text(record.error()));
  json::Object result;
  result.emplace("record", encoded(*record));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> list_tombstones_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments) {
  const std::optional<uint64_t> limit = optional_usize(arguments, "limit");
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  json::Array tombstones;
  for (const TombstoneRecord* tombstone : store->list_tombstones()) {
    // Checked before each push, so a limit of 0 yields an empty list, and a limit of 2 over five
    // tombstones stops at the third with two kept.
    if (limit && tombstones.size() >= *limit) break;
    tombstones.push_back(tombstone_value(*tombstone));
  }
  json::Object result;
  // count is the length of the returned array after the limit, not the number of tombstones in the
  // store.
  result.emplace("count", tombstones.size());
  result.emplace("tombstones", std::move(tombstones));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> purge_tombstone_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments) {
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());
  if (store_directory_absent(store_dir)) return err(tombstone_not_found_text(*id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto tombstone = store->purge_tombstone(*id);
  if (!tombstone) return err(durable_store_error_text(tombstone.error()));
  json::Object result;
  result.emplace("purged", true);
  result.emplace("tombstone", tombstone_value(*tombstone));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> check_duplicate_payload(const std::filesystem::path& store_dir,
                                                         const json::Value& arguments) {
  std::optional<std::string_view> content = optional_string(arguments, "content");
  // Trimmed once here, while each record's content is trimmed in the loop, so "  note" followed by
  // a line feed matches "note". Content of only white space trims to an empty text, which still
  // counts as given.
  if (content) content = trim_white_space(*content);
  const std::optional<std::string_view> source_hash = optional_string(arguments, "source_hash");
  if (!content && !source_hash) {
    return err(std::string("quorvalent_check_duplicate requires content or source_hash"));
  }
  const Scope scope = scope_from_arguments(arguments);
  auto ceiling = privacy_ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));

  json::Object result;
  for (const MemoryRecord* stored : store->list()) {
    const MemoryRecord& record = *stored;
    // Scope and privacy filter first, so a record outside the caller's scope or above the ceiling
    // is never reported as a duplicate.
    if (!scope.matches_record(record) || !privacy_admits(*ceiling, record.privacy_class)) continue;
    const bool by_content = content && trim_white_space(record.content) == *content;
    // A record with no source hash never matches by source.
    const bool by_source = source_hash && record.source_hash && *record.source_hash == *source_hash;
    if (!by_content && !by_source) continue;
    result.emplace("duplicate", true);
    // When content and source hash both match, content is reported.
    result.emplace("matched_by", by_content ? "content" : "source_hash");
    result.emplace("record", encoded(record));
    return json::Value(std::move(result));
  }
  // With no match the same three keys are present, holding false and nulls, so callers can read
  // them either way.
  result.emplace("duplicate", false);
  result.emplace("matched_by", nullptr);
  result.emplace("record", nullptr);
  return json::Value(std::move(result));
}

}  // namespace qv
