// The context pack tool beside the search tool, called in process on one
// durable store of 1k or 10k synthetic drawers: per call the median and 95th
// percentile (milliseconds) over the same 200 queries, engine cache warm.
// The telemetry log is removed after every call (untimed) so that each call
// writes a one-event log and the figures do not drift with its growth (the
// tool road bench times calls on a log that grows).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/core/store/zipf_corpus.h"
#include "core/store/store.h"
#include "core/store/store_snapshot.h"
#include "mcp/context_tools/context_pack.h"
#include "mcp/context_tools/search.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueries = 200;

struct Home {
  qv::testing::TempDir temp;
  fs::path store_dir;
  std::vector<std::string> queries;
};

// A store of `n` drawers of 20 to 60 words drawn from a Zipf-like vocabulary,
// written as its snapshot files, and 200 queries of words from its drawers.
Home& home(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Home>> homes;
  auto& slot = homes[n];
  if (slot) return *slot;
  slot = std::make_unique<Home>();
  slot->store_dir = slot->temp.path() / "store";
  fs::create_directories(slot->store_dir);

  bench::ZipfCorpus corpus = bench::zipf_corpus(n, kQueries);
  for (MemoryRecord& r : corpus.records) r.metadata_json = R"({"date":"2024-05-01"})";
  auto store = MemoryStore::from_records(std::move(corpus.records));
  if (!store.ok() || !persist_store_snapshot(slot->store_dir, *store, {}).ok()) {
    throw std::runtime_error("cannot write the bench store");
  }
  slot->queries = std::move(corpus.queries);
  return *slot;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

using Tool = Result<json::Value, std::string> (*)(const fs::path&, const json::Value&);

void run_tool(benchmark::State& state, Tool tool) {
  Home& h = home(static_cast<std::size_t>(state.range(0)));
  const auto arguments = [&](const std::string& query) { return json::Value(json::Object{{"query", query}}); };
  // Warm: builds the engine (and for the pack the device identity files).
  if (!tool(h.store_dir, arguments(h.queries[0])).ok()) throw std::runtime_error("tool call failed");
  for (auto _ : state) {
    std::vector<double> latencies_ms;
    for (const std::string& query : h.queries) {
      const auto start = Clock::now();
      auto answer = tool(h.store_dir, arguments(query));
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!answer.ok()) throw std::runtime_error("tool call failed: " + answer.error());
      benchmark::DoNotOptimize(answer);
      fs::remove(h.store_dir / "telemetry.json");
    }
    state.counters["median_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
  }
}

void BM_SearchTool(benchmark::State& state) { run_tool(state, search_payload); }
void BM_ContextPackTool(benchmark::State& state) { run_tool(state, context_pack_payload); }

BENCHMARK(BM_SearchTool)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextPackTool)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
