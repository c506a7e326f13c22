// Peak resident memory of quorvalent-mcp while it reads and answers one
// 50 MB line: a ping whose params (never read) are an array of zeros, of
// short strings or of small objects. Each run starts a fresh process; the
// counters give the line size, the process's peak before the line, its peak
// after the answer and the peak as a multiple of the line size.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/mcp/peak_memory.h"
#include "tests/mcp/mcp_process.h"

namespace {

using qv::bench::peak_rss_bytes;
using qv::testing::McpSession;
using qv::testing::TempDir;

constexpr std::size_t kLineBytes = 50 * 1000 * 1000;

std::string ping_line(const char* element) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
  const std::string item(element);
  line.reserve(kLineBytes + item.size() + 4);
  line += item;
  while (line.size() < kLineBytes) {
    line += ',';
    line += item;
  }
  line += "]}";
  return line;
}

void peak_for_line(benchmark::State& state, const char* element) {
  const std::string line = ping_line(element);
  double before = 0, after = 0;
  for (auto _ : state) {
    TempDir temp;
    McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()}});
    // A first small request: the process is up and its own peak is known.
    if (session.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})").empty()) {
      state.SkipWithError("no answer");
      break;
    }
    before = peak_rss_bytes(session.pid());
    std::string answer = session.request(line);
    if (answer != R"({"id":1,"jsonrpc":"2.0","result":{}})") {
      state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
      break;
    }
    after = peak_rss_bytes(session.pid());
    session.finish();
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["idle_peak_MB"] = before / 1e6;
  state.counters["peak_MB"] = after / 1e6;
  state.counters["peak_per_line_byte"] = after / static_cast<double>(line.size());
}

void BM_LinePeakZeros(benchmark::State& state) { peak_for_line(state, "0"); }
BENCHMARK(BM_LinePeakZeros)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinePeakShortStrings(benchmark::State& state) { peak_for_line(state, R"("abc")"); }
BENCHMARK(BM_LinePeakShortStrings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinePeakSmallObjects(benchmark::State& state) { peak_for_line(state, R"({"k":1})"); }
BENCHMARK(BM_LinePeakSmallObjects)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
