// The whole tool road through one long-running quorvalent-mcp: drawers filed
// with quorvalent_add_drawer, then quorvalent_search timed call by call
// (request line written until its answer line is read back).
//
// The process lives for the whole program: the 1k run files the first 1000
// drawers, the 10k run adds the next 9000 to the same store. Each run reports
// the add throughput of the drawers it filed and the median and 95th
// percentile of its search latencies.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/mcp/mcp_process.h"

namespace {

using qv::testing::McpSession;
using qv::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr size_t kVocabularySize = 4000;
constexpr size_t kWordsPerDrawer = 24;
constexpr size_t kSearchesPerRun = 200;

// Deterministic pseudo-random numbers (64-bit LCG, high bits).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next(uint64_t bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return (state_ >> 33) % bound;
  }

 private:
  uint64_t state_;
};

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

// One server process and the drawers filed into it so far.
class Road {
 public:
  Road() : session_({{"QUORVALENT_HOME", (temp_.path() / "home").string()}}) {}

  size_t drawers() const { return drawers_; }

  void add_drawer() {
    // The running number keeps every content distinct.
    const std::string content = words(content_random_, kWordsPerDrawer) + " n" + std::to_string(drawers_);
    const std::string wing = "wing" + std::to_string(drawers_ % 8);
    call(R"("quorvalent_add_drawer","arguments":{"content":")" + content + R"(","wing":")" + wing +
         R"(","room":"r"})");
    ++drawers_;
  }

  // The answer line of one search.
  std::string search(const std::string& query) {
    return call(R"("quorvalent_search","arguments":{"query":")" + query + R"(","limit":10})");
  }

  Random& query_random() { return query_random_; }

 private:
  std::string call(const std::string& name_and_arguments) {
    std::string answer = session_.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" +
                                          name_and_arguments + "}}");
    if (answer.find("\"error\"") != std::string::npos || answer.empty()) {
      throw std::runtime_error("tool call failed: " + answer);
    }
    return answer;
  }

  TempDir temp_;
  McpSession session_;
  size_t drawers_ = 0;
  Random content_random_{11};
  Random query_random_{13};
};

Road& road() {
  static Road instance;
  return instance;
}

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[rank];
}

void BM_ToolRoad(benchmark::State& state) {
  const size_t target = static_cast<size_t>(state.range(0));
  Road& r = road();
  for (auto _ : state) {
    const size_t before = r.drawers();
    const auto add_start = Clock::now();
    while (r.drawers() < target) r.add_drawer();
    const double add_seconds = std::chrono::duration<double>(Clock::now() - add_start).count();

    std::vector<double> latencies_ms;
    size_t answered_bytes = 0;
    for (size_t i = 0; i < kSearchesPerRun; ++i) {
      const std::string query = words(r.query_random(), 3);
      const auto start = Clock::now();
      answered_bytes += r.search(query).size();
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const size_t added = r.drawers() - before;
    state.counters["drawers"] = static_cast<double>(r.drawers());
    state.counters["added"] = static_cast<double>(added);
    state.counters["adds_per_s"] = added == 0 ? 0.0 : static_cast<double>(added) / add_seconds;
    state.counters["search_median_ms"] = percentile(latencies_ms, 0.50);
    state.counters["search_p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["answer_bytes"] = static_cast<double>(answered_bytes) / kSearchesPerRun;
  }
}
BENCHMARK(BM_ToolRoad)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
