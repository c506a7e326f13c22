// The knowledge-graph and tunnel tools, handler by handler on a store
// directory prepared once per size: kg_add and kg_query over a document of
// 10k facts; graph_stats and traverse over 10k drawers and 10k tunnels. Each
// iteration is one whole tool call (document load, work, and for kg_add the
// save), as the server runs it.
//
// BM_ComponentsByScan counts the components the way a walk does without the
// adjacency index (one scan of the tunnel list per expanded node), as the
// baseline of BM_ComponentsByIndex.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "core/store/durable.h"
#include "core/store/store_snapshot.h"
#include "mcp/graph_tools/kg_tools.h"
#include "mcp/graph_tools/knowledge_graph.h"
#include "mcp/graph_tools/tunnel_graph.h"
#include "mcp/graph_tools/tunnels.h"
#include "mcp/graph_tools/walk_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Subjects and objects are one of these 16 names with a numeric suffix below 500, so at most 8000
// distinct entities exist and the 10k facts share many of them.
const char* const kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi",
                              "ivan",  "judy", "mallory", "niaj", "olivia", "peggy", "rupert", "sybil"};
// Each fact draws one of these 6 predicates uniformly from the generator.
const char* const kPredicates[] = {"knows", "works_with", "manages", "visited", "likes", "owns"};

// One scratch directory per process, named by its pid, made on the first call and reused by every
// fixture below.
fs::path bench_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("qv-graph-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // std::atexit takes a plain function pointer, so the lambda cannot capture `dir` and rebuilds
    // the same path from the pid; the error_code overload keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("qv-graph-bench-" + std::to_string(::getpid())), ec);
    });
    return dir;
  }();
  return root;
}

// A store directory whose knowledge graph holds n facts (and their events).
fs::path kg_store_with(std::size_t n) {
  // Built once per size and cached, so BM_KgAdd and BM_KgQuery at 10000 share one directory, and
  // the facts BM_KgAdd appends stay in it for later runs.
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path dir = bench_root() / ("kg-" + std::to_string(n));
  // Seeded with n, so the same size always yields the same facts.
  std::mt19937_64 rng(n);
  KnowledgeGraphSnapshot snapshot;
  for (std::size_t i = 0; i < n; ++i) {
    KnowledgeGraphFact fact;
    // The subject suffix cycles with i while the object suffix is random; with n = 10000 each
    // subject suffix recurs 20 times.
    fact.subject = kNames[rng() % std::size(kNames)] + std::to_string(i % 500);
    fact.predicate = kPredicates[rng() % std::size(kPredicates)];
    fact.object = kNames[rng() % std::size(kNames)] + std::to_string(rng() % 500);
    // Four tenants in rotation, so n = 10000 gives 2500 facts to each tenant.
    fact.tenant_id = "tenant_" + std::to_string(i % 4);
    // Timestamps rise by one millisecond per fact, and the index i is also handed to both id
    // functions.
    fact.created_at_unix_ms = 1'700'000'000'000 + i;
    fact.id = stable_kg_fact_id(fact.subject, fact.predicate, fact.object, fact.created_at_unix_ms, i);
    KnowledgeGraphEvent event;
    event.id = stable_kg_event_id("add", fact.id, fact.created_at_unix_ms, i);
    event.fact_id = fact.id;
    event.action = "add";
    event.at_unix_ms = fact.created_at_unix_ms;
    snapshot.facts.push_back(std::move(fact));
    snapshot.events.push_back(std::move(event));
  }
  // Without the fixture no benchmark can run, so a failed save ends the process.
  if (!save_knowledge_graph(dir, std::move(snapshot))) std::abort();
  made[n] = dir;
  return dir;
}

std::string drawer_content(std::size_t i) { return "drawer number " + std::to_string(i) + " about tunnels"; }

// A store directory with n drawers and n tunnels between random drawers.
fs::path tunnel_store_with(std::size_t n) {
  // Same per-size cache as the knowledge-graph fixture; BM_GraphStats, BM_Traverse and
  // loaded_graph all reuse this directory.
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path dir = bench_root() / ("tunnels-" + std::to_string(n));
  fs::create_directories(dir);
  std::vector<MemoryRecord> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    MemoryRecord r;
    r.content = drawer_content(i);
    // Every drawer sits in one wing and room and keeps the default tenant.
    r.wing = "w";
    r.room = "r";
    // BM_Traverse rebuilds drawer 0's id from drawer_content(0), "w", "r" and no tenant, so these
    // values must stay in step with it.
    r.id = memory_record_id(r.content, r.wing, r.room, r.tenant_id);
    records.push_back(std::move(r));
  }
  // The ids are copied out before the records are moved into the store, because the tunnel
  // endpoints are drawn from them.
  std::vector<std::string> ids;
  for (const MemoryRecord& r : records) ids.push_back(r.id);
  auto store = MemoryStore::from_records(std::move(records));
  if (!store || !persist_store_snapshot(dir, *store, TombstoneMap{})) std::abort();

  std::mt19937_64 rng(n + 1);
  std::vector<TunnelRecord> tunnels;
  // Draws until exactly n tunnels exist; a self-loop is skipped and drawn again, while a repeated
  // pair is kept. For n = 10000 this gives 10000 tunnels over 10000 drawers, about a third of them
  // "cites".
  while (tunnels.size() < n) {
    const std::string& from = ids[rng() % n];
    const std::string& to = ids[rng() % n];
    if (from == to) continue;
    TunnelRecord t;
    t.relation = rng() % 3 == 0 ? "cites" : "related_to";
    t.id = stable_tunnel_id(from, to, t.relation);
    t.from_id = from;
    t.to_id = to;
    // The current tunnel count doubles as the timestamp offset, so times rise by one per tunnel.
    t.created_at_unix_ms = 1'700'000'000'000 + tunnels.size();
    tunnels.push_back(std::move(t));
  }
  if (!save_tunnels(dir, std::move(tunnels))) std::abort();
  made[n] = dir;
  return dir;
}

// The argument texts are fixed literals, so a parse failure ends the process.
json::Value parse_or_die(const std::string& text) {
  auto value = json::parse(text);
  if (!value) std::abort();
  return std::move(*value);
}

void BM_KgAdd(benchmark::State& state) {
  const fs::path dir = kg_store_with(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // Every call adds a new statement, so the document grows by one fact a call.
    json::Value args = parse_or_die(R"({"subject":"bench)" + std::to_string(i++) +
                                    R"(","predicate":"knows","object":"bob","tenant_id":"tenant_1"})");
    // One whole tool call: load the document, add the fact, save it, so later iterations work on a
    // slightly larger document.
    auto added = kg_add_payload(dir, args);
    if (!added) state.SkipWithError(added.error().c_str());
  }
}
BENCHMARK(BM_KgAdd)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_KgQuery(benchmark::State& state) {
  const fs::path dir = kg_store_with(static_cast<std::size_t>(state.range(0)));
  // A fixed query with a limit of 20, scoped to one of the four tenants, so each call searches the
  // same 10k-fact document.
  const json::Value args = parse_or_die(R"({"query":"KNOWS BOB","tenant_id":"tenant_2","limit":20})");
  for (auto _ : state) {
    auto found = kg_query_payload(dir, args);
    if (!found) state.SkipWithError(found.error().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KgQuery)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GraphStats(benchmark::State& state) {
  const fs::path dir = tunnel_store_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stats = graph_stats_payload(dir);
    if (!stats) state.SkipWithError(stats.error().c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_GraphStats)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Traverse(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const fs::path dir = tunnel_store_with(n);
  // The walk starts at drawer 0, whose id is recomputed here rather than read from the store.
  const std::string start = memory_record_id(drawer_content(0), "w", "r", std::nullopt);
  // Deep and wide enough to reach most of the graph.
  const json::Value args =
      parse_or_die(R"({"start_id":")" + start + R"(","direction":"both","depth":50,"limit":1000000})");
  for (auto _ : state) {
    auto walk = traverse_payload(dir, args);
    if (!walk) state.SkipWithError(walk.error().c_str());
    benchmark::DoNotOptimize(walk);
  }
}
BENCHMARK(BM_Traverse)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- The component count alone, with and without the index. ----

struct LoadedGraph {
  std::vector<TunnelRecord> tunnels;
  std::vector<std::string> drawer_ids;
};

// Loads the tunnel list and the drawer ids once per size; references into the std::map stay valid
// across later inserts, so the string_views built from them elsewhere remain usable.
const LoadedGraph& loaded_graph(std::size_t n) {
  static std::map<std::size_t, LoadedGraph> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path dir = tunnel_store_with(n);
  LoadedGraph graph;
  auto tunnels = load_tunnels(dir);
  auto store = LocalMemoryStore::open(dir);
  if (!tunnels || !store) std::abort();
  graph.tunnels = std::move(*tunnels);
  for (const MemoryRecord* r : store->list()) graph.drawer_ids.push_back(r->id);
  return made[n] = std::move(graph);
}

// Breadth-first search from each drawer not yet seen, counting one component per new start. Only
// tunnels whose two ends are both listed drawers are followed. Example: drawers A, B, C with one
// tunnel A–B give A as component 1 with B reached from it, then C as component 2, so the result is
// 2.
uint64_t components_by_scan(const LoadedGraph& graph) {
  // Views into graph.drawer_ids, so the sets are valid only while the cached graph lives.
  const std::unordered_set<std::string_view> drawers(graph.drawer_ids.begin(), graph.drawer_ids.end());
  std::unordered_set<std::string_view> seen;
  uint64_t count = 0;
  for (const std::string& id : graph.drawer_ids) {
    if (!seen.insert(id).second) continue;
    ++count;
    std::deque<std::string_view> queue{id};
    while (!queue.empty()) {
      const std::string_view node = queue.front();
      queue.pop_front();
      // neighbors goes over the whole tunnel list for each node taken from the queue; this
      // per-node scan is the cost the index avoids.
      for (const NeighborEntry& entry : neighbors(graph.tunnels, node, GraphDirection::Both)) {
        // The far end is whichever endpoint is not `node`; it is marked seen before it is queued,
        // so each drawer enters the queue at most once.
        if (drawers.count(entry.tunnel->from_id) && drawers.count(entry.tunnel->to_id) &&
            seen.insert(entry.tunnel->from_id == node ? std::string_view(entry.tunnel->to_id)
                                                      : std::string_view(entry.tunnel->from_id))
                .second) {
          queue.push_back(entry.tunnel->from_id == node ? std::string_view(entry.tunnel->to_id)
                                                        : std::string_view(entry.tunnel->from_id));
        }
      }
    }
  }
  return count;
}

void BM_ComponentsByScan(benchmark::State& state) {
  const LoadedGraph& graph = loaded_graph(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(components_by_scan(graph));
}
BENCHMARK(BM_ComponentsByScan)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ComponentsByIndex(benchmark::State& state) {
  const LoadedGraph& graph = loaded_graph(static_cast<std::size_t>(state.range(0)));
  // The id views are built once, outside the timed loop.
  std::vector<std::string_view> ids(graph.drawer_ids.begin(), graph.drawer_ids.end());
  for (auto _ : state) {
    // The adjacency index is built inside the loop, so its construction is timed just as the
    // scan's hash sets are.
    const TunnelAdjacency adjacency(graph.tunnels);
    benchmark::DoNotOptimize(count_tunnel_graph(graph.tunnels, adjacency, ids));
  }
}
BENCHMARK(BM_ComponentsByIndex)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
