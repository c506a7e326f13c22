// End-to-end tests of telemetry.json through the real quorvalent-mcp: what a
// machine stop in the middle of a search's or a context pack's append
// leaves, the bytes a context pack leaves, and the answer of every tool that
// reads or appends a log that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "tests/core/logs/telemetry_append_record.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::append_record;
using qv::testing::at;
using qv::testing::kPublic1;
using qv::testing::kPublic2;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using qv::testing::read_text;
using Device = qv::testing::MeshDevice;

constexpr std::string_view kClosingText = "\n  ]\n}";

Value error(const std::string& text) { return json::Object{{"error", text}}; }

// Writes `bytes` over the whole file in place (the file keeps its inode).
void write_in_place(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> event_ids(const std::string& log_text) {
  std::vector<std::string> ids;
  auto snapshot = telemetry_snapshot_from_text(log_text);
  EXPECT_TRUE(snapshot.ok()) << snapshot.error();
  if (!snapshot.ok()) return ids;
  for (const TelemetryEvent& event : snapshot->events) ids.push_back(event.id);
  return ids;
}

// The event of `id` in a log text.
TelemetryEvent event_of(const std::string& log_text, const std::string& id) {
  auto snapshot = telemetry_snapshot_from_text(log_text);
  EXPECT_TRUE(snapshot.ok()) << snapshot.error();
  if (snapshot.ok()) {
    for (const TelemetryEvent& event : snapshot->events) {
      if (event.id == id) return event;
    }
  }
  ADD_FAILURE() << "no event " << id;
  return {};
}

struct Rewrite {
  std::string id;
  std::string text;
};

// What the whole-file rewrite leaves when `event` is logged onto the log
// `before` (absent: no file): the log loaded, the event given its id and
// added, the file written whole from the encoder.
Rewrite whole_file_rewrite(const std::optional<std::string>& before, TelemetryEvent event) {
  qv::testing::TempDir dir;
  if (before) write_in_place(dir.path() / "telemetry.json", *before);
  auto loaded = load_telemetry(dir.path());
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  if (!loaded.ok()) return {};
  auto stored = append_telemetry_event(dir.path(), std::move(*loaded), std::move(event));
  EXPECT_TRUE(stored.ok()) << stored.error();
  if (!stored.ok()) return {};
  return {stored->id, read_text(dir.path() / "telemetry.json")};
}

// `count` times one millisecond apart from `first`.
std::vector<std::uint64_t> times(std::size_t count, std::uint64_t first) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

std::vector<std::uint64_t> operator+(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Search events stamped with `at`, in the encoder's layout.
std::string encoded_log(const std::vector<std::uint64_t>& at) {
  TelemetrySnapshot log;
  for (std::size_t i = 0; i < at.size(); ++i) {
    TelemetryEvent event;
    event.kind = "search";
    event.at_unix_ms = at[i];
    event.latency_ms = 2;
    event.query_hash = std::string(64, 'a' + static_cast<char>(i % 6));
    event.limit = 10;
    event.result_count = 1;
    event.result_record_ids = {"drw_" + std::to_string(i)};
    event.result_record_hashes = {std::string(64, '0')};
    event.result_scores = {0.25f + static_cast<float>(i)};
    event.result_reasons = {{"bm25"}};
    event.id = telemetry_event_id(event, i);
    log.events.push_back(std::move(event));
  }
  return telemetry_snapshot_text(log);
}

// The same log with its events in the reverse order.
std::string reversed(const std::string& log_text) {
  TelemetrySnapshot log = telemetry_snapshot_from_text(log_text).value();
  std::reverse(log.events.begin(), log.events.end());
  return telemetry_snapshot_text(log);
}

// A context pack logs its event as a search does: written at the end of the
// file in place (or, for an event that sorts before the last few, by moving
// them in place), the file written whole only where an append must. Whatever
// the log it finds, the bytes are those of the whole-file rewrite: after
// every call of a sequence of packs and searches, the file is what that
// rewrite makes of the file before the call and the call's event, and the
// call's event id is the one that rewrite gives.
TEST(TelemetryLog, AContextPackLeavesTheBytesOfTheWholeFileRewrite) {
  constexpr std::uint64_t kPast = 1'600'000'000'000;
  constexpr std::uint64_t kFuture = 4'102'444'800'000;  // year 2100: a clock set back since
  const struct {
    const char* what;
    std::optional<std::string> log;
    bool first_pack_in_place;  // the file keeps its inode
  } logs[] = {
      {"no log yet", std::nullopt, false},
      {"an empty object", "{}", false},
      {"40 earlier events in the encoder's layout", encoded_log(times(40, kPast)), true},
      {"3 of 40 events stamped later than the clock, moved in place",
       encoded_log(times(37, kPast) + times(3, kFuture)), true},
      {"70 events stamped later than the clock, too many to move", encoded_log(times(70, kFuture)), false},
      {"version 3, compact, with a key the log does not know",
       R"({"version":3,"other":[1],"events":[{"id":"tel_00000000000000ff","kind":"feedback","at_unix_ms":5,)"
       R"("latency_ms":0,"target_record_id":"drw_x","result_count":0,"result_record_ids":[],)"
       R"("result_record_hashes":[],"result_scores":[],"result_reasons":[]}]})",
       false},
      {"events out of order", reversed(encoded_log(times(5, kPast))), false},
  };
  const struct {
    const char* tool;
    Value arguments;
  } calls[] = {
      {"quorvalent_context_pack", json::Object{{"query", "budget"}}},
      {"quorvalent_search", json::Object{{"query", "budget review"}}},
      {"quorvalent_context_pack",
       json::Object{{"query", "quarterly"}, {"privacy_ceiling", "internal"}, {"limit", 1}, {"wing", "w"}}},
      {"quorvalent_context_pack", json::Object{{"query", "nothing matches"}, {"tenant_id", "t1"}}},
      {"quorvalent_search", json::Object{{"query", "ferry"}}},
      {"quorvalent_context_pack", json::Object{{"query", "ferry budget"}, {"max_chars", 300}}},
  };
  Device device;
  for (const char* content : {"quarterly budget review", "The ferry leaves pier 3 at 07:30"}) {
    ASSERT_TRUE(
        at(device.call("quorvalent_add_drawer", json::Object{{"content", content}, {"wing", "w"}, {"room", "r"}}),
           {"error"})
            .is_null());
  }
  const fs::path path = device.store() / "telemetry.json";
  for (const auto& log : logs) {
    SCOPED_TRACE(log.what);
    fs::remove(path);
    if (log.log) write_in_place(path, *log.log);
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(calls[i].tool + std::string(" #") + std::to_string(i));
      const bool existed = fs::exists(path);
      const std::optional<std::string> before = existed ? std::optional(read_text(path)) : std::nullopt;
      // A plain number: GCC 12 takes an optional one here for maybe unset.
      const std::uint64_t inode = existed ? file_metadata(path).value().inode : 0;
      const Value answer = device.call(calls[i].tool, calls[i].arguments);
      ASSERT_TRUE(answer.find("telemetry_event_id") != nullptr) << json::to_compact(answer);
      const std::string id = *at(answer, {"telemetry_event_id"}).as_string();
      const std::string after = read_text(path);
      const Rewrite expected = whole_file_rewrite(before, event_of(after, id));
      EXPECT_EQ(id, expected.id);
      EXPECT_EQ(after, expected.text);
      if (i == 0) {
        EXPECT_EQ(existed && file_metadata(path).value().inode == inode, log.first_pack_in_place);
      }
    }
    EXPECT_FALSE(fs::exists(device.store() / "telemetry.json.undo"));
  }
}

// One in-place append of `tool`'s event, seen from outside: the log before
// and after it, where the new end begins, and the append record the call
// flushed (since voided, so only its bytes past the first are those).
struct SeenAppend {
  std::string before;
  std::string after;
  std::size_t offset = 0;
  std::string new_tail;
  std::string flushed;
};

// Files a drawer, calls `tool` three times, then once more while watching
// that last call write its event in place. Fails the test (fatally) when it
// did not.
void see_an_append(Device& device, const char* tool, const Value& query, SeenAppend& seen) {
  ASSERT_TRUE(at(device.call("quorvalent_add_drawer",
                             json::Object{{"content", "quarterly budget review"}, {"wing", "w"}, {"room", "r"}}),
                 {"error"})
                  .is_null());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(at(device.call(tool, query), {"error"}).is_null());
  const fs::path log = device.store() / "telemetry.json";
  seen.before = read_text(log);
  const std::uint64_t inode = file_metadata(log).value().inode;

  ASSERT_TRUE(at(device.call(tool, query), {"error"}).is_null());
  seen.after = read_text(log);
  ASSERT_EQ(file_metadata(log).value().inode, inode) << "the event was written in place";
  seen.offset = seen.before.size() - kClosingText.size();
  ASSERT_EQ(seen.after.substr(0, seen.offset), seen.before.substr(0, seen.offset));
  seen.new_tail = seen.after.substr(seen.offset);
  // The record the call flushed: this file, the offset and the new end.
  seen.flushed = append_record(file_metadata(log).value(), seen.offset, seen.new_tail);
  const std::string left = read_text(device.store() / "telemetry.json.append");
  ASSERT_EQ(left.size(), seen.flushed.size());
  EXPECT_NE(left, seen.flushed);
  EXPECT_EQ(left.substr(1), seen.flushed.substr(1));
}

// A machine stop while a search writes its event in place keeps what was
// flushed: the append record, flushed before the log was touched, and the
// log up to any byte of the new end, or at its new length with zeros where
// blocks were not written. The record's void, written after the event was
// flushed, is lost. Every such home answers the next search, and the log
// then holds every earlier event and that search's.
TEST(TelemetryLog, AMachineStopInASearchesAppendKeepsEveryEarlierEventAndTheNextSearchAnswers) {
  Device device;
  const Value query = json::Object{{"query", "budget"}};
  SeenAppend seen;
  ASSERT_NO_FATAL_FAILURE(see_an_append(device, "quorvalent_search", query, seen));
  const fs::path log = device.store() / "telemetry.json";
  const fs::path record = device.store() / "telemetry.json.append";
  const std::vector<std::string> earlier = event_ids(seen.before);
  ASSERT_EQ(earlier.size(), 3u);

  struct Stop {
    std::string what;
    std::string text;
  };
  std::vector<Stop> stops;
  auto add_stops = [&](std::size_t written) {
    std::string text = seen.before.substr(0, seen.offset) + seen.new_tail.substr(0, written);
    if (written < kClosingText.size()) text += kClosingText.substr(written);
    stops.push_back({"written " + std::to_string(written), text});
    if (text.size() < seen.after.size()) {
      text.resize(seen.after.size(), '\0');
      stops.push_back({"written " + std::to_string(written) + ", zeros to the new length", text});
    }
  };
  // Each byte of the old closing text and around it, then a stride over the
  // event (the unit tests take every byte), and its last bytes.
  for (std::size_t written = 0; written <= 12; ++written) add_stops(written);
  for (std::size_t written = 13; written + 3 < seen.new_tail.size(); written += 17) add_stops(written);
  for (std::size_t written = seen.new_tail.size() - 3; written < seen.new_tail.size(); ++written) add_stops(written);
  stops.push_back(
      {"the end written whole, the old closing text kept", seen.before + seen.new_tail.substr(kClosingText.size())});

  for (std::size_t i = 0; i < stops.size(); ++i) {
    const Stop& stop = stops[i];
    SCOPED_TRACE(stop.what);
    write_in_place(log, stop.text);
    write_in_place(record, append_record(file_metadata(log).value(), seen.offset, seen.new_tail));
    if (i == 0) device.restart();  // once: a server that starts on the home, as after the stop
    const Value answer = device.call("quorvalent_search", query);
    ASSERT_TRUE(at(answer, {"error"}).is_null()) << json::to_compact(answer);
    const std::string now = read_text(log);
    const std::vector<std::string> ids = event_ids(now);
    ASSERT_EQ(ids.size(), earlier.size() + 1);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), earlier);
    EXPECT_EQ(ids.back(), *at(answer, {"telemetry_event_id"}).as_string());
  }
  EXPECT_EQ(at(device.call("quorvalent_quality_telemetry", json::Object{}), {"telemetry_events"}), Value(4));
}

// A context pack writes its event in place through the same append record
// as a search. A machine stop halfway through its event, with zeros to the
// new length where blocks were not written, leaves a log that the next
// server reads as the log before that pack; the next pack answers and the
// file is then the whole-file rewrite of that log and its event.
TEST(TelemetryLog, AMachineStopInAContextPacksAppendReadsAsTheLogBeforeIt) {
  Device device;
  const Value query = json::Object{{"query", "budget"}};
  SeenAppend seen;
  ASSERT_NO_FATAL_FAILURE(see_an_append(device, "quorvalent_context_pack", query, seen));
  const fs::path log = device.store() / "telemetry.json";
  const fs::path record = device.store() / "telemetry.json.append";

  std::string stopped = seen.before.substr(0, seen.offset) + seen.new_tail.substr(0, seen.new_tail.size() / 2);
  stopped.resize(seen.after.size(), '\0');
  write_in_place(log, stopped);
  write_in_place(record, seen.flushed);
  device.restart();
  const Value answer = device.call("quorvalent_context_pack", query);
  ASSERT_TRUE(at(answer, {"error"}).is_null()) << json::to_compact(answer);
  const std::string id = *at(answer, {"telemetry_event_id"}).as_string();
  const std::string now = read_text(log);
  const Rewrite expected = whole_file_rewrite(seen.before, event_of(now, id));
  EXPECT_EQ(id, expected.id);
  EXPECT_EQ(now, expected.text);
}

// A log that cannot be read fails every tool that reads or appends it with
// an error that names the file, and is left as it is; mended, each answers.
TEST(TelemetryLog, EveryToolThatReadsOrAppendsAnUnreadableLogNamesIt) {
  Device a("dev-a", kSeed1);
  Device b("dev-b", kSeed2);
  ASSERT_EQ(at(a.call("quorvalent_mesh_device_enroll",
                      json::Object{{"device_id", "dev-b"}, {"public_key", kPublic2}, {"user_approved", true}}),
               {"enrolled"}),
            Value(true));
  ASSERT_EQ(at(b.call("quorvalent_mesh_device_enroll",
                      json::Object{{"device_id", "dev-a"}, {"public_key", kPublic1}, {"user_approved", true}}),
               {"enrolled"}),
            Value(true));
  const std::string h(64, 'c');
  const Value offered = a.call("quorvalent_mesh_transport_session_offer",
                               json::Object{{"peer_device_id", "dev-b"},
                                            {"transport_session_plan_hash", h},
                                            {"preflight_envelope_hash", h},
                                            {"session_nonce_hash", h},
                                            {"user_approved", true}});
  const Value responded = b.call(
      "quorvalent_mesh_transport_session_response",
      json::Object{{"transport_session_offer", at(offered, {"transport_session_offer"})}, {"user_approved", true}});
  const Value finalized =
      a.call("quorvalent_mesh_transport_session_finalize",
             json::Object{{"transport_session_response", at(responded, {"transport_session_response"})},
                          {"user_approved", true}});
  ASSERT_EQ(at(finalized, {"verified_response"}), Value(true)) << json::to_compact(finalized);
  const Value added = b.call("quorvalent_add_drawer", json::Object{{"content", "The ferry leaves pier 3 at 07:30"},
                                                                   {"wing", "travel"},
                                                                   {"room", "ferries"}});
  const Value drawer_id = at(added, {"drawer_id"});
  ASSERT_TRUE(drawer_id.is_string()) << json::to_compact(added);
  const Value requested = a.call("quorvalent_mesh_peer_rpc_request_envelope",
                                 json::Object{{"peer_device_id", "dev-b"}, {"query", "ferry"}, {"user_approved", true}});
  const Value& request = at(requested, {"peer_rpc_request_envelope"});
  ASSERT_TRUE(request.is_object()) << json::to_compact(requested);

  const struct {
    const char* tool;
    Value arguments;
  } tools[] = {
      {"quorvalent_search", json::Object{{"query", "ferry"}}},
      {"quorvalent_context_pack", json::Object{{"query", "ferry"}}},
      {"quorvalent_memory_feedback", json::Object{{"id", drawer_id}, {"event", "used"}}},
      {"quorvalent_quality_telemetry", json::Object{}},
      {"quorvalent_mesh_peer_rpc_request_execute",
       json::Object{{"peer_rpc_request_envelope", request}, {"user_approved", true}}},
  };
  ASSERT_TRUE(at(b.call("quorvalent_search", json::Object{{"query", "ferry"}}), {"error"}).is_null());
  const fs::path log = b.store() / "telemetry.json";
  const std::string whole = read_text(log);
  // Cut inside the event's id, as a machine stop without a record leaves it.
  const std::string cut = whole.substr(0, whole.find("\"tel_") + 9);
  const std::string reader_error = telemetry_snapshot_from_text(cut).error();
  ASSERT_EQ(reader_error.rfind("EOF while parsing a string at line ", 0), 0u) << reader_error;

  const struct {
    const char* what;
    bool directory;
    std::string text;
    std::string error;
  } damages[] = {
      {"a cut log", false, cut, "telemetry.json: " + reader_error},
      {"a directory in its place", true, "", log.string() + " is not a regular file"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    fs::remove_all(log);
    if (damage.directory) {
      fs::create_directory(log);
    } else {
      write_in_place(log, damage.text);
    }
    for (const auto& t : tools) {
      EXPECT_EQ(b.call(t.tool, t.arguments), error(damage.error)) << t.tool;
      if (damage.directory) {
        EXPECT_TRUE(fs::is_directory(log)) << t.tool;
      } else {
        EXPECT_EQ(read_text(log), damage.text) << t.tool;
      }
    }
  }
  fs::remove_all(log);
  write_in_place(log, whole);
  for (const auto& t : tools) EXPECT_TRUE(at(b.call(t.tool, t.arguments), {"error"}).is_null()) << t.tool;
  EXPECT_EQ(event_ids(read_text(log)).size(), 5u);
}

}  // namespace
}  // namespace qv
