/*
 * Serves the traverse, follow and stats tools. Each loads the drawer store and the tunnels, builds
 * one TunnelAdjacency over the loaded list, hands both to the pure walks, then shapes their
 * results as JSON. The two walks share read_walk_input, which validates the arguments and the
 * start drawer before the tunnels are loaded; stats lists every drawer id instead. Counts are
 * taken from the walk results directly, so they stand even when a tunnel list shows as null.
 */
#include "mcp/graph_tools/walk_tools.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/durable.h"
#include "mcp/frame.h"
#include "mcp/graph_tools/tunnel_graph.h"
#include "mcp/graph_tools/tunnels.h"
#include "mcp/memory_tools/store_error_text.h"

namespace qv {

namespace {

json::Value strings_value(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

// What both walks read before they walk, checked in this order: the start,
// the walk's own integers (read by the caller, they cannot fail), the
// direction, the store and the start's drawer, then the tunnels. A store
// that does not exist holds no start and is not created.
struct WalkInput {
  std::string start_id;
  GraphDirection direction = GraphDirection::Outbound;
  // Owned here so that the TunnelAdjacency the caller builds over it, which only views the list,
  // stays valid for the whole call.
  std::vector<TunnelRecord> tunnels;
};

Result<WalkInput, std::string> read_walk_input(const std::filesystem::path& store_dir,
                                               const json::Value& arguments) {
  auto start_id = required_string(arguments, "start_id");
  if (!start_id) return err(std::move(start_id).error());
  auto direction = graph_direction(arguments);
  if (!direction) return err(std::move(direction).error());
  const std::string not_found = "record not found for start_id: " + std::string(*start_id);
  if (store_directory_absent(store_dir)) return err(not_found);
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  if (store->get(*start_id) == nullptr) return err(not_found);
  auto tunnels = load_tunnels(store_dir);
  if (!tunnels) return err(std::move(tunnels).error());
  return WalkInput{std::string(*start_id), *direction, std::move(tunnels).value()};
}

}  // namespace

Result<json::Value, std::string> traverse_payload(const std::filesystem::path& store_dir,
                                                  const json::Value& arguments) {
  // With neither key given, the walk lists the start and its direct neighbours without expanding
  // them, and collects at most 100 tunnel ids.
  const uint64_t depth = optional_usize(arguments, "depth").value_or(1);
  const uint64_t limit = optional_usize(arguments, "limit").value_or(100);
  auto input = read_walk_input(store_dir, arguments);
  if (!input) return err(std::move(input).error());

  const TunnelAdjacency adjacency(input->tunnels);
  TraverseResult walk = traverse_tunnels(input->tunnels, adjacency, input->start_id, input->direction, depth, limit);
  // Counted from the walk, not from the JSON list, which is null as a whole when any tunnel's time
  // exceeds 64 bits.
  const uint64_t visited_count = walk.visited_ids.size();
  const uint64_t tunnel_count = walk.tunnels.size();
  return json::Value(json::Object{
      {"depth", depth},
      {"direction", graph_direction_name(input->direction)},
      {"start_id", input->start_id},
      {"tunnel_count", tunnel_count},
      {"tunnels", tunnel_list_value(walk.tunnels)},
      {"visited_count", visited_count},
      {"visited_ids", strings_value(walk.visited_ids)},
  });
}

Result<json::Value, std::string> follow_tunnels_payload(const std::filesystem::path& store_dir,
                                                        const json::Value& arguments) {
  const uint64_t steps = optional_usize(arguments, "steps").value_or(3);
  auto input = read_walk_input(store_dir, arguments);
  if (!input) return err(std::move(input).error());

  const TunnelAdjacency adjacency(input->tunnels);
  FollowResult walk = follow_tunnels(adjacency, input->start_id, input->direction, steps);
  // Each step follows exactly one tunnel, so the tunnel count is the number of steps taken. It
  // falls below steps_requested at a dead end or on reaching a visited node: the path a -> b -> a
  // with 3 steps requested stops at 2.
  const uint64_t steps_taken = walk.tunnels.size();
  return json::Value(json::Object{
      {"direction", graph_direction_name(input->direction)},
      {"path_ids", strings_value(walk.path_ids)},
      {"start_id", input->start_id},
      {"steps_requested", steps},
      {"steps_taken", steps_taken},
      {"tunnels", tunnel_list_value(walk.tunnels)},
  });
}

Result<json::Value, std::string> graph_stats_payload(const std::filesystem::path& store_dir) {
  // Unlike the walks, no check for a missing directory comes first, so the result depends on what
  // open does with one.
  auto store = LocalMemoryStore::open(store_dir);
  if (!store) return err(durable_store_error_text(store.error()));
  auto tunnels = load_tunnels(store_dir);
  if (!tunnels) return err(std::move(tunnels).error());

  const std::vector<const MemoryRecord*> records = store->list();
  std::vector<std::string_view> drawer_ids;
  drawer_ids.reserve(records.size());
  // The views point into records owned by the store, which stays open until the counts are done.
  for (const MemoryRecord* record : records) drawer_ids.push_back(record->id);

  const TunnelAdjacency adjacency(*tunnels);
  const GraphCounts counts = count_tunnel_graph(*tunnels, adjacency, drawer_ids);
  return json::Value(json::Object{
      {"connected_components", counts.connected_components},
      {"isolated_records", counts.isolated_records},
      {"linked_records", counts.linked_records},
      {"records", counts.records},
      {"tunnels", counts.tunnels},
  });
}

}  // namespace qv
