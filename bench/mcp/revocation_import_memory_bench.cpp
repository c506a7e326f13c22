// Peak resident memory of quorvalent-mcp while it answers one revocation
// import line: manifests of N empty entries ({"revocations":[{},{},...]};
// 4096 is the most an import answers, larger ones are refused), realistic
// exported manifests of a few thousand and of many thousand entries, the
// largest manifest of short entries it still answers whose entries echo long
// device ids, and many entries just long enough to pass the bound, each
// naming a known peer (the largest answer entry). Each run
// starts a fresh process; the counters give the line and answer sizes, the
// peak after initialize (idle) and after the answer, and the growth above
// idle and the answer as multiples of the line size.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/mcp/peak_memory.h"
#include "tests/mcp/mcp_process.h"

namespace {

using qv::bench::peak_rss_bytes;
using qv::testing::McpSession;
using qv::testing::TempDir;

constexpr const char* kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kPeerKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-256 of kPeerKey.
constexpr const char* kPeerFingerprint = "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f";
constexpr const char* kHash = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr int kKnownPeers = 16;

std::string call_line(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

std::string import_line(const std::string& revocations) {
  return call_line(1, "quorvalent_mesh_revocation_import",
                   R"({"user_approved":true,"manifest":{"local_device_id":"dev-a","revocations":)" + revocations +
                       "}}");
}

std::string empty_entries(std::size_t count) {
  std::string out = "[";
  out.reserve(3 * count + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += "{}";
  }
  return out + "]";
}

// Entries as another device exports them: every fourth names a known peer
// under its pinned key, the others peers this device never enrolled.
std::string realistic_entries(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    const bool known = i % 4 == 0;
    const std::string id = known ? "peer-" + std::to_string(i % kKnownPeers) : "gone-" + std::to_string(i);
    out += R"({"approved_by_hash":")" + std::string(kHash) + R"(","device_id":")" + id +
           R"(","local_memory_deleted":false,"public_key_fingerprint":")" + (known ? kPeerFingerprint : kHash) +
           R"(","public_key_fingerprint_algorithm":"sha256","raw_approved_by_returned":false,)"
           R"("raw_public_key_returned":false,"raw_revoke_reason_returned":false,"remote_access_allowed":false,)"
           R"("remote_memory_deleted":false,"revoke_reason_hash":")" +
           kHash + R"(","revoked_at_unix_ms":1765000000000,"trust_state":"revoked",)"
           R"("updated_at_unix_ms":1765000000000})";
  }
  return out + "]";
}

// Entries of exactly 320 bytes of JSON, the least average the import takes
// beyond 4096 entries, each naming a known peer under its pinned key.
std::string applying_entries_of_320_bytes(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    std::string entry = R"({"device_id":"peer-)" + std::to_string(i % kKnownPeers) +
                        R"(","public_key_fingerprint":")" + kPeerFingerprint + R"(","x":")";
    entry.resize(320 - 2, 'x');
    out += entry + "\"}";
  }
  return out + "]";
}

// Unknown peers whose long ids each come back in a skipped entry.
std::string long_id_entries(std::size_t count, std::size_t id_bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    std::string id = std::to_string(i);
    id.resize(id_bytes, 'x');
    out += R"({"device_id":")" + id + R"(","public_key_fingerprint":")" + kHash + R"("})";
  }
  return out + "]";
}

void peak_for_import(benchmark::State& state, const std::string& line) {
  double before = 0, after = 0, answer_bytes = 0;
  for (auto _ : state) {
    TempDir temp;
    McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()},
                        {"QUORVALENT_DEVICE_ID", "dev-b"},
                        {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed}});
    if (session.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})").empty()) {
      state.SkipWithError("no answer");
      break;
    }
    for (int i = 0; i < kKnownPeers; ++i) {
      session.request(call_line(2, "quorvalent_mesh_device_enroll",
                                R"({"user_approved":true,"device_id":"peer-)" + std::to_string(i) +
                                    R"(","public_key":")" + kPeerKey + R"("})"));
    }
    before = peak_rss_bytes(session.pid());
    const std::string answer = session.request(line);
    if (answer.find(R"("id":1)") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
      break;
    }
    after = peak_rss_bytes(session.pid());
    answer_bytes = static_cast<double>(answer.size());
    session.finish();
  }
  const double line_bytes = static_cast<double>(line.size());
  state.counters["line_MB"] = line_bytes / 1e6;
  state.counters["answer_MB"] = answer_bytes / 1e6;
  state.counters["idle_peak_MB"] = before / 1e6;
  state.counters["peak_MB"] = after / 1e6;
  state.counters["above_idle_per_line_byte"] = (after - before) / line_bytes;
  state.counters["answer_per_line_byte"] = answer_bytes / line_bytes;
}

void BM_ImportPeakEmptyEntries(benchmark::State& state) {
  peak_for_import(state, import_line(empty_entries(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ImportPeakEmptyEntries)
    ->Arg(4096)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ImportPeakRealistic(benchmark::State& state) {
  peak_for_import(state, import_line(realistic_entries(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ImportPeakRealistic)
    ->Arg(3000)
    ->Arg(20'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ImportPeakApplyingEntriesOf320Bytes(benchmark::State& state) {
  peak_for_import(state, import_line(applying_entries_of_320_bytes(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ImportPeakApplyingEntriesOf320Bytes)
    ->Arg(20'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ImportPeakLongDeviceIds(benchmark::State& state) {
  peak_for_import(state, import_line(long_id_entries(static_cast<std::size_t>(state.range(0)), 12'000)));
}
BENCHMARK(BM_ImportPeakLongDeviceIds)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
