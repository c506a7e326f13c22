// quorvalent_quality_telemetry over a telemetry log of 1k, 10k and 100k
// events (search events of five hits each, as the search tool logs them) in
// an otherwise empty store: the whole report, the log load alone and the
// embedded evaluation alone, to show where the report's time goes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "core/records/telemetry.h"
#include "mcp/quality_tools/quality_telemetry.h"
#include "mcp/quality_tools/retrieval_quality.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHitsPerEvent = 5;

TelemetrySnapshot make_log(uint64_t events) {
  std::mt19937_64 rng(42);
  TelemetrySnapshot snapshot;
  snapshot.events.reserve(events);
  for (uint64_t i = 0; i < events; ++i) {
    TelemetryEvent e;
    e.kind = i % 10 == 9 ? "feedback" : "search";
    e.at_unix_ms = 1'700'000'000'000ull + i * 37;
    e.latency_ms = rng() % 250;
    e.user_id = "user_" + std::to_string(i % 40);
    e.wing = "wing_" + std::to_string(i % 12);
    e.query_hash = telemetry_hash("query " + std::to_string(i));
    e.limit = kHitsPerEvent;
    e.result_count = kHitsPerEvent;
    for (uint64_t h = 0; h < kHitsPerEvent; ++h) {
      const uint64_t record = rng() % 100'000;
      e.result_record_ids.push_back("mem_" + std::to_string(record));
      e.result_record_hashes.push_back(telemetry_hash("content " + std::to_string(record)));
      e.result_scores.push_back(static_cast<float>(rng() % 1000) / 1000.0f);
      e.result_reasons.push_back({"lane:bm25", "lane:lexical", "lane:vector"});
    }
    e.id = telemetry_event_id(e, i);
    snapshot.events.push_back(std::move(e));
  }
  return snapshot;
}

// The temporary directory of this run, removed when the program ends.
struct BenchRoot {
  fs::path path = fs::temp_directory_path() / ("qv-quality-bench-" + std::to_string(::getpid()));
  ~BenchRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One store directory per log size, written once per process.
const fs::path& store_with_events(uint64_t events) {
  static BenchRoot root;
  static std::map<uint64_t, fs::path> stores;
  auto found = stores.find(events);
  if (found != stores.end()) return found->second;
  const fs::path dir = root.path / std::to_string(events) / "store";
  fs::create_directories(dir);
  if (!write_file_atomic(dir / kTelemetryFileName, telemetry_snapshot_text(make_log(events))).ok()) std::abort();
  return stores.emplace(events, dir).first->second;
}

void BM_QualityTelemetryReport(benchmark::State& state) {
  const fs::path& store = store_with_events(static_cast<uint64_t>(state.range(0)));
  const json::Value arguments = json::Object{};
  for (auto _ : state) {
    auto report = quality_telemetry_payload(store, arguments);
    if (!report.ok()) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QualityTelemetryReport)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_TelemetryLoadOnly(benchmark::State& state) {
  const fs::path& store = store_with_events(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto log = load_telemetry(store);
    if (!log.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TelemetryLoadOnly)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The fixed part of every report: the clean-room evaluation it embeds.
void BM_RetrievalQualityEmbedded(benchmark::State& state) {
  const json::Value arguments = json::Object{};
  for (auto _ : state) benchmark::DoNotOptimize(retrieval_quality_payload(arguments));
}
BENCHMARK(BM_RetrievalQualityEmbedded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
