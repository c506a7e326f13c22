#pragma once
// Walks over the tunnel graph: nodes are ids (any text that stands at an end
// of a tunnel, drawer or not), edges the tunnels in tunnel order. The walks
// are pure: the tools load the tunnels and the drawers, these functions
// compute, and nothing here touches a file.
//
// Every walk of one call goes through one TunnelAdjacency built once over the
// call's tunnel list, instead of scanning the whole list per node; the
// neighbours it yields are exactly those of `neighbors`, in the same order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/graph_tools/tunnels.h"

namespace qv {

enum class GraphDirection { Outbound, Inbound, Both };

// "outbound", "inbound" or "both".
std::string_view graph_direction_name(GraphDirection direction);

// The direction of `args`: outbound when `direction` is absent or not a
// string; otherwise the string must be one of the three names exactly, else
// "unsupported graph direction: <string>".
Result<GraphDirection, std::string> graph_direction(const json::Value& args);

// One tunnel touching a node and the id at its other end.
struct NeighborEntry {
  const TunnelRecord* tunnel;
  std::string other;

  bool operator==(const NeighborEntry&) const = default;
};

// The neighbours of `node_id` by one scan of `tunnels`, in list order, at
// most one entry per tunnel. Outbound: tunnels from the node, with their
// to_id. Inbound: tunnels to the node, with their from_id. Both: a tunnel
// from the node with its to_id, otherwise a tunnel to the node with its
// from_id (a tunnel from the node to itself is listed once).
std::vector<NeighborEntry> neighbors(std::span<const TunnelRecord> tunnels, std::string_view node_id,
                                     GraphDirection direction);

// The tunnels of each node, by position in the list it was built over.
// REQUIRES: that list outlives the index and does not change.
class TunnelAdjacency {
 public:
  explicit TunnelAdjacency(std::span<const TunnelRecord> tunnels);

  // Calls visit(const TunnelRecord&, std::string_view other) for each entry
  // that `neighbors` would list, in the same order; stops early when visit
  // returns false.
  template <typename F>
  void for_each_neighbor(std::string_view node_id, GraphDirection direction, F&& visit) const;

  // The entries of for_each_neighbor as a list, as `neighbors` gives them.
  std::vector<NeighborEntry> neighbors(std::string_view node_id, GraphDirection direction) const;

 private:
  struct Edges {
    std::vector<std::size_t> out;  // positions of tunnels from the node, ascending
    std::vector<std::size_t> in;   // positions of tunnels to the node, ascending
  };
  static const Edges kNoEdges;
  const Edges& edges_of(std::string_view node_id) const;

  std::span<const TunnelRecord> tunnels_;
  std::unordered_map<std::string_view, Edges> edges_;
};

struct TraverseResult {
  std::vector<std::string> visited_ids;          // the start included, ascending by bytes
  std::vector<const TunnelRecord*> tunnels;      // every record whose id was collected, in list order
};

// Breadth-first from `start_id`: nodes at `depth` tunnels are listed but not
// expanded; the walk collects at most `limit` distinct tunnel ids and ends
// once it has that many (the nodes already queued stay visited).
TraverseResult traverse_tunnels(std::span<const TunnelRecord> tunnels, const TunnelAdjacency& adjacency,
                                std::string_view start_id, GraphDirection direction, uint64_t depth,
                                uint64_t limit);

struct FollowResult {
  std::vector<std::string> path_ids;          // start, then the node of each step
  std::vector<const TunnelRecord*> tunnels;   // the tunnels followed, in order
};

// At most `steps` steps from `start_id`, each along the neighbour with the
// smallest (relation, id, other end) in byte order; stops at a dead end or
// right after reaching a node it has been to.
FollowResult follow_tunnels(const TunnelAdjacency& adjacency, std::string_view start_id,
                            GraphDirection direction, uint64_t steps);

struct GraphCounts {
  uint64_t records = 0;
  uint64_t tunnels = 0;
  uint64_t linked_records = 0;
  uint64_t isolated_records = 0;
  uint64_t connected_components = 0;
};

// Counts over the drawers `drawer_ids` (distinct) and all `tunnels`: linked
// drawers stand at an end of some tunnel; components are those of the
// undirected graph of the drawers and the tunnels with both ends among them.
GraphCounts count_tunnel_graph(std::span<const TunnelRecord> tunnels, const TunnelAdjacency& adjacency,
                               std::span<const std::string_view> drawer_ids);

// ---------------------------------------------------------------------------

template <typename F>
void TunnelAdjacency::for_each_neighbor(std::string_view node_id, GraphDirection direction, F&& visit) const {
  const Edges& edges = edges_of(node_id);
  if (direction == GraphDirection::Outbound) {
    for (std::size_t i : edges.out) {
      if (!visit(tunnels_[i], std::string_view(tunnels_[i].to_id))) return;
    }
    return;
  }
  if (direction == GraphDirection::Inbound) {
    for (std::size_t i : edges.in) {
      if (!visit(tunnels_[i], std::string_view(tunnels_[i].from_id))) return;
    }
    return;
  }
  // Both: merge the two ascending position lists into list order; a tunnel
  // from the node to itself sits in both and is listed once, with its to_id.
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < edges.out.size() || b < edges.in.size()) {
    std::size_t i;
    if (b == edges.in.size() || (a < edges.out.size() && edges.out[a] <= edges.in[b])) {
      i = edges.out[a++];
      if (b < edges.in.size() && edges.in[b] == i) ++b;
      if (!visit(tunnels_[i], std::string_view(tunnels_[i].to_id))) return;
    } else {
      i = edges.in[b++];
      if (!visit(tunnels_[i], std::string_view(tunnels_[i].from_id))) return;
    }
  }
}

}  // namespace qv
