// The durable store over 1k, 10k and 100k drawers: the latency of one add
// (which rewrites both snapshot files and appends to the log), of opening
// (warm from the open cache, cold from records.bin, cold from records.json)
// and of one search (warm engine, persisted index in a fresh process, cold
// build). "Fresh process" is simulated by forgetting every process cache.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/store/durable.h"
#include "core/store/process_caches.h"
#include "core/store/store_snapshot.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const char* const kWords[] = {
    "roadmap", "budget",  "storage", "planning", "thursday", "release", "review",  "invoice",
    "travel",  "meeting", "design",  "backend",  "latency",  "search",  "privacy", "garden",
    "recipe",  "flight",  "hotel",   "contract", "deadline", "sprint",  "metrics", "shipping",
    "kitchen", "piano",   "lesson",  "doctor",   "insurance", "tax",    "museum",  "camera"};

MemoryRecord make_record(std::size_t i, std::mt19937_64& rng) {
  MemoryRecord r;
  r.content = "Drawer " + std::to_string(i) + ":";
  for (int w = 0; w < 14; ++w) {
    r.content += ' ';
    r.content += kWords[rng() % std::size(kWords)];
  }
  r.wing = "wing_" + std::to_string(i % 12);
  r.room = "room_" + std::to_string(i % 97);
  r.user_id = "user_" + std::to_string(i % 40);
  r.privacy_class = static_cast<PrivacyClass>(i % kPrivacyClassCount);
  r.source_uri = "file:///notes/" + std::to_string(i) + ".md";
  r.metadata_json = R"({"source":"bench"})";
  r.id = memory_record_id(r.content, r.wing, r.room, r.tenant_id);
  return r;
}

NewMemoryRecord new_drawer(std::string content) {
  NewMemoryRecord record;
  record.content = std::move(content);
  record.wing = std::string(1, 'w');
  record.room = std::string(1, 'r');
  return record;
}

fs::path bench_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("qv-durable-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("qv-durable-bench-" + std::to_string(::getpid())),
                     ec);
    });
    return dir;
  }();
  return root;
}

// A store directory holding n drawers, written once per run.
fs::path store_with(std::size_t n) {
  static std::map<std::size_t, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path root = bench_root() / ("store-" + std::to_string(n));
  fs::create_directories(root);
  std::mt19937_64 rng(n);
  std::vector<MemoryRecord> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) records.push_back(make_record(i, rng));
  auto store = MemoryStore::from_records(std::move(records));
  if (!store || !persist_store_snapshot(root, *store, TombstoneMap{})) std::abort();
  made[n] = root;
  return root;
}

LocalMemoryStore open_or_die(const fs::path& root) {
  auto store = LocalMemoryStore::open(root);
  if (!store) std::abort();
  return std::move(*store);
}

SearchRequest query() {
  SearchRequest request;
  request.query = "roadmap budget review";
  request.limit = 10;
  return request;
}

void BM_Add(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  reset_process_caches();
  std::size_t i = 0;
  for (auto _ : state) {
    LocalMemoryStore store = open_or_die(root);
    NewMemoryRecord record = new_drawer("added drawer " + std::to_string(i++));
    auto added = store.add(std::move(record));
    if (!added) state.SkipWithError("add failed");
    // Keep the store at its size for the next round.
    state.PauseTiming();
    if (added && (!store.tombstone(added->id) || !store.purge_tombstone(added->id))) {
      state.SkipWithError("cleanup failed");
    }
    state.ResumeTiming();
  }
}

void BM_OpenWarm(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  reset_process_caches();
  open_or_die(root);
  for (auto _ : state) benchmark::DoNotOptimize(open_or_die(root));
}

// The first load of a fresh process: records.bin read, checked and decoded.
void BM_OpenColdFromBinary(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  reset_process_caches();
  open_or_die(root);  // leaves a records.bin stamped for records.json
  const auto copy_identity = [&root] {
    auto meta = file_metadata(root / kRecordsBinName);
    return meta ? std::pair(meta->inode, meta->changed) : std::pair(std::uint64_t{0}, FileTime{});
  };
  const auto copy = copy_identity();
  for (auto _ : state) {
    state.PauseTiming();
    reset_process_caches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(open_or_die(root));
  }
  // An open that parsed the JSON would have written the copy anew.
  if (copy_identity() != copy) state.SkipWithError("records.bin was not used");
}

// Includes writing the fresh records.bin, as such an open does.
void BM_OpenColdFromJson(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    reset_process_caches();
    fs::remove(root / kRecordsBinName);
    state.ResumeTiming();
    benchmark::DoNotOptimize(open_or_die(root));
  }
}

void BM_SearchWarm(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  reset_process_caches();
  const LocalMemoryStore store = open_or_die(root);
  store.search(query());
  for (auto _ : state) benchmark::DoNotOptimize(store.search(query()));
}

void BM_SearchPersisted(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  reset_process_caches();
  open_or_die(root).search(query());  // leaves the index file
  for (auto _ : state) {
    state.PauseTiming();
    reset_process_caches();
    const LocalMemoryStore store = open_or_die(root);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.search(query()));
    if (store.search_cache_stats().persisted_hits != 1) state.SkipWithError("no persisted hit");
  }
}

void BM_SearchColdBuild(benchmark::State& state) {
  const fs::path root = store_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    reset_process_caches();
    fs::remove_all(root / kSearchIndexesDirName);
    const LocalMemoryStore store = open_or_die(root);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.search(query()));
  }
}

#define QV_DURABLE_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Add) QV_DURABLE_SIZES;
BENCHMARK(BM_OpenWarm) QV_DURABLE_SIZES;
BENCHMARK(BM_OpenColdFromBinary) QV_DURABLE_SIZES;
BENCHMARK(BM_OpenColdFromJson) QV_DURABLE_SIZES;
BENCHMARK(BM_SearchWarm) QV_DURABLE_SIZES;
BENCHMARK(BM_SearchPersisted) QV_DURABLE_SIZES;
BENCHMARK(BM_SearchColdBuild) QV_DURABLE_SIZES;

}  // namespace
}  // namespace qv
