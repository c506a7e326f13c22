// The quality telemetry report over hand-made telemetry logs: the percentile
// rule, the order and limit of the newest events, counting by kind and the
// faults of the log.

#include "mcp/quality_tools/quality_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "core/store/wal.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// Sets only the id, kind, time and latency of the event; every other field keeps the
// TelemetryEvent default, which the rendered event in CountsKindsByteForByteAndWidensScores shows
// as null.
TelemetryEvent event(std::string id, std::string kind, u128 at, u128 latency) {
  TelemetryEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.at_unix_ms = at;
  e.latency_ms = latency;
  return e;
}

// Events whose latencies are 1..n, stored in a scrambled order.
std::vector<TelemetryEvent> latencies_one_to(uint64_t n) {
  std::vector<TelemetryEvent> events;
  for (uint64_t i = 0; i < n; ++i) {
    // (i * 7919) % n + 1 visits each of 1..n exactly once whenever n shares no factor with 7919,
    // which holds for every count used here. For n = 10, i = 1 gives 9 + 1 = 10 and i = 2 gives 8
    // + 1 = 9, so latencies are stored far from sorted.
    const uint64_t latency = (i * 7919) % n + 1;  // a permutation: 7919 is prime
    // The time equals the index, so a higher number means a newer event: in a log of twelve,
    // tel_11 is the newest and tel_0 the oldest.
    events.push_back(event("tel_" + std::to_string(i), "search", i, latency));
  }
  return events;
}

TEST(LatencyPercentile, TakesTheNearestRank) {
  struct Case {
    const char* name;
    uint64_t events;
    uint64_t p50;
    uint64_t p95;
  };
  // The expectations follow the nearest rank, ceil(p / 100 * n), counted from 1 in ascending
  // order. For 20 events, p95 gives rank ceil(19) = 19. For 101 events, p50 gives ceil(50.5) = 51
  // and p95 gives ceil(95.95) = 96. For 3 events, p50 gives ceil(1.5) = 2.
  const Case cases[] = {
      {"one event gives its own latency twice", 1, 1, 1},
      {"two give the smaller and the larger", 2, 1, 2},
      {"three round the rank up", 3, 2, 3},
      {"ten give the fifth and the largest", 10, 5, 10},
      {"twenty give the tenth and the nineteenth", 20, 10, 19},
      {"a hundred give the fiftieth and the ninety-fifth", 100, 50, 95},
      {"a hundred and one round both up", 101, 51, 96},
  };
  for (const Case& c : cases) {
    const std::vector<TelemetryEvent> events = latencies_one_to(c.events);
    EXPECT_EQ(latency_percentile(events, 50), std::optional<u128>(c.p50)) << c.name;
    EXPECT_EQ(latency_percentile(events, 95), std::optional<u128>(c.p95)) << c.name;
  }
  // With no events there is no rank to take, so the answer is nullopt rather than zero.
  EXPECT_EQ(latency_percentile({}, 50), std::nullopt);
  // All kinds count, and equal latencies are each one rank.
  const std::vector<TelemetryEvent> mixed = {event("a", "feedback", 1, 9), event("b", "context_pack", 2, 9),
                                             event("c", "search", 3, 1)};
  // Sorted, the latencies are 1, 9, 9; rank ceil(1.5) = 2 is the first 9, so each duplicate holds
  // its own rank. Feedback and context_pack events are counted alongside search.
  EXPECT_EQ(latency_percentile(mixed, 50), std::optional<u128>(9));
  // Percentile 0 is expected to give the smallest latency rather than fail, although its computed
  // rank is zero.
  EXPECT_EQ(latency_percentile(mixed, 0), std::optional<u128>(1));
}

class QualityTelemetryReport : public ::testing::Test {
 protected:
  fs::path store() const { return temp_.path() / "store"; }

  // Writes the events as one snapshot text to the store's telemetry file. An ASSERT inside a void
  // helper only leaves the helper, so the test that called it keeps running after a failed write.
  void write_log(std::vector<TelemetryEvent> events) {
    fs::create_directories(store());
    TelemetrySnapshot snapshot;
    snapshot.events = std::move(events);
    ASSERT_TRUE(write_file_atomic(store() / kTelemetryFileName, telemetry_snapshot_text(snapshot)).ok());
  }

  // Parses the arguments and builds the payload over the store. A failed payload is recorded as a
  // non-fatal failure, and the helper then returns a default json Value so the caller can go on.
  json::Value report(const std::string& arguments) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed.ok()) << arguments;
    auto answer = quality_telemetry_payload(store(), *parsed);
    EXPECT_TRUE(answer.ok()) << arguments << ": " << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json::Value();
  }

  // Gives the ids in the order the report lists them. A report without recent_events, such as the
  // default Value returned after a failure, yields an empty list.
  std::vector<std::string> recent_ids(const std::string& arguments) {
    std::vector<std::string> ids;
    json::Value answer = report(arguments);
    if (answer.find("recent_events") == nullptr) return ids;
    for (const json::Value& e : *answer.find("recent_events")->as_array()) ids.push_back(*e.find("id")->as_string());
    return ids;
  }

  TempDir temp_;
};

// tel_c and tel_d share time 30, and tel_d is listed first, so among equal times the greater id
// counts as newer. Any limit that is not a non-negative integer (a string, -1, 2.5, 5.0 or null)
// shows all five, the same as the default of ten would. The largest 64-bit limit is accepted and
// simply exceeds the log.
TEST_F(QualityTelemetryReport, ShowsTheNewestEventsFirstUpToTheLimit) {
  // Stored out of order; two share a millisecond and are ordered by id.
  write_log({event("tel_c", "search", 30, 1), event("tel_a", "search", 10, 1), event("tel_e", "search", 40, 1),
             event("tel_b", "search", 20, 1), event("tel_d", "search", 30, 1)});
  struct Case {
    const char* arguments;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {"tel_e", "tel_d", "tel_c", "tel_b", "tel_a"};
  const Case cases[] = {
      {R"({"recent_limit":0})", {}},
      {R"({"recent_limit":3})", {"tel_e", "tel_d", "tel_c"}},
      {R"({"recent_limit":1000})", all},
      {R"({"recent_limit":18446744073709551615})", all},
      {R"({"recent_limit":"5"})", all},
      {R"({"recent_limit":-1})", all},
      {R"({"recent_limit":2.5})", all},
      {R"({"recent_limit":5.0})", all},
      {R"({"recent_limit":null})", all},
  };
  for (const Case& c : cases) EXPECT_EQ(recent_ids(c.arguments), c.ids) << c.arguments;
}

TEST_F(QualityTelemetryReport, TheDefaultLimitIsTen) {
  // Twelve events at times 0 to 11; the default of ten keeps tel_11 down to tel_2 and drops tel_0
  // and tel_1.
  write_log(latencies_one_to(12));
  const std::vector<std::string> ids = recent_ids("{}");
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "tel_11");
  EXPECT_EQ(ids.back(), "tel_2");
}

TEST_F(QualityTelemetryReport, CountsKindsByteForByteAndWidensScores) {
  TelemetryEvent scored = event("tel_s", "search", 5, 40);
  scored.result_count = 1;
  scored.result_record_ids = {"mem_1"};
  scored.result_record_hashes = {"h"};
  scored.result_scores = {0.1f};
  scored.result_reasons = {{"lane:bm25"}};
  // Kinds are matched byte for byte: "Search" is counted in telemetry_events but not in
  // search_events. The latencies are 10 to 50, so p50 takes rank ceil(2.5) = 3, which is 30, and
  // p95 takes rank ceil(4.75) = 5, which is 50.
  write_log({scored, event("tel_f", "feedback", 1, 10), event("tel_x", "Search", 2, 20),
             event("tel_p", "context_pack", 3, 30), event("tel_m", "mesh_peer_rpc_request_execute", 4, 50)});
  json::Value answer = report(R"({"recent_limit":1})");
  EXPECT_EQ(*answer.find("telemetry_events"), json::Value(5));
  EXPECT_EQ(*answer.find("search_events"), json::Value(1));
  EXPECT_EQ(*answer.find("feedback_events"), json::Value(1));
  EXPECT_EQ(json::to_compact(*answer.find("latency")), R"({"p50_ms":30,"p95_ms":50})");
  const json::Value& shown = (*answer.find("recent_events")->as_array())[0];
  // The score 0.1f, widened to double, prints as 0.10000000149011612. The keys come out in byte
  // order, and the unset fields are null.
  EXPECT_EQ(json::to_compact(shown),
            R"({"agent_id":null,"at_unix_ms":5,"feedback_event":null,"id":"tel_s","kind":"search",)"
            R"("latency_ms":40,"limit":null,"privacy_ceiling":null,"query_hash":null,"record_hash":null,)"
            R"("result_count":1,"result_reasons":[["lane:bm25"]],"result_record_hashes":["h"],)"
            R"("result_record_ids":["mem_1"],"result_scores":[0.10000000149011612],"room":null,)"
            R"("target_record_id":null,"tenant_id":null,"user_id":null,"wing":null})");
}

TEST_F(QualityTelemetryReport, FailsOnWhatCannotBeShown) {
  // 2^64 is the smallest value that no 64-bit JSON integer can hold.
  const u128 too_big = static_cast<u128>(UINT64_MAX) + 1;
  struct Case {
    const char* name;
    std::vector<TelemetryEvent> events;
    const char* arguments;
    std::string error;
  };
  // The first case shows no events, yet the report still fails, because the latency is reached
  // through the percentile. In the second case the latency fits, and the time fails only when the
  // event is rendered among the newest events under the default limit.
  const Case cases[] = {
      {"a latency beyond 64 bits as a percentile",
       {event("tel_a", "search", 1, too_big)},
       R"({"recent_limit":0})",
       "latency_ms does not fit in a 64-bit JSON integer: 18446744073709551616"},
      {"a time beyond 64 bits among the newest events",
       {event("tel_a", "search", too_big, 1)},
       R"({})",
       "at_unix_ms does not fit in a 64-bit JSON integer: 18446744073709551616"},
  };
  for (const Case& c : cases) {
    // Each case rewrites the whole telemetry file, so a case never sees an event from the one
    // before.
    write_log(c.events);
    auto answer = quality_telemetry_payload(store(), *json::parse(c.arguments));
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

TEST_F(QualityTelemetryReport, ReportsABrokenLogChainWithoutFailing) {
  fs::create_directories(store());
  // One event that does not chain from GENESIS.
  WalEvent stray;
  stray.seq = 1;
  stray.action = "add";
  stray.record_id = "mem_x";
  stray.timestamp_unix_ms = 1;
  stray.previous_hash = "nope";
  // The hash is computed over the event itself, so only the link to the previous hash is wrong.
  // The report still succeeds, counts the event and sets wal_valid to false.
  stray.event_hash = event_hash(stray);
  ASSERT_TRUE(append_line(store() / "audit.wal.jsonl", json::to_compact(*to_json_value(stray))).ok());
  auto answer = quality_telemetry_payload(store(), json::Value(json::Object{}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer->find("wal_valid"), json::Value(false));
  EXPECT_EQ(*answer->find("wal_events"), json::Value(1));
}

}  // namespace
}  // namespace qv
