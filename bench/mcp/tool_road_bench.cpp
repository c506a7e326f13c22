// The whole tool road through one long-running quorvalent-mcp: tools/call
// lines written, answer lines read back, each call timed on its own.
//
// Each run starts a server on a fresh home whose store already holds the
// given number of drawers and whose telemetry log already holds the given
// number of events (both written directly, so that large stores take seconds
// to prepare, not hours). It then reports the median and 95th percentile of:
//   search_*        a search on an unchanged store (the engine already built)
//   mixed_search_*  a search right after an add (add, search, add, search ...)
//   add_*           the adds of that rhythm
//   update_*        a content update of a drawer
//   floor_*         writing and syncing two files of the sizes of records.json
//                   and records.bin (what an add cannot avoid)
// and, as a run of its own (BM_ContextPackRoad):
//   pack_*          a context pack on an unchanged store
//   search_after_pack_*  a search right after a context pack (pack, search,
//                   pack, search ...)
// Times in milliseconds. Large stores take fewer samples: each sample there
// may cost seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/logs/telemetry_log.h"
#include "core/store/store.h"
#include "core/store/store_snapshot.h"
#include "tests/base/test_random.h"
#include "tests/mcp/mcp_process.h"

namespace {

using qv::testing::McpSession;
using qv::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr size_t kVocabularySize = 4000;
constexpr size_t kWordsPerDrawer = 24;

using qv::testing::Random;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* const syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vel", "qua", "zen", "dar",
                                            "fi",  "gu", "hal", "jo", "nex", "pri", "sul", "tam", "wyn", "bro"};
    std::vector<std::string> out;
    Random random(7);
    while (out.size() < kVocabularySize) {
      std::string word;
      const uint64_t parts = 2 + random.next(2);
      for (uint64_t i = 0; i < parts; ++i) word += syllables[random.next(20)];
      if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    }
    return out;
  }();
  return words;
}

std::string words(Random& random, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += vocabulary()[random.next(vocabulary().size())];
  }
  return text;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A home prepared on disk, then one server process on it.
class Road {
 public:
  Road(size_t drawers, size_t telemetry_events) {
    const std::filesystem::path store_dir = temp_.path() / "home" / "store";
    if (!qv::create_private_directories(store_dir)) throw std::runtime_error("cannot create the store");
    qv::MemoryStore store;
    for (size_t i = 0; i < drawers; ++i) {
      qv::NewMemoryRecord record;
      record.content = next_content();
      record.wing = "wing" + std::to_string(i % 8);
      record.room = "r";
      auto added = store.add(std::move(record));
      if (!added) throw std::runtime_error("cannot seed a drawer");
      ids_.push_back(added->id);
    }
    if (!qv::persist_store_snapshot(store_dir, store, qv::TombstoneMap{})) {
      throw std::runtime_error("cannot write the seeded store");
    }
    if (telemetry_events > 0) {
      qv::TelemetrySnapshot log;
      Random random(17);
      for (size_t i = 0; i < telemetry_events; ++i) {
        qv::TelemetryEvent event;
        event.kind = "search";
        event.at_unix_ms = 1700000000000ull + i;
        event.latency_ms = 1;
        event.query_hash = std::to_string(random.next(1u << 30));
        event.limit = 10;
        event.result_count = 3;
        for (int r = 0; r < 3; ++r) {
          event.result_record_ids.push_back("rec_" + std::to_string(random.next(1u << 30)));
          event.result_record_hashes.push_back(std::to_string(random.next(1u << 30)));
          event.result_scores.push_back(0.5f + static_cast<float>(r));
          event.result_reasons.push_back({"lane:bm25", "lane:vector"});
        }
        event.id = qv::telemetry_event_id(event, i);
        log.events.push_back(std::move(event));
      }
      qv::sort_telemetry_events(log.events);
      if (!qv::write_file_atomic(store_dir / qv::kTelemetryFileName, qv::telemetry_snapshot_text(log))) {
        throw std::runtime_error("cannot write the seeded telemetry");
      }
    }
    store_dir_ = store_dir;
    session_ = std::make_unique<McpSession>(
        qv::testing::Environment{{"QUORVALENT_HOME", (temp_.path() / "home").string()}});
  }

  std::string add_drawer() {
    const std::string wing = "wing" + std::to_string(ids_.size() % 8);
    const std::string answer = call(R"("quorvalent_add_drawer","arguments":{"content":")" + next_content() +
                                    R"(","wing":")" + wing + R"(","room":"r"})");
    ids_.push_back("");  // the id is not needed, only the count
    return answer;
  }

  std::string update_drawer(size_t index) {
    return call(R"("quorvalent_update_drawer","arguments":{"id":")" + ids_[index] + R"(","content":")" +
                next_content() + R"("})");
  }

  std::string search() {
    return call(R"("quorvalent_search","arguments":{"query":")" + words(query_random_, 3) +
                R"(","limit":10})");
  }

  std::string context_pack() {
    return call(R"("quorvalent_context_pack","arguments":{"query":")" + words(query_random_, 3) +
                R"(","limit":10})");
  }

  // Writes and syncs two files of the sizes of the store's snapshot files.
  double floor_ms() {
    const std::filesystem::path floor_dir = temp_.path() / "floor";
    (void)qv::create_private_directories(floor_dir);
    const auto start = Clock::now();
    for (const char* name : {"records.json", "records.bin"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(store_dir_ / name, ec);
      if (ec) continue;
      const std::string bytes(size, 'x');
      if (!qv::write_file_atomic(floor_dir / name, bytes)) throw std::runtime_error("floor write failed");
    }
    return ms_since(start);
  }

  size_t seeded() const { return ids_.size(); }

 private:
  std::string next_content() {
    // The running number keeps every content distinct.
    return words(content_random_, kWordsPerDrawer) + " n" + std::to_string(serial_++);
  }

  std::string call(const std::string& name_and_arguments) {
    std::string answer = session_->request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" +
                                           name_and_arguments + "}}");
    if (answer.empty() || answer.find("\"isError\":true") != std::string::npos ||
        answer.find("\"error\"") != std::string::npos) {
      throw std::runtime_error("tool call failed: " + answer.substr(0, 400));
    }
    return answer;
  }

  TempDir temp_;
  std::filesystem::path store_dir_;
  std::unique_ptr<McpSession> session_;
  std::vector<std::string> ids_;
  size_t serial_ = 0;
  Random content_random_{11};
  Random query_random_{13};
};

void report(benchmark::State& state, const char* name, const std::vector<double>& values) {
  state.counters[std::string(name) + "_p50"] = percentile(values, 0.50);
  state.counters[std::string(name) + "_p95"] = percentile(values, 0.95);
}

// Arguments: drawers, telemetry events already logged.
void BM_ToolRoad(benchmark::State& state) {
  const size_t drawers = static_cast<size_t>(state.range(0));
  const size_t events = static_cast<size_t>(state.range(1));
  const size_t samples = drawers >= 100000 ? 8 : drawers >= 10000 ? 60 : 150;
  for (auto _ : state) {
    Road road(drawers, events);
    road.search();  // builds the engine once

    std::vector<double> search, mixed_search, add, update, floor;
    for (size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      road.search();
      search.push_back(ms_since(start));
    }
    for (size_t i = 0; i < samples; ++i) {
      auto start = Clock::now();
      road.add_drawer();
      add.push_back(ms_since(start));
      start = Clock::now();
      road.search();
      mixed_search.push_back(ms_since(start));
    }
    for (size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      road.update_drawer(i * 7 % drawers);
      update.push_back(ms_since(start));
    }
    for (size_t i = 0; i < samples; ++i) floor.push_back(road.floor_ms());

    report(state, "search", search);
    report(state, "mixed_search", mixed_search);
    report(state, "add", add);
    report(state, "update", update);
    report(state, "floor", floor);
  }
}
BENCHMARK(BM_ToolRoad)
    ->Args({1000, 0})
    ->Args({1000, 10000})
    ->Args({10000, 0})
    ->Args({10000, 10000})
    ->Args({10000, 100000})
    ->Args({100000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Arguments: drawers, telemetry events already logged. Every call adds one
// event, so the log grows by a few hundred during a run.
void BM_ContextPackRoad(benchmark::State& state) {
  const size_t drawers = static_cast<size_t>(state.range(0));
  const size_t events = static_cast<size_t>(state.range(1));
  const size_t samples = drawers >= 10000 ? 60 : 150;
  for (auto _ : state) {
    Road road(drawers, events);
    road.context_pack();  // builds the engine and the device identity once

    std::vector<double> pack, search_after_pack;
    for (size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      road.context_pack();
      pack.push_back(ms_since(start));
    }
    for (size_t i = 0; i < samples; ++i) {
      road.context_pack();
      const auto start = Clock::now();
      road.search();
      search_after_pack.push_back(ms_since(start));
    }

    report(state, "pack", pack);
    report(state, "search_after_pack", search_after_pack);
  }
}
BENCHMARK(BM_ContextPackRoad)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
