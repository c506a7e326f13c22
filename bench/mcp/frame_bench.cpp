// Round trips through one long-running quorvalent-mcp: a line written to its
// standard input until its answer line is read back.

#include <benchmark/benchmark.h>

#include <string>

#include "tests/mcp/mcp_process.h"

namespace {

using qv::testing::McpSession;
using qv::testing::TempDir;

void round_trips(benchmark::State& state, const std::string& line) {
  TempDir temp;
  McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()}});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = session.request(line);
    if (answer.empty()) {
      state.SkipWithError("no answer");
      break;
    }
    bytes += answer.size() + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PingRoundTrip(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

void BM_ToolsListRoundTrip(benchmark::State& state) {
  round_trips(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
BENCHMARK(BM_ToolsListRoundTrip)->UseRealTime();

}  // namespace
