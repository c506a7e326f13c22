/*
 * Parses tool arguments into store requests (a NewMemoryRecord, an UpdateMemoryRecord or a Scope),
 * opens LocalMemoryStore for the call and returns stored drawers through `encoded`. The helpers
 * owned and text_update turn borrowed views and three-state nullable strings into owned values
 * that the requests hold. The handlers differ in when the store is opened: add opens it before
 * reading its required texts, update only after every argument has passed, and get and update
 * first answer not-found when the store directory is absent.
 */
#include "mcp/memory_tools/drawers.h"

#include <optional>
#include <utility>

#include "core/store/durable.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/drawer_arguments.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

// Copies the view so the request holds its own text instead of pointing into the arguments.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Keeps three cases apart: an absent key gives std::nullopt, JSON null an update holding an empty
// std::optional<std::string>, and a string an update holding that text.
OptionalTextUpdate text_update(NullableString given) {
  if (given.is_absent()) return std::nullopt;
  if (given.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(given.text));
}

}  // namespace

Result<json::Value, std::string> add_drawer_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments) {
  // Optional arguments are checked first, so a bad privacy class, metadata or asset list fails
  // before the store is touched.
  auto privacy = optional_privacy_class(arguments, "privacy_class");
  if (!privacy) return err(std::move(privacy).error());
  auto metadata = update_metadata_json_for_scope(arguments);
  if (!metadata) return err(std::move(metadata).error());
  auto assets = optional_asset_descriptors(arguments);
  if (!assets) return err(std::move(assets).error());

  // Opened before the required texts are read: a call without content still
  // leaves the store directory behind.
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));

  // Read in this order, so with several missing the error names content first.
  auto content = required_string(arguments, "content");
  if (!content) return err(std::move(content).error());
  auto wing = required_string(arguments, "wing");
  if (!wing) return err(std::move(wing).error());
  auto room = required_string(arguments, "room");
  if (!room) return err(std::move(room).error());

  NewMemoryRecord record;
  record.content = std::string(*content);
  record.wing = std::string(*wing);
  record.room = std::string(*room);
  record.tenant_id = owned(optional_string(arguments, "tenant_id"));
  record.user_id = owned(optional_string(arguments, "user_id"));
  record.agent_id = owned(optional_string(arguments, "agent_id"));
  record.privacy_class = privacy->value_or(PrivacyClass::Internal);
  record.source_uri = owned(optional_string(arguments, "source_uri"));
  record.source_hash = owned(optional_string(arguments, "source_hash"));
  // Assets are set only when given; otherwise the record keeps its own default.
  if (*assets) record.assets = std::move(**assets);
  record.metadata_json = std::move(*metadata).value_or("{}");

  auto stored = store->add(std::move(record));
  if (!stored) return err(durable_store_error_text(stored.error()));
  json::Object result;
  result.emplace("drawer_id", stored->id);
  result.emplace("record", encoded(*stored));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> get_drawer_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments) {
  auto id = drawer_id_argument(arguments);
  if (!id) return err(std::move(id).error());
  // Same text as a missing record, so callers cannot tell an absent store from an absent drawer.
  if (store_directory_absent(store_dir)) return err("record not found: " + std::string(*id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto found = store->get(*id);
  if (!found) return err("record not found: " + std::string(*id));
  json::Object result;
  result.emplace("record", encoded(*found));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> list_drawers_payload(const std::filesystem::path& store_dir,
                                                      const json::Value& arguments) {
  const Scope scope = scope_from_arguments(arguments);
  auto ceiling = privacy_ceiling_argument(arguments);
  if (!ceiling) return err(std::move(ceiling).error());
  const std::optional<uint64_t> limit = optional_usize(arguments, "limit");
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));

  json::Array records;
  // list_scoped applies the scope; the privacy ceiling is applied here.
  for (const MemoryRecord* record : store->list_scoped(scope)) {
    // The limit is checked before the privacy filter but counts only admitted drawers, since only
    // they are pushed: with limit 1, a first drawer above the ceiling is skipped, the second is
    // kept and the loop stops at the third.
    if (limit && records.size() >= *limit) break;
    if (!privacy_admits(*ceiling, record->privacy_class)) continue;
    records.push_back(encoded(*record));
  }
  json::Object result;
  result.emplace("count", records.size());
  result.emplace("records", std::move(records));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> update_drawer_payload(const std::filesystem::path& store_dir,
                                                       const json::Value& arguments) {
  // Unlike get, only `id` is read; `drawer_id` is ignored here.
  auto id = required_string(arguments, "id");
  if (!id) return err(std::move(id).error());

  UpdateMemoryRecord change;
  // A null or non-string value gives the same empty optional as an absent key.
  change.content = owned(optional_string(arguments, "content"));
  change.wing = owned(optional_string(arguments, "wing"));
  change.room = owned(optional_string(arguments, "room"));
  // Each id field is read as a nullable string and written through its pointer into `change`; a
  // value of the wrong type stops the call with the reader's error.
  for (auto [key, field] : {std::pair{"tenant_id", &change.tenant_id}, std::pair{"user_id", &change.user_id},
                            std::pair{"agent_id", &change.agent_id}}) {
    auto given = optional_nullable_string(arguments, key);
    if (!given) return err(std::move(given).error());
    *field = text_update(std::move(given).value());
  }
  auto privacy = optional_privacy_class(arguments, "privacy_class");
  if (!privacy) return err(std::move(privacy).error());
  change.privacy_class = *privacy;
  // Parsed whenever the key is present, whatever its value; only an absent key leaves lifecycle
  // unset.
  if (const json::Value* lifecycle = arguments.find("lifecycle")) {
    auto read = lifecycle_from_json_value(*lifecycle);
    if (!read) return err("invalid lifecycle payload: " + read.error());
    change.lifecycle = std::move(read).value();
  }
  for (auto [key, field] : {std::pair{"source_uri", &change.source_uri},
                            std::pair{"source_hash", &change.source_hash}}) {
    auto given = optional_nullable_string(arguments, key);
    if (!given) return err(std::move(given).error());
    *field = text_update(std::move(given).value());
  }
  auto assets = optional_asset_descriptors(arguments);
  if (!assets) return err(std::move(assets).error());
  change.assets = std::move(assets).value();
  auto metadata = update_metadata_json_for_scope(arguments);
  if (!metadata) return err(std::move(metadata).error());
  change.metadata_json = std::move(metadata).value();

  // Checked after all arguments, so a malformed argument is reported even when the store directory
  // is missing.
  if (store_directory_absent(store_dir)) return err(drawer_not_found_text(*id));
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto updated = store->update(*id, std::move(change));
  if (!updated) return err(durable_store_error_text(updated.error()));
  json::Object result;
  result.emplace("record", encoded(*updated));
  return json::Value(std::move(result));
}

}  // namespace qv
