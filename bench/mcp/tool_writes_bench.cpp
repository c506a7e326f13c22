// The writing calls of the tool road through one real quorvalent-mcp per
// run: a store of N drawers and a telemetry log of E events are laid down
// directly as files, then the server answers tools/call lines one at a time
// (request line written until its answer line is read back). Reports the
// median and 95th percentile, in milliseconds, of
//   search   search on an unchanged store (each one appends a telemetry event)
//   add      quorvalent_add_drawer
//   mixed    search right after an add (add, search, add, search, ...)
//   update   quorvalent_update_drawer changing a drawer's content
//   floor    writing and syncing two files of the sizes of records.json and
//            records.bin, the least an add has to do
// Arguments: drawers, telemetry events.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
namespace fs = std::filesystem;

// Word indexes are drawn below this bound. word() can spell 8000 values, so only half of its
// third-syllable range is reached.
constexpr std::size_t kVocabularySize = 4000;
constexpr std::size_t kWordsPerDrawer = 24;

using qv::testing::Random;

// Spells `n` as three base-20 digits, least significant first, one syllable per digit. For
// example, 21 gives "lo" "lo" "ka", which is "loloka". Higher digits are dropped.
std::string word(std::uint64_t n) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vel", "qua", "zen", "dar",
                                          "fi", "gu", "hal", "jo", "nex", "pri", "sul", "tam", "wyn", "bro"};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    out += syllables[n % 20];
    n /= 20;
  }
  return out;
}

// Joins `count` generated words with single spaces; a count of 0 gives empty text.
std::string words(Random& random, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += word(random.next(kVocabularySize));
  }
  return text;
}

// Takes the nearest rank from a sorted copy, so the caller's vector keeps its order. With 40
// values, p=0.95 gives index 37 (37.05 + 0.5, truncated) and p=0.5 gives index 20. An empty input
// gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// Lays down records.json, records.bin and telemetry.json; returns the ids.
std::vector<std::string> seed(const fs::path& store_dir, std::size_t drawers, std::size_t events) {
  // Each failure throws, which ends the benchmark instead of measuring a partial store.
  if (!qv::create_private_directories(store_dir)) throw std::runtime_error("cannot create the store");
  qv::MemoryStore store;
  std::vector<std::string> ids;
  Random random(11);
  for (std::size_t i = 0; i < drawers; ++i) {
    qv::NewMemoryRecord record;
    // The " n<i>" suffix keeps every drawer's content distinct even when the generated words
    // repeat.
    record.content = words(random, kWordsPerDrawer) + " n" + std::to_string(i);
    // Spreads the drawers across eight wings.
    record.wing = "wing" + std::to_string(i % 8);
    record.room = "r";
    auto added = store.add(std::move(record));
    if (!added) throw std::runtime_error("seed add failed");
    ids.push_back(added->id);
  }
  if (!qv::persist_store_snapshot(store_dir, store, {})) throw std::runtime_error("seed persist failed");

  qv::TelemetrySnapshot log;
  for (std::size_t i = 0; i < events; ++i) {
    qv::TelemetryEvent event;
    event.kind = "search";
    // Event times rise one millisecond per event from a fixed base.
    event.at_unix_ms = 1700000000000u + i;
    event.query_hash = std::string(64, 'a');
    event.limit = 10;
    for (std::size_t hit = 0; hit < 10; ++hit) {
      // Each event lists ten ids, starting at the event's index and wrapping around. With no
      // drawers, "mem_0" is used instead.
      event.result_record_ids.push_back(ids.empty() ? "mem_0" : ids[(i + hit) % ids.size()]);
      event.result_record_hashes.push_back(std::string(64, 'b'));
      event.result_scores.push_back(0.5f);
      event.result_reasons.push_back({"bm25", "vector"});
    }
    event.result_count = 10;
    event.id = qv::telemetry_event_id(event, i);
    log.events.push_back(std::move(event));
  }
  // With zero events, no telemetry file is written.
  if (events > 0 &&
      !qv::write_file_atomic(store_dir / qv::kTelemetryFileName, qv::telemetry_snapshot_text(log))) {
    throw std::runtime_error("seed telemetry failed");
  }
  return ids;
}

class Server {
 public:
  // The server's home is the parent of the seeded store directory.
  explicit Server(const fs::path& home) : session_({{"QUORVALENT_HOME", home.string()}}) {}

  // Wraps the tool name and arguments in a tools/call request, always with id 1, and times the
  // full round trip. An empty answer, or one whose text contains "error" in quotes anywhere,
  // throws.
  double timed(const std::string& name_and_arguments) {
    const auto start = Clock::now();
    const std::string answer = session_.request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" + name_and_arguments + "}}");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer.empty() || answer.find("\"error\"") != std::string::npos) {
      throw std::runtime_error("tool call failed: " + answer.substr(0, 300));
    }
    return ms;
  }

 private:
  McpSession session_;
};

void BM_ToolWrites(benchmark::State& state) {
  const auto drawers = static_cast<std::size_t>(state.range(0));
  const auto events = static_cast<std::size_t>(state.range(1));
  // Fewer calls are made at 100000 drawers.
  const std::size_t calls = drawers >= 100000 ? 10 : 40;
  // The body runs once per argument pair, with a fresh directory, store and server each time.
  for (auto _ : state) {
    TempDir temp;
    const fs::path store_dir = temp.path() / "home" / "store";
    const std::vector<std::string> ids = seed(store_dir, drawers, events);
    Server server(temp.path() / "home");
    Random random(13);
    auto search = [&] {
      return server.timed(R"("quorvalent_search","arguments":{"query":")" + words(random, 3) + R"(","limit":10})");
    };
    std::size_t added = 0;
    // `added` is shared by the add and mixed phases, so every added content stays distinct.
    auto add = [&] {
      return server.timed(R"("quorvalent_add_drawer","arguments":{"content":")" + words(random, kWordsPerDrawer) +
                          " added " + std::to_string(added++) + R"(","wing":"wing1","room":"r"})");
    };
    // This call is not timed.
    search();  // builds the engine the unchanged store's searches use

    std::vector<double> search_ms, add_ms, mixed_ms, update_ms, floor_ms;
    for (std::size_t i = 0; i < calls; ++i) search_ms.push_back(search());
    for (std::size_t i = 0; i < calls; ++i) add_ms.push_back(add());
    for (std::size_t i = 0; i < calls; ++i) {
      // The add's time is discarded; only the search that follows it is recorded.
      add();
      mixed_ms.push_back(search());
    }
    // Only seeded ids are updated, so a store with no drawers records no update times.
    for (std::size_t i = 0; i < calls && i < ids.size(); ++i) {
      update_ms.push_back(server.timed(R"("quorvalent_update_drawer","arguments":{"id":")" + ids[i] +
                                       R"(","content":")" + words(random, kWordsPerDrawer) + " updated " +
                                       std::to_string(i) + R"("})"));
    }

    // The sizes are read after every add and update, so they reflect the grown store.
    const auto json_size = fs::file_size(store_dir / qv::kRecordsJsonName);
    const auto bin_size = fs::file_size(store_dir / qv::kRecordsBinName);
    const std::string json_bytes(json_size, 'j');
    const std::string bin_bytes(bin_size, 'b');
    const fs::path scratch = temp.path() / "floor";
    if (!qv::create_private_directories(scratch)) {
      state.SkipWithError("cannot create the scratch directory");
      break;
    }
    // The write results are ignored; each sample covers the two atomic writes only.
    for (std::size_t i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      (void)qv::write_file_atomic(scratch / "records.json", json_bytes);
      (void)qv::write_file_atomic(scratch / "records.bin", bin_bytes);
      floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    for (const auto& [name, values] : {std::pair{"search", &search_ms}, std::pair{"add", &add_ms},
                                        std::pair{"mixed_search", &mixed_ms}, std::pair{"update", &update_ms},
                                        std::pair{"floor", &floor_ms}}) {
      // Counter names take the form "search_p50_ms"; an empty sample set reports 0.
      state.counters[std::string(name) + "_p50_ms"] = percentile(*values, 0.50);
      state.counters[std::string(name) + "_p95_ms"] = percentile(*values, 0.95);
    }
  }
}
// Each Args pair is {drawers, telemetry events}.
BENCHMARK(BM_ToolWrites)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 10000})
    ->Args({100000, 0})
    ->Args({1000, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
