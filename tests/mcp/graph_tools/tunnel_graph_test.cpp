// Tunnel walks: direction, neighbours, traversal, follow and graph counts,
// and the adjacency index giving exactly what a scan of the list gives.

#include "mcp/graph_tools/tunnel_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace qv {
namespace {

// The id is computed from the three texts before they are moved, so the same triple always gets
// the same id and duplicate triples share one; the relation defaults to "related_to".
TunnelRecord edge(std::string from, std::string to, std::string relation = "related_to") {
  TunnelRecord t;
  t.id = stable_tunnel_id(from, to, relation);
  t.from_id = std::move(from);
  t.to_id = std::move(to);
  t.relation = std::move(relation);
  return t;
}

// A tunnel with a chosen id, for fixtures that need a fixed tunnel order.
TunnelRecord edge_with_id(std::string id, std::string from, std::string to, std::string relation = "r") {
  // The computed id is replaced, so the fixture alone decides the id and, through it, where the
  // tunnel lands after sorting.
  TunnelRecord t = edge(std::move(from), std::move(to), std::move(relation));
  t.id = std::move(id);
  return t;
}

// Takes the list by value, so a braced list can be passed and a sorted copy comes back; most tests
// build their index over such a list.
std::vector<TunnelRecord> sorted(std::vector<TunnelRecord> tunnels) {
  sort_tunnels(tunnels);
  return tunnels;
}

// Turns pointer results into ids so expectations compare names, not addresses.
std::vector<std::string> ids_of(const std::vector<const TunnelRecord*>& tunnels) {
  std::vector<std::string> out;
  for (const TunnelRecord* t : tunnels) out.push_back(t->id);
  return out;
}

using Names = std::vector<std::string>;

// A missing, null or non-string "direction" reads as outbound; a string must spell a name exactly,
// with case and spaces kept, or the error quotes it after ": ", which is why " both" shows two
// spaces.
TEST(GraphDirection, ReadsTheThreeNamesExactly) {
  struct Case {
    const char* arguments;
    const char* expected;  // direction name, or the error text
  };
  const Case cases[] = {
      {R"({})", "outbound"},
      {R"({"direction":null})", "outbound"},
      {R"({"direction":5})", "outbound"},
      {R"({"direction":"inbound"})", "inbound"},
      {R"({"direction":"both"})", "both"},
      {R"({"direction":"Both"})", "unsupported graph direction: Both"},
      {R"({"direction":" both"})", "unsupported graph direction:  both"},
      {R"({"direction":""})", "unsupported graph direction: "},
  };
  for (const Case& c : cases) {
    auto args = json::parse(c.arguments);
    ASSERT_TRUE(args.ok());
    auto direction = graph_direction(*args);
    const std::string got = direction.ok() ? std::string(graph_direction_name(*direction)) : direction.error();
    EXPECT_EQ(got, c.expected) << c.arguments;
  }
  // A non-object argument, here the number 5, also reads as outbound rather than an error.
  EXPECT_EQ(graph_direction_name(*graph_direction(json::Value(5))), "outbound");
}

// With Both, the self loop a->a is listed once, and entries follow list order: tunnel 1 gives a, 2
// gives b, 3 gives c; Outbound has tunnels 1 and 3, and Inbound has 1 and 2.
TEST(Neighbors, BothListsASelfLoopOnceAndKeepsListOrder) {
  const std::vector<TunnelRecord> tunnels = {edge_with_id("1", "a", "a"), edge_with_id("2", "b", "a"),
                                             edge_with_id("3", "a", "c")};
  std::vector<std::string> others;
  for (const NeighborEntry& entry : neighbors(tunnels, "a", GraphDirection::Both)) others.push_back(entry.other);
  EXPECT_EQ(others, (Names{"a", "b", "c"}));
  EXPECT_EQ(neighbors(tunnels, "a", GraphDirection::Outbound).size(), 2u);
  EXPECT_EQ(neighbors(tunnels, "a", GraphDirection::Inbound).size(), 2u);
  // The index must return exactly what the scan returns in each direction, and an unknown node
  // gives an empty list.
  const TunnelAdjacency adjacency(tunnels);
  for (GraphDirection d : {GraphDirection::Outbound, GraphDirection::Inbound, GraphDirection::Both}) {
    EXPECT_EQ(adjacency.neighbors("a", d), neighbors(tunnels, "a", d));
  }
  EXPECT_TRUE(adjacency.neighbors("nobody", GraphDirection::Both).empty());
}

// The walks as the scan of the whole list per node defines them; the index
// must give the same results.
TraverseResult reference_traverse(const std::vector<TunnelRecord>& tunnels, const std::string& start,
                                  GraphDirection direction, uint64_t depth, uint64_t limit) {
  // visited is an ordered set, so visited_ids come out in byte order whatever the walk order;
  // collected holds tunnel ids, so a repeated id counts once toward limit.
  std::set<std::string> visited{start};
  std::unordered_set<std::string> collected;
  std::deque<std::pair<std::string, uint64_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [node, d] = queue.front();
    queue.pop_front();
    // A node taken at depth d expands only when d < depth, so depth 0 keeps the start alone and
    // depth 1 adds its direct neighbours.
    if (d >= depth) continue;
    for (const NeighborEntry& entry : neighbors(tunnels, node, direction)) {
      // The limit is checked before each tunnel is taken, so at most limit distinct ids are
      // collected and a node reached only through a refused tunnel is never visited; the later
      // check ends the whole walk, not just this node.
      if (collected.size() >= limit) break;
      collected.insert(entry.tunnel->id);
      if (visited.insert(entry.other).second) queue.emplace_back(entry.other, d + 1);
    }
    if (collected.size() >= limit) break;
  }
  TraverseResult result;
  result.visited_ids.assign(visited.begin(), visited.end());
  // Tunnels are reported in list order, and every record whose id was collected is included, even
  // one the walk never crossed.
  for (const TunnelRecord& t : tunnels) {
    if (collected.count(t.id)) result.tunnels.push_back(&t);
  }
  return result;
}

// Each step sorts the current node's entries by relation, then tunnel id, then other node, keeping
// list order for ties, and takes the first; the walk ends at a dead end or just after it reaches a
// node already on the path, which is still added.
FollowResult reference_follow(const std::vector<TunnelRecord>& tunnels, const std::string& start,
                              GraphDirection direction, uint64_t steps) {
  FollowResult result;
  result.path_ids.push_back(start);
  std::set<std::string> seen{start};
  std::string current = start;
  for (uint64_t i = 0; i < steps; ++i) {
    auto entries = neighbors(tunnels, current, direction);
    std::stable_sort(entries.begin(), entries.end(), [](const NeighborEntry& a, const NeighborEntry& b) {
      return std::tie(a.tunnel->relation, a.tunnel->id, a.other) < std::tie(b.tunnel->relation, b.tunnel->id, b.other);
    });
    if (entries.empty()) break;
    result.tunnels.push_back(entries[0].tunnel);
    result.path_ids.push_back(entries[0].other);
    current = entries[0].other;
    if (!seen.insert(current).second) break;
  }
  return result;
}

// 40 rounds with fixed seed 7, so any failure repeats: 2 to 9 nodes, 0 to 29 tunnels over three
// relations, and for each node and direction, random depth 0 to 3, limit 0 to 11 and steps 0 to 5
// checked against the scan-based walks.
TEST(TunnelAdjacency, GivesWhatAScanGivesOnRandomGraphs) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<TunnelRecord> tunnels;
    const int nodes = 2 + static_cast<int>(random() % 8);
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      std::string from = "n" + std::to_string(random() % nodes);
      std::string to = "n" + std::to_string(random() % nodes);
      std::string relation = "r" + std::to_string(random() % 3);
      // Some repeated ids, as a hand-edited file may hold.
      TunnelRecord t = edge(from, to, relation);
      // About one tunnel in five gets the same id, so records with different endpoints share an
      // id.
      if (random() % 5 == 0) t.id = "tun_dup";
      tunnels.push_back(std::move(t));
    }
    // The list is sorted before the index is built, matching how the other tests use it.
    tunnels = sorted(std::move(tunnels));
    const TunnelAdjacency adjacency(tunnels);
    for (int n = 0; n < nodes; ++n) {
      const std::string node = "n" + std::to_string(n);
      for (GraphDirection d : {GraphDirection::Outbound, GraphDirection::Inbound, GraphDirection::Both}) {
        ASSERT_EQ(adjacency.neighbors(node, d), neighbors(tunnels, node, d));
        const uint64_t depth = random() % 4;
        const uint64_t limit = random() % 12;
        TraverseResult got = traverse_tunnels(tunnels, adjacency, node, d, depth, limit);
        TraverseResult want = reference_traverse(tunnels, node, d, depth, limit);
        ASSERT_EQ(got.visited_ids, want.visited_ids);
        ASSERT_EQ(got.tunnels, want.tunnels);
        const uint64_t steps = random() % 6;
        FollowResult followed = follow_tunnels(adjacency, node, d, steps);
        FollowResult expected = reference_follow(tunnels, node, d, steps);
        ASSERT_EQ(followed.path_ids, expected.path_ids);
        ASSERT_EQ(followed.tunnels, expected.tunnels);
      }
    }
  }
}

// Chain A->B->C: depth counts hops, a limit of 0 collects nothing and so visits only the start,
// and C has no outbound tunnel.
TEST(Traverse, WalksTheChainByDepthAndDirection) {
  const auto tunnels = sorted({edge("A", "B"), edge("B", "C")});
  const TunnelAdjacency adjacency(tunnels);
  struct Case {
    const char* start;
    GraphDirection direction;
    uint64_t depth;
    uint64_t limit;
    Names visited;
    size_t tunnel_count;
  };
  const Case cases[] = {
      {"A", GraphDirection::Outbound, 1, 100, {"A", "B"}, 1},
      {"A", GraphDirection::Outbound, 2, 100, {"A", "B", "C"}, 2},
      {"C", GraphDirection::Inbound, 2, 100, {"A", "B", "C"}, 2},
      {"B", GraphDirection::Both, 1, 100, {"A", "B", "C"}, 2},
      {"A", GraphDirection::Outbound, 0, 100, {"A"}, 0},
      {"A", GraphDirection::Outbound, 5, 0, {"A"}, 0},
      {"C", GraphDirection::Outbound, 5, 100, {"C"}, 0},
  };
  for (const Case& c : cases) {
    TraverseResult r = traverse_tunnels(tunnels, adjacency, c.start, c.direction, c.depth, c.limit);
    EXPECT_EQ(r.visited_ids, c.visited) << c.start << " depth " << c.depth;
    EXPECT_EQ(r.tunnels.size(), c.tunnel_count) << c.start << " depth " << c.depth;
  }
}

TEST(Traverse, LimitCountsDistinctTunnelsAndEndsTheWalk) {
  const auto tunnels = sorted({edge_with_id("t1", "A", "B"), edge_with_id("t2", "A", "C"),
                               edge_with_id("t3", "A", "D"), edge_with_id("t4", "B", "E")});
  const TunnelAdjacency adjacency(tunnels);
  // A has outbound t1, t2 and t3; a limit of 2 takes t1 (visiting B) and t2 (visiting C), then
  // refuses t3 and ends the walk, so D and B's t4 are never reached although depth 2 would allow
  // them.
  TraverseResult r = traverse_tunnels(tunnels, adjacency, "A", GraphDirection::Outbound, 2, 2);
  EXPECT_EQ(r.visited_ids, (Names{"A", "B", "C"}));
  EXPECT_EQ(ids_of(r.tunnels), (Names{"t1", "t2"}));
}

TEST(Traverse, CyclesAndIdsThatAreNotDrawers) {
  // B's tunnel back to A is collected though A is already visited, so both tunnels count while
  // only two nodes are visited.
  const auto cycle = sorted({edge("A", "B"), edge("B", "A")});
  const TunnelAdjacency cycle_index(cycle);
  TraverseResult r = traverse_tunnels(cycle, cycle_index, "A", GraphDirection::Outbound, 5, 100);
  EXPECT_EQ(r.visited_ids, (Names{"A", "B"}));
  EXPECT_EQ(r.tunnels.size(), 2u);

  // X and Y belong to no drawer but are walked like any other id.
  const auto outside = sorted({edge("A", "X"), edge("X", "Y")});
  const TunnelAdjacency outside_index(outside);
  r = traverse_tunnels(outside, outside_index, "A", GraphDirection::Outbound, 2, 100);
  EXPECT_EQ(r.visited_ids, (Names{"A", "X", "Y"}));
}

TEST(Traverse, CollectsEveryRecordOfARepeatedId) {
  // Both records carry the id "same"; the walk crosses only A->B, yet Q->R is reported too because
  // results are chosen by id.
  const std::vector<TunnelRecord> tunnels = {edge_with_id("same", "A", "B"), edge_with_id("same", "Q", "R")};
  const TunnelAdjacency adjacency(tunnels);
  TraverseResult r = traverse_tunnels(tunnels, adjacency, "A", GraphDirection::Outbound, 1, 100);
  EXPECT_EQ(r.tunnels.size(), 2u);
}

TEST(Follow, TakesTheSmallestRelationThenIdAndStopsOnReturn) {
  struct Case {
    const char* name;
    std::vector<TunnelRecord> tunnels;
    GraphDirection direction;
    uint64_t steps;
    Names path;
  };
  // t1 has the smaller id, but relation alpha sorts before zeta, so t2 to C wins; Both crosses
  // A->B and comes back over the same tunnel to A, which ends the walk; UINT64_MAX steps ends at
  // the dead end C instead of looping.
  const Case cases[] = {
      {"relation decides before id",
       {edge_with_id("t1", "A", "B", "zeta"), edge_with_id("t2", "A", "C", "alpha")},
       GraphDirection::Outbound, 1, {"A", "C"}},
      {"both over one tunnel comes back", {edge("A", "B")}, GraphDirection::Both, 3, {"A", "B", "A"}},
      {"cycle stops on return", {edge("A", "B"), edge("B", "A")}, GraphDirection::Outbound, 5, {"A", "B", "A"}},
      {"dead end", {edge("A", "B")}, GraphDirection::Outbound, 3, {"A", "B"}},
      {"zero steps", {edge("A", "B")}, GraphDirection::Outbound, 0, {"A"}},
      {"huge step count ends", {edge("A", "B"), edge("B", "C")}, GraphDirection::Outbound, UINT64_MAX,
       {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    const auto tunnels = sorted(c.tunnels);
    const TunnelAdjacency adjacency(tunnels);
    FollowResult r = follow_tunnels(adjacency, "A", c.direction, c.steps);
    EXPECT_EQ(r.path_ids, c.path) << c.name;
    // Each step adds one tunnel and one node, so the path is always one longer than the tunnel
    // list.
    EXPECT_EQ(r.tunnels.size() + 1, r.path_ids.size()) << c.name;
  }
}

TEST(GraphCounts, CountsDrawersLinksAndComponents) {
  struct Case {
    const char* name;
    std::vector<TunnelRecord> tunnels;
    std::vector<std::string_view> drawers;
    GraphCounts expected;
  };
  // Fields are records, tunnels, linked, isolated and components; only drawers count as records,
  // all tunnels count, and a drawer touched by any tunnel is linked even when the other end is not
  // a drawer; with drawers A, B, C and tunnels A-B and C-X this gives 3, 2, 3, 0 and components
  // {A,B} and {C}, so 2.
  const Case cases[] = {
      {"empty store", {}, {}, {0, 0, 0, 0, 0}},
      {"tunnel to a non-drawer still links", {edge("A", "B"), edge("C", "X")}, {"A", "B", "C"}, {3, 2, 3, 0, 2}},
      {"two directions are one component", {edge("A", "B"), edge("B", "A")}, {"A", "B"}, {2, 2, 2, 0, 1}},
      {"self loop is linked and alone", {edge("A", "A")}, {"A", "B"}, {2, 1, 1, 1, 2}},
      {"chain of three", {edge("A", "B"), edge("B", "C")}, {"A", "B", "C"}, {3, 2, 3, 0, 1}},
      {"no drawer, only tunnels", {edge("X", "Y")}, {}, {0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto tunnels = sorted(c.tunnels);
    const TunnelAdjacency adjacency(tunnels);
    const GraphCounts got = count_tunnel_graph(tunnels, adjacency, c.drawers);
    EXPECT_EQ(got.records, c.expected.records) << c.name;
    EXPECT_EQ(got.tunnels, c.expected.tunnels) << c.name;
    EXPECT_EQ(got.linked_records, c.expected.linked_records) << c.name;
    EXPECT_EQ(got.isolated_records, c.expected.isolated_records) << c.name;
    EXPECT_EQ(got.connected_components, c.expected.connected_components) << c.name;
  }
}

}  // namespace
}  // namespace qv
