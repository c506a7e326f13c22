/*
 * Walks tunnel records as a directed graph between node ids. TunnelAdjacency indexes each node's
 * outgoing and incoming tunnels once, by their position in the caller's list. traverse_tunnels,
 * follow_tunnels and count_tunnel_graph all read neighbours through that index, while the free
 * neighbors function scans the list. Results hold pointers and views into the caller's tunnels, so
 * that list must stay alive and unchanged while they are used.
 */
#include "mcp/graph_tools/tunnel_graph.h"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>

namespace qv {

// A shared empty entry lets edges_of return a reference for a node with no tunnels.
const TunnelAdjacency::Edges TunnelAdjacency::kNoEdges{};

std::string_view graph_direction_name(GraphDirection direction) {
  switch (direction) {
    case GraphDirection::Outbound: return "outbound";
    case GraphDirection::Inbound: return "inbound";
    case GraphDirection::Both: return "both";
  }
  // Reached only for a value outside the three enumerators.
  return "outbound";
}

Result<GraphDirection, std::string> graph_direction(const json::Value& args) {
  const json::Value* value = args.find("direction");
  // A missing or non-string direction defaults to outbound; only an unknown string is an error.
  if (value == nullptr || !value->is_string()) return GraphDirection::Outbound;
  const std::string& text = *value->as_string();
  if (text == "outbound") return GraphDirection::Outbound;
  if (text == "inbound") return GraphDirection::Inbound;
  if (text == "both") return GraphDirection::Both;
  return err("unsupported graph direction: " + text);
}

std::vector<NeighborEntry> neighbors(std::span<const TunnelRecord> tunnels, std::string_view node_id,
                                     GraphDirection direction) {
  std::vector<NeighborEntry> out;
  for (const TunnelRecord& tunnel : tunnels) {
    const bool from = tunnel.from_id == node_id;
    const bool to = tunnel.to_id == node_id;
    switch (direction) {
      case GraphDirection::Outbound:
        if (from) out.push_back({&tunnel, tunnel.to_id});
        break;
      case GraphDirection::Inbound:
        if (to) out.push_back({&tunnel, tunnel.from_id});
        break;
      // With Both, a tunnel from a node to itself yields one entry, through the from test, not
      // two.
      case GraphDirection::Both:
        if (from) {
          out.push_back({&tunnel, tunnel.to_id});
        } else if (to) {
          out.push_back({&tunnel, tunnel.from_id});
        }
        break;
    }
  }
  return out;
}

// Stores indices rather than copies, and later reads tunnels_, so the span's storage must outlive
// the adjacency. A self-loop lands in both the out and in lists of its node.
TunnelAdjacency::TunnelAdjacency(std::span<const TunnelRecord> tunnels) : tunnels_(tunnels) {
  edges_.reserve(tunnels.size());
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    edges_[tunnels[i].from_id].out.push_back(i);
    edges_[tunnels[i].to_id].in.push_back(i);
  }
}

const TunnelAdjacency::Edges& TunnelAdjacency::edges_of(std::string_view node_id) const {
  auto found = edges_.find(node_id);
  return found == edges_.end() ? kNoEdges : found->second;
}

std::vector<NeighborEntry> TunnelAdjacency::neighbors(std::string_view node_id, GraphDirection direction) const {
  std::vector<NeighborEntry> out;
  for_each_neighbor(node_id, direction, [&](const TunnelRecord& tunnel, std::string_view other) {
    // other is copied into an owned string, so the entries do not depend on views held by the
    // adjacency.
    out.push_back({&tunnel, std::string(other)});
    return true;
  });
  return out;
}

TraverseResult traverse_tunnels(std::span<const TunnelRecord> tunnels, const TunnelAdjacency& adjacency,
                                std::string_view start_id, GraphDirection direction, uint64_t depth,
                                uint64_t limit) {
  // Views point into the tunnel list or at the caller's start id, both alive
  // for the whole walk.
  std::unordered_set<std::string_view> visited{start_id};
  std::unordered_set<std::string_view> collected;
  std::deque<std::pair<std::string_view, uint64_t>> queue{{start_id, 0}};
  while (!queue.empty()) {
    // Plain copies, not a structured binding: the lambda below captures them.
    const std::string_view node = queue.front().first;
    const uint64_t at_depth = queue.front().second;
    queue.pop_front();
    // A node at the depth limit is visited but not expanded, so depth 0 returns only the start and
    // no tunnels.
    if (at_depth >= depth) continue;
    adjacency.for_each_neighbor(node, direction, [&](const TunnelRecord& tunnel, std::string_view other) {
      // limit caps distinct tunnel ids. The check runs before insertion, so at most limit are
      // collected, and returning false stops this node's scan.
      if (collected.size() >= limit) return false;
      collected.insert(tunnel.id);
      // A node is queued once, at its shortest distance: with depth 2 from A over A→B→C, C is
      // visited but its tunnels are not followed.
      if (visited.insert(other).second) queue.emplace_back(other, at_depth + 1);
      return true;
    });
    // Once the cap is reached, the rest of the queue is abandoned.
    if (collected.size() >= limit) break;
  }

  TraverseResult result;
  result.visited_ids.assign(visited.begin(), visited.end());
  // std::string compares through char_traits<char>, which orders unsigned bytes.
  std::sort(result.visited_ids.begin(), result.visited_ids.end());
  if (!collected.empty()) {
    // Tunnels come back in list order, not discovery order.
    for (const TunnelRecord& tunnel : tunnels) {
      if (collected.count(tunnel.id) != 0) result.tunnels.push_back(&tunnel);
    }
  }
  return result;
}

FollowResult follow_tunnels(const TunnelAdjacency& adjacency, std::string_view start_id,
                            GraphDirection direction, uint64_t steps) {
  FollowResult result;
  result.path_ids.emplace_back(start_id);
  std::unordered_set<std::string_view> seen{start_id};
  std::string_view current = start_id;
  // With steps 0 the path holds only the start.
  for (uint64_t step = 0; step < steps; ++step) {
    // The first entry of the neighbours sorted stably by relation, id and
    // other end: the first smallest one in list order.
    const TunnelRecord* best = nullptr;
    std::string_view best_other;
    adjacency.for_each_neighbor(current, direction, [&](const TunnelRecord& tunnel, std::string_view other) {
      if (best == nullptr || std::tie(tunnel.relation, tunnel.id, other) <
                                 std::tie(best->relation, best->id, best_other)) {
        best = &tunnel;
        best_other = other;
      }
      return true;
    });
    if (best == nullptr) break;
    // The step is recorded before the revisit test, so A→B→A with five steps yields path A, B, A
    // and two tunnels.
    result.tunnels.push_back(best);
    result.path_ids.emplace_back(best_other);
    current = best_other;
    // Each step that goes on reaches a new node, so the walk always ends.
    if (!seen.insert(best_other).second) break;
  }
  return result;
}

GraphCounts count_tunnel_graph(std::span<const TunnelRecord> tunnels, const TunnelAdjacency& adjacency,
                               std::span<const std::string_view> drawer_ids) {
  const std::unordered_set<std::string_view> drawers(drawer_ids.begin(), drawer_ids.end());
  std::unordered_set<std::string_view> linked;
  for (const TunnelRecord& tunnel : tunnels) {
    // A drawer counts as linked when any tunnel touches it, even one whose other end is not a
    // drawer.
    if (drawers.count(tunnel.from_id) != 0) linked.insert(tunnel.from_id);
    if (drawers.count(tunnel.to_id) != 0) linked.insert(tunnel.to_id);
  }

  uint64_t components = 0;
  std::unordered_set<std::string_view> seen;
  seen.reserve(drawers.size());
  std::deque<std::string_view> queue;
  for (std::string_view id : drawer_ids) {
    // A repeated drawer id, or a drawer already reached by an earlier search, starts no new
    // component.
    if (!seen.insert(id).second) continue;
    ++components;
    queue.push_back(id);
    while (!queue.empty()) {
      const std::string_view node = queue.front();
      queue.pop_front();
      adjacency.for_each_neighbor(node, GraphDirection::Both,
                                  [&](const TunnelRecord& tunnel, std::string_view other) {
                                    // Only tunnels with both ends drawers join a component, so a
                                    // drawer linked only to non-drawers is linked yet forms a
                                    // component alone.
                                    if (drawers.count(tunnel.from_id) != 0 && drawers.count(tunnel.to_id) != 0 &&
                                        seen.insert(other).second) {
                                      queue.push_back(other);
                                    }
                                    return true;
                                  });
    }
  }

  GraphCounts counts;
  counts.records = drawers.size();
  // Counts every tunnel, including those touching no drawer.
  counts.tunnels = tunnels.size();
  counts.linked_records = linked.size();
  // Cannot wrap: linked holds only drawer ids, so it never exceeds records.
  counts.isolated_records = counts.records - counts.linked_records;
  counts.connected_components = components;
  return counts;
}

}  // namespace qv
