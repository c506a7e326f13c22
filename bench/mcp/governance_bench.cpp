// The store status and wal_verify on a write-ahead log of 100k events, on
// the first call of a process (the whole log read and hashed) and on a
// repeated call (the log unchanged, its verification remembered); and an
// audited tenant delete of 1k drawers in a 10k-drawer store (1k tombstones,
// each persisted and logged, and the audit events). Handlers are called in
// process, without the JSON-RPC frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/store/durable.h"
#include "core/store/store_snapshot.h"
#include "core/store/wal.h"
#include "mcp/governance_tools/tenant_governance.h"
#include "mcp/memory_tools/status.h"
#include "mcp/memory_tools/wal_tools.h"
#include "tests/mcp/mcp_process.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

constexpr std::uint64_t kLogEvents = 100000;
constexpr std::uint64_t kStoreDrawers = 10000;
constexpr std::uint64_t kTenantDrawers = 1000;

// A store directory without drawers whose log holds `count` chained events.
void write_log(const fs::path& store, std::uint64_t count) {
  fs::create_directories(store);
  std::ofstream out(store / qv::kWalFileName, std::ios::binary);
  std::string previous(qv::kWalGenesis);
  for (std::uint64_t i = 1; i <= count; ++i) {
    qv::WalEvent event{i, "add", "mem_" + std::to_string(i), 1700000000000 + i, previous, ""};
    event.event_hash = qv::event_hash(event);
    previous = event.event_hash;
    out << qv::json::to_compact(*qv::to_json_value(event)) << '\n';
  }
}

void expect_events(const qv::json::Value& value, const char* key) {
  const qv::json::Value* events = value.find(key);
  if (events == nullptr || events->as_u64() != kLogEvents) throw std::runtime_error("wrong event count");
}

template <bool kFirstCall>
void BM_Status(benchmark::State& state) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  write_log(store, kLogEvents);
  qv::forget_wal_tails();
  expect_events(qv::status_payload(store), "wal_events");
  for (auto _ : state) {
    if (kFirstCall) qv::forget_wal_tails();
    benchmark::DoNotOptimize(qv::status_payload(store));
  }
}
BENCHMARK(BM_Status<true>)->Name("BM_Status/first_call/100k_events")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status<false>)->Name("BM_Status/repeated_call/100k_events")->Unit(benchmark::kMillisecond);

template <bool kFirstCall>
void BM_WalVerify(benchmark::State& state) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  write_log(store, kLogEvents);
  qv::forget_wal_tails();
  expect_events(qv::wal_payload(store), "events");
  for (auto _ : state) {
    if (kFirstCall) qv::forget_wal_tails();
    benchmark::DoNotOptimize(qv::wal_payload(store));
  }
}
BENCHMARK(BM_WalVerify<true>)->Name("BM_WalVerify/first_call/100k_events")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalVerify<false>)->Name("BM_WalVerify/repeated_call/100k_events")->Unit(benchmark::kMillisecond);

// 10k drawers, every tenth of tenant "t", the rest of tenant "other".
void write_store(const fs::path& store) {
  fs::create_directories(store);
  std::vector<qv::MemoryRecord> records;
  records.reserve(kStoreDrawers);
  for (std::uint64_t i = 0; i < kStoreDrawers; ++i) {
    qv::MemoryRecord r;
    r.content = "drawer " + std::to_string(i) + " about the release checklist and the staging migration";
    r.wing = "wing_" + std::to_string(i % 12);
    r.room = "room_" + std::to_string(i % 97);
    r.tenant_id = i % (kStoreDrawers / kTenantDrawers) == 0 ? "t" : "other";
    r.metadata_json = "{}";
    r.id = qv::memory_record_id(r.content, r.wing, r.room, r.tenant_id);
    records.push_back(std::move(r));
  }
  auto built = qv::MemoryStore::from_records(std::move(records));
  if (!built || !qv::persist_store_snapshot(store, *built, qv::TombstoneMap{})) {
    throw std::runtime_error("cannot write the store");
  }
}

void BM_TenantDelete(benchmark::State& state) {
  TempDir temp;
  const fs::path model = temp.path() / "model";
  write_store(model);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path store = temp.path() / ("store-" + std::to_string(round++));
    fs::copy(model, store, fs::copy_options::recursive);
    state.ResumeTiming();
    auto deleted = qv::audited_tenant_delete_payload(
        store, qv::json::Object{{"tenant_id", "t"}, {"purge_tombstones", false}});
    if (!deleted || deleted->find("tombstoned_count")->as_u64() != kTenantDrawers) {
      throw std::runtime_error("tenant delete failed");
    }
  }
}
BENCHMARK(BM_TenantDelete)->Name("BM_TenantDelete/1k_of_10k")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
