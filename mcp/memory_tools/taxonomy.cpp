/*
 * Counts live drawers by wing and room for the listing tools. Each tool opens the store, walks
 * store->list() once, and tallies names into byte-ordered maps through count. counted_rows then
 * turns each map into name and record rows, so rows come out sorted by name. The taxonomy tool
 * nests one room map per wing; the spec tool returns a fixed document.
 */
#include "mcp/memory_tools/taxonomy.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "core/store/durable.h"
#include "mcp/frame.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

// Name to number of drawers, in byte order of the names.
using Counts = std::map<std::string, uint64_t, std::less<>>;

// The lookup takes a string_view first, so a std::string is built only for a name not yet seen; a
// new name starts at 0 and is then raised to 1.
void count(Counts& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  ++it->second;
}

json::Value counted_rows(const Counts& counts) {
  json::Array rows;
  rows.reserve(counts.size());
  for (const auto& [name, records] : counts) rows.push_back(json::Object{{"name", name}, {"records", records}});
  return json::Value(std::move(rows));
}

}  // namespace

Result<json::Value, std::string> list_wings_payload(const std::filesystem::path& store_dir) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  Counts wings;
  for (const MemoryRecord* record : store->list()) count(wings, record->wing);
  json::Object result;
  result.emplace("count", wings.size());
  result.emplace("wings", counted_rows(wings));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> list_rooms_payload(const std::filesystem::path& store_dir,
                                                    const json::Value& arguments) {
  // A "wing" that is absent or not a string leaves the filter off; one that names no stored wing
  // gives no rows and count 0, and is still echoed as "wing".
  const std::optional<std::string_view> wing = optional_string(arguments, "wing");
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  Counts rooms;
  for (const MemoryRecord* stored : store->list()) {
    const MemoryRecord& record = *stored;
    if (wing && record.wing != *wing) continue;
    count(rooms, record.room);
  }
  json::Object result;
  result.emplace("count", rooms.size());
  result.emplace("rooms", counted_rows(rooms));
  result.emplace("wing", wing ? json::Value(*wing) : json::Value(nullptr));
  return json::Value(std::move(result));
}

Result<json::Value, std::string> taxonomy_payload(const std::filesystem::path& store_dir) {
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  std::map<std::string, Counts, std::less<>> tree;
  for (const MemoryRecord* stored : store->list()) {
    const MemoryRecord& record = *stored;
    // A wing's room map is created on its first drawer, so every listed wing has at least one room
    // row; an empty store gives an empty wings array.
    auto it = tree.find(record.wing);
    if (it == tree.end()) it = tree.emplace(record.wing, Counts{}).first;
    count(it->second, record.room);
  }
  json::Array wings;
  wings.reserve(tree.size());
  for (const auto& [name, rooms] : tree) wings.push_back(json::Object{{"name", name}, {"rooms", counted_rows(rooms)}});
  json::Object result;
  result.emplace("levels", json::Array{"wing", "room", "drawer"});
  result.emplace("wings", std::move(wings));
  return json::Value(std::move(result));
}

// Built on each call from literals only; the store is not read.
json::Value aaak_spec_payload() {
  auto level = [](const char* name, const char* description) {
    return json::Value(json::Object{{"description", description}, {"name", name}});
  };
  return json::Object{
      {"audit", json::Object{{"tombstones", true}, {"wal", true}}},
      {"levels", json::Array{level("wing", "Top-level memory domain."), level("room", "Topic grouping inside a wing."),
                             level("drawer", "Durable memory record.")}},
      {"name", "quorvalent-cleanroom-aaak"},
      {"scope_fields", json::Array{"tenant_id", "user_id", "agent_id", "wing", "room"}},
      {"version", "0.1.0"},
  };
}

}  // namespace qv
