// One sealed peer query, step by step, between two devices in one process:
// dev-a (RFC 8032 test-1 key) seals request envelopes, dev-b (test-2 key)
// executes them against a store of 10,000 drawers, dev-a opens the answers.
// Both devices enrol each other and agree a transport session through the
// tools first; every tool is called through the tool table, as the server
// dispatches it. The device variables are switched before each phase.
//
// Execution opens the store, searches it and rewrites the telemetry log (one
// event more per call) and the receipts file; opening rewrites the receipts
// file. Items per second is calls per second of wall-clock time.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/store_snapshot.h"
#include "mcp/server/tool_table.h"
#include "tests/base/test_random.h"

namespace {

using qv::json::Object;
using qv::json::Value;

constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::size_t kDrawers = 10000;

using qv::testing::Random;

// Every 100th drawer speaks of the ferry, so the query has hits to return.
std::string drawer_content(Random& random, std::size_t n) {
  static const char* const words[] = {"harbour", "tide", "pier", "ticket", "north", "cabin",  "deck",
                                      "signal",  "rope", "gull", "fog",    "dock",  "lantern"};
  std::string text = n % 100 == 0 ? "The ferry leaves pier " + std::to_string(n) : "Note " + std::to_string(n);
  for (int i = 0; i < 24; ++i) {
    text += ' ';
    text += words[random.next(13)];
  }
  return text;
}

class Devices {
 public:
  Devices() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-rpc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
    root_ = pattern;
    a_ = root_ / "a";
    b_ = root_ / "b";
    seed_responder_store();
    call(true, "quorvalent_mesh_device_enroll",
         Object{{"device_id", "dev-b"}, {"public_key", kPublic2}, {"user_approved", true}});
    call(false, "quorvalent_mesh_device_enroll",
         Object{{"device_id", "dev-a"}, {"public_key", kPublic1}, {"user_approved", true}});
    const std::string h(64, 'c');
    const Value offered = call(true, "quorvalent_mesh_transport_session_offer",
                               Object{{"user_approved", true},
                                      {"peer_device_id", "dev-b"},
                                      {"transport_session_plan_hash", h},
                                      {"preflight_envelope_hash", h},
                                      {"session_nonce_hash", h},
                                      {"expires_in_seconds", 3600}});
    const Value responded =
        call(false, "quorvalent_mesh_transport_session_response",
             Object{{"user_approved", true}, {"transport_session_offer", *offered.find("transport_session_offer")}});
    call(true, "quorvalent_mesh_transport_session_finalize",
         Object{{"user_approved", true},
                {"transport_session_response", *responded.find("transport_session_response")}});
  }
  ~Devices() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs a tool as dev-a or dev-b; a tool error ends the benchmark program.
  Value call(bool device_a, std::string_view tool, const Value& arguments) {
    become(device_a);
    const qv::ToolRow* row = qv::find_tool(tool);
    if (row == nullptr) throw std::runtime_error("no tool " + std::string(tool));
    auto out = row->handler(device_a ? a_ : b_, arguments);
    if (!out) throw std::runtime_error(std::string(tool) + ": " + out.error());
    return std::move(out).value();
  }

  // The device variables the tools read, switched outside the timed calls.
  static void become(bool device_a) {
    ::setenv("QUORVALENT_DEVICE_ID", device_a ? "dev-a" : "dev-b", 1);
    ::setenv("QUORVALENT_DEVICE_PRIVATE_KEY", device_a ? kSeed1 : kSeed2, 1);
  }

  static Value request_arguments() {
    return Object{{"user_approved", true},
                  {"peer_device_id", "dev-b"},
                  {"query", "ferry pier"},
                  {"limit", 5},
                  {"expires_in_seconds", 3600}};
  }

  const std::filesystem::path& a() const { return a_; }
  const std::filesystem::path& b() const { return b_; }

 private:
  void seed_responder_store() {
    if (!qv::create_private_directories(b_)) throw std::runtime_error("cannot create the responder store");
    qv::MemoryStore store;
    Random random(11);
    for (std::size_t i = 0; i < kDrawers; ++i) {
      qv::NewMemoryRecord record;
      record.content = drawer_content(random, i);
      record.wing = "travel";
      record.room = "ferries";
      if (!store.add(std::move(record))) throw std::runtime_error("cannot seed a drawer");
    }
    if (!qv::persist_store_snapshot(b_, store, qv::TombstoneMap{})) {
      throw std::runtime_error("cannot write the seeded store");
    }
  }

  std::filesystem::path root_;
  std::filesystem::path a_;
  std::filesystem::path b_;
};

Devices& devices() {
  static Devices instance;
  return instance;
}

void BM_RequestEnvelope(benchmark::State& state) {
  Devices& d = devices();
  const Value arguments = Devices::request_arguments();
  const qv::ToolRow* row = qv::find_tool("quorvalent_mesh_peer_rpc_request_envelope");
  Devices::become(true);
  for (auto _ : state) {
    auto out = row->handler(d.a(), arguments);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestEnvelope)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RequestExecuteAt10kDrawers(benchmark::State& state) {
  Devices& d = devices();
  const Value requested = d.call(true, "quorvalent_mesh_peer_rpc_request_envelope", Devices::request_arguments());
  const Value arguments =
      Object{{"user_approved", true}, {"peer_rpc_request_envelope", *requested.find("peer_rpc_request_envelope")}};
  const Value warm = d.call(false, "quorvalent_mesh_peer_rpc_request_execute", arguments);  // builds the indexes
  if (warm.find("execution")->find("result_count")->as_u64().value_or(0) == 0) {
    state.SkipWithError("the query found nothing");
  }
  const qv::ToolRow* row = qv::find_tool("quorvalent_mesh_peer_rpc_request_execute");
  Devices::become(false);
  for (auto _ : state) {
    auto out = row->handler(d.b(), arguments);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestExecuteAt10kDrawers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResponseOpen(benchmark::State& state) {
  Devices& d = devices();
  const Value requested = d.call(true, "quorvalent_mesh_peer_rpc_request_envelope", Devices::request_arguments());
  const Value executed =
      d.call(false, "quorvalent_mesh_peer_rpc_request_execute",
             Object{{"user_approved", true},
                    {"peer_rpc_request_envelope", *requested.find("peer_rpc_request_envelope")}});
  const Value arguments =
      Object{{"user_approved", true}, {"peer_rpc_response_envelope", *executed.find("peer_rpc_response_envelope")}};
  const qv::ToolRow* row = qv::find_tool("quorvalent_mesh_peer_rpc_response_open");
  Devices::become(true);
  for (auto _ : state) {
    auto out = row->handler(d.a(), arguments);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponseOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
