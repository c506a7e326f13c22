// End-to-end tests of telemetry.json through the real quorvalent-mcp: what a
// machine stop in the middle of a search's append leaves, and the answer of
// every tool that reads or appends a log that cannot be read.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "tests/core/logs/telemetry_append_record.h"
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

// A machine stop while a search writes its event in place keeps what was
// flushed: the append record, flushed before the log was touched, and the
// log up to any byte of the new end, or at its new length with zeros where
// blocks were not written. The record's void, written after the event was
// flushed, is lost. Every such home answers the next search, and the log
// then holds every earlier event and that search's.
TEST(TelemetryLog, AMachineStopInASearchesAppendKeepsEveryEarlierEventAndTheNextSearchAnswers) {
  Device device;
  ASSERT_TRUE(at(device.call("quorvalent_add_drawer",
                             json::Object{{"content", "quarterly budget review"}, {"wing", "w"}, {"room", "r"}}),
                 {"error"})
                  .is_null());
  const Value query = json::Object{{"query", "budget"}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(at(device.call("quorvalent_search", query), {"error"}).is_null());
  const fs::path log = device.store() / "telemetry.json";
  const fs::path record = device.store() / "telemetry.json.append";
  const std::string before = read_text(log);
  const std::uint64_t inode = file_metadata(log).value().inode;
  const std::vector<std::string> earlier = event_ids(before);
  ASSERT_EQ(earlier.size(), 3u);

  ASSERT_TRUE(at(device.call("quorvalent_search", query), {"error"}).is_null());
  const std::string after = read_text(log);
  ASSERT_EQ(file_metadata(log).value().inode, inode) << "the event was written in place";
  const std::size_t offset = before.size() - kClosingText.size();
  ASSERT_EQ(after.substr(0, offset), before.substr(0, offset));
  const std::string new_tail = after.substr(offset);
  // The record the search flushed: this file, the offset and the new end.
  // Since voided, it no longer reads as one, but the bytes are those.
  const std::string flushed = append_record(file_metadata(log).value(), offset, new_tail);
  const std::string left = read_text(record);
  ASSERT_EQ(left.size(), flushed.size());
  EXPECT_NE(left, flushed);
  EXPECT_EQ(left.substr(left.find('\n')), flushed.substr(flushed.find('\n')));

  struct Stop {
    std::string what;
    std::string text;
  };
  std::vector<Stop> stops;
  auto add_stops = [&](std::size_t written) {
    std::string text = before.substr(0, offset) + new_tail.substr(0, written);
    if (written < kClosingText.size()) text += kClosingText.substr(written);
    stops.push_back({"written " + std::to_string(written), text});
    if (text.size() < after.size()) {
      text.resize(after.size(), '\0');
      stops.push_back({"written " + std::to_string(written) + ", zeros to the new length", text});
    }
  };
  // Each byte of the old closing text and around it, then a stride over the
  // event (the unit tests take every byte), and its last bytes.
  for (std::size_t written = 0; written <= 12; ++written) add_stops(written);
  for (std::size_t written = 13; written + 3 < new_tail.size(); written += 17) add_stops(written);
  for (std::size_t written = new_tail.size() - 3; written < new_tail.size(); ++written) add_stops(written);
  stops.push_back({"the end written whole, the old closing text kept", before + new_tail.substr(kClosingText.size())});

  for (std::size_t i = 0; i < stops.size(); ++i) {
    const Stop& stop = stops[i];
    SCOPED_TRACE(stop.what);
    write_in_place(log, stop.text);
    write_in_place(record, append_record(file_metadata(log).value(), offset, new_tail));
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
