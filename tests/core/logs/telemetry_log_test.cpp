#include "core/logs/telemetry_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "tests/core/logs/telemetry_append_record.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::append_record;

class TelemetryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-telemetry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store_ = root_ / "home" / "store";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file() const { return store_ / "telemetry.json"; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  void overwrite(const std::string& text) const {
    fs::create_directories(store_);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }

  TelemetryEvent append(TelemetryEvent event) {
    auto stored = append_telemetry_event(store_, std::move(event));
    EXPECT_TRUE(stored.ok()) << stored.error();
    return stored.ok() ? *stored : TelemetryEvent{};
  }
  TelemetrySnapshot load() {
    auto snapshot = load_telemetry(store_);
    EXPECT_TRUE(snapshot.ok()) << snapshot.error();
    return snapshot.ok() ? *snapshot : TelemetrySnapshot{};
  }
  fs::path record_path() const { return store_ / "telemetry.json.append"; }
  // Whether the append record beside the log names a file (device, inode
  // and offset on its first line): a record that could explain a cut of
  // the log, were it that file.
  bool record_names_a_file() const {
    auto record = read_file(record_path());
    if (!record) return false;
    const std::string header = record->substr(0, record->find('\n'));
    if (header.empty() || header[0] < '0' || header[0] > '9') return false;
    std::istringstream in(header);
    std::uint64_t device = 0, inode = 0, offset = 0;
    in >> device >> inode >> offset;
    return !in.fail();
  }

  fs::path root_;
  fs::path store_;
};

TelemetryEvent search_event(u128 at, std::optional<std::string> query_hash = std::nullopt) {
  TelemetryEvent event;
  event.kind = "search";
  event.at_unix_ms = at;
  event.query_hash = std::move(query_hash);
  return event;
}

// A minimal event object of the file with the given id and time.
std::string event_text(const std::string& id, const std::string& at, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","kind":"search","at_unix_ms":)" + at +
         R"(,"latency_ms":0,"result_count":0,"result_record_ids":[],"result_record_hashes":[],)"
         R"("result_scores":[],"result_reasons":[])" +
         extra + "}";
}

TEST(TelemetryEventId, WorkedExampleWithNeitherDigestNorTarget) {
  EXPECT_EQ(telemetry_event_id(search_event(1700000000000), 0), "tel_1b1e4283c25842f2");
}

TEST(TelemetryEventId, QueryHashWinsOverTargetAndCountAndKindEnter) {
  TelemetryEvent both = search_event(1700000000000, "qh");
  both.target_record_id = "mem_x";
  TelemetryEvent query_only = search_event(1700000000000, "qh");
  TelemetryEvent target_only = search_event(1700000000000);
  target_only.target_record_id = "mem_x";

  EXPECT_EQ(telemetry_event_id(both, 3), telemetry_event_id(query_only, 3));
  EXPECT_NE(telemetry_event_id(target_only, 3), telemetry_event_id(query_only, 3));
  EXPECT_NE(telemetry_event_id(query_only, 3), telemetry_event_id(query_only, 4));
  TelemetryEvent other_kind = query_only;
  other_kind.kind = "context_pack";
  EXPECT_NE(telemetry_event_id(other_kind, 3), telemetry_event_id(query_only, 3));
  // Latency and results take no part.
  TelemetryEvent slow = query_only;
  slow.latency_ms = 99;
  slow.result_count = 5;
  EXPECT_EQ(telemetry_event_id(slow, 3), telemetry_event_id(query_only, 3));
  EXPECT_EQ(telemetry_event_id(query_only, 3).size(), 20u);
}

TEST_F(TelemetryLogTest, MissingFileIsAnEmptyLogAndCreatesNothing) {
  TelemetrySnapshot snapshot = load();
  EXPECT_EQ(snapshot.version, 1u);
  EXPECT_TRUE(snapshot.events.empty());
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(TelemetryLogTest, FirstAppendCreatesTheDirectoryAndWritesTheExactFile) {
  TelemetryEvent event = search_event(1700000000000);
  event.id = "caller's own id";
  event.tenant_id = "t";
  event.limit = 5;
  event.result_count = 1;
  event.result_record_ids = {"mem_a"};
  event.result_record_hashes = {"h"};
  event.result_scores = {0.1f};
  event.result_reasons = {{"lane:bm25", "lane:vector"}};

  TelemetryEvent stored = append(event);
  EXPECT_EQ(stored.id, "tel_1b1e4283c25842f2");  // the caller's id is replaced

  EXPECT_EQ(contents(), R"({
  "version": 1,
  "events": [
    {
      "id": "tel_1b1e4283c25842f2",
      "kind": "search",
      "at_unix_ms": 1700000000000,
      "latency_ms": 0,
      "tenant_id": "t",
      "user_id": null,
      "agent_id": null,
      "wing": null,
      "room": null,
      "privacy_ceiling": null,
      "query_hash": null,
      "record_hash": null,
      "target_record_id": null,
      "feedback_event": null,
      "limit": 5,
      "result_count": 1,
      "result_record_ids": [
        "mem_a"
      ],
      "result_record_hashes": [
        "h"
      ],
      "result_scores": [
        0.1
      ],
      "result_reasons": [
        [
          "lane:bm25",
          "lane:vector"
        ]
      ]
    }
  ]
})");
  TelemetrySnapshot snapshot = load();
  ASSERT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(snapshot.events[0].id, stored.id);
  EXPECT_EQ(snapshot.events[0].tenant_id, "t");
  EXPECT_EQ(snapshot.events[0].user_id, std::nullopt);
  EXPECT_EQ(snapshot.events[0].limit, 5u);
  EXPECT_EQ(snapshot.events[0].result_scores, std::vector<float>{0.1f});
  EXPECT_EQ(snapshot.events[0].result_reasons, event.result_reasons);
}

TEST_F(TelemetryLogTest, SameMillisecondAndDigestGetDifferentIdsFromTheCount) {
  TelemetryEvent first = append(search_event(5, "qh"));
  TelemetryEvent second = append(search_event(5, "qh"));
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(second.id, telemetry_event_id(search_event(5, "qh"), 1));
  EXPECT_EQ(load().events.size(), 2u);
}

TEST_F(TelemetryLogTest, NonFiniteScoresAreWrittenAsNullAndReadBackAsNaN) {
  TelemetryEvent event = search_event(1);
  event.result_scores = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1.0f};
  append(event);
  EXPECT_NE(contents().find("\"result_scores\": [\n        null,\n        null,\n        null,\n        1.0\n"),
            std::string::npos)
      << contents();

  // The log stays readable, and later appends still work.
  TelemetrySnapshot snapshot = load();
  ASSERT_EQ(snapshot.events.size(), 1u);
  const std::vector<float>& scores = snapshot.events[0].result_scores;
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_TRUE(std::isnan(scores[0]));
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_TRUE(std::isnan(scores[2]));
  EXPECT_EQ(scores[3], 1.0f);
  append(search_event(2));
  EXPECT_EQ(load().events.size(), 2u);
}

TEST_F(TelemetryLogTest, EventsAreSortedByTimeThenIdAndWrittenBackSorted) {
  overwrite(R"({"version":1,"events":[)" + event_text("tel_b", "20") + "," + event_text("tel_c", "10") + "," +
            event_text("tel_a", "20") + "," + event_text("tel_", "20") + "]}");
  std::vector<std::string> ids;
  for (const TelemetryEvent& e : load().events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tel_c", "tel_", "tel_a", "tel_b"}));

  TelemetryEvent late = append(search_event(30));
  auto on_disk = telemetry_snapshot_from_text(contents());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  ids.clear();
  for (const TelemetryEvent& e : on_disk->events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tel_c", "tel_", "tel_a", "tel_b", late.id}));
}

TEST_F(TelemetryLogTest, VersionIsKeptAndUnknownKeysAreDropped) {
  overwrite(R"({"events":[)" + event_text("tel_x", "1", R"(,"surprise":{"deep":[1,2]})") +
            R"(],"other":true,"version":7})");
  TelemetrySnapshot snapshot = load();
  EXPECT_EQ(snapshot.version, 7u);
  ASSERT_EQ(snapshot.events.size(), 1u);

  append(search_event(2));
  EXPECT_EQ(contents().rfind("{\n  \"version\": 7,\n", 0), 0u) << contents();
  EXPECT_EQ(contents().find("surprise"), std::string::npos);
  EXPECT_EQ(contents().find("other"), std::string::npos);
}

TEST_F(TelemetryLogTest, EmptyObjectIsVersionOneWithoutEvents) {
  overwrite("{}");
  TelemetrySnapshot snapshot = load();
  EXPECT_EQ(snapshot.version, 1u);
  EXPECT_TRUE(snapshot.events.empty());
}

struct BadFile {
  const char* what;
  std::string text;
  std::string error;
};

TEST_F(TelemetryLogTest, UnreadableFilesFailLoadAndAppendAndStayUnchanged) {
  const std::vector<BadFile> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"missing scores", R"({"events":[{"id":"tel_x","kind":"k","at_unix_ms":1,"latency_ms":0,)"
                         R"("result_count":0,"result_record_ids":[],"result_record_hashes":[],"result_reasons":[]}]})",
       "missing field `result_scores` at line 1 column 152"},
      {"repeated key", R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {"version beyond 32 bits", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"negative count", "{\"events\":[" + event_text("tel_x", "1").replace(
                             event_text("tel_x", "1").find("\"result_count\":0"), 16, "\"result_count\":-1") + "]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 88"},
      {"events not a list", R"({"events":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {"positional snapshot with a number for the events", "[1,2]",
       "invalid type: integer `2`, expected a sequence at line 1 column 4"},
      {"text after the document", "{} x", "trailing characters at line 1 column 4"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    overwrite(c.text);
    auto loaded = load_telemetry(store_);
    ASSERT_FALSE(loaded.ok());
    auto appended = append_telemetry_event(store_, search_event(1));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error(), loaded.error());
    EXPECT_EQ(loaded.error(), "telemetry.json: " + c.error);
    EXPECT_EQ(contents(), c.text);
  }
}

TEST_F(TelemetryLogTest, ErrorTextsCarryTheReaderMessageAndPosition) {
  overwrite("");
  auto loaded = load_telemetry(store_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "telemetry.json: EOF while parsing a value at line 1 column 0");

  overwrite(R"({"events":[{"id":"tel_x","kind":"k","at_unix_ms":1,"latency_ms":0,"result_count":0,)"
            R"("result_record_ids":[],"result_record_hashes":[],"result_reasons":[]}]})");
  loaded = load_telemetry(store_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("telemetry.json: missing field `result_scores` at line 1 column ", 0), 0u)
      << loaded.error();
}

// A file that cannot be read, the log or a record beside it, fails load and
// append with an error that names that file.
TEST_F(TelemetryLogTest, ADirectoryInPlaceOfTheLogOrARecordIsAnErrorNamingIt) {
  for (const char* name : {"telemetry.json", "telemetry.json.append", "telemetry.json.undo"}) {
    SCOPED_TRACE(name);
    fs::remove_all(store_);
    if (std::string_view(name) != "telemetry.json") append(search_event(1));
    forget_telemetry_logs();
    fs::remove(store_ / name);
    fs::create_directories(store_ / name);
    auto loaded = load_telemetry(store_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), (store_ / name).string() + " is not a regular file");
    auto appended = append_telemetry_event(store_, search_event(2));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error(), loaded.error());
  }
}

TEST_F(TelemetryLogTest, AppendOntoALoadedLogUsesItsCount) {
  append(search_event(1));
  auto loaded = load_telemetry(store_);
  ASSERT_TRUE(loaded.ok());
  auto stored = append_telemetry_event(store_, std::move(*loaded), search_event(2));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->id, telemetry_event_id(search_event(2), 1));
  EXPECT_EQ(load().events.size(), 2u);
}

// A varied event: equal and falling times, every optional field, scores.
TelemetryEvent varied_event(std::uint64_t step) {
  TelemetryEvent event;
  event.kind = step % 3 == 0 ? "feedback" : "search";
  event.at_unix_ms = 1000 + (step * 7919) % 5;  // repeats and goes back
  event.latency_ms = step;
  if (step % 2 == 0) event.query_hash = "q" + std::to_string(step % 4);
  if (step % 3 == 0) event.target_record_id = "mem_" + std::to_string(step);
  if (step % 5 == 0) event.tenant_id = "tenant \"quoted\" \xc3\xa9";
  if (step % 4 == 1) event.limit = step;
  for (std::uint64_t i = 0; i < step % 4; ++i) {
    event.result_record_ids.push_back("mem_" + std::to_string(i));
    event.result_record_hashes.push_back(std::string(64, 'a' + static_cast<char>(i)));
    event.result_scores.push_back(i == 2 ? std::numeric_limits<float>::quiet_NaN() : 0.1f * static_cast<float>(i));
    event.result_reasons.push_back({"bm25", "vector"});
  }
  event.result_count = event.result_record_ids.size();
  return event;
}

// Three varied events one millisecond apart, appended to the store's log.
class TelemetryLogInPlaceTest : public TelemetryLogTest {
 protected:
  void append_three_in_time_order() {
    for (std::uint64_t step = 0; step < 3; ++step) {
      TelemetryEvent event = varied_event(step);
      event.at_unix_ms = 2000 + step;
      append(event);
    }
  }
};

TEST_F(TelemetryLogTest, KeptLogAppendsGiveTheIdsAndBytesOfThePlainRewrite) {
  // `plain` is loaded, appended to and rewritten whole at every step.
  const fs::path plain = root_ / "plain";
  for (std::uint64_t step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    auto loaded = load_telemetry(plain);
    ASSERT_TRUE(loaded.ok());
    auto expected = append_telemetry_event(plain, std::move(*loaded), varied_event(step));
    ASSERT_TRUE(expected.ok());
    if (step % 10 == 9) {
      // Another process appends the plain way; the kept log must notice.
      auto other = load_telemetry(store_);
      ASSERT_TRUE(other.ok());
      ASSERT_TRUE(append_telemetry_event(store_, std::move(*other), varied_event(step)).ok());
    } else {
      EXPECT_EQ(append(varied_event(step)).id, expected->id);
    }
    ASSERT_EQ(contents(), read_file(plain / "telemetry.json").value());
  }
}

TEST_F(TelemetryLogTest, ACrashedAppendLeavesALogThatLoadsAndTheNextAppendGoesOn) {
  for (std::uint64_t step = 0; step < 3; ++step) append(varied_event(step));
  const std::string before = contents();
  // Crashes before the rename: the temporary written in part or in full.
  for (const std::string& left : {before.substr(0, before.size() / 2), before + "x"}) {
    std::ofstream(store_ / "telemetry.json.tmp", std::ios::binary) << left;
    EXPECT_EQ(load().events.size(), 3u);
    EXPECT_EQ(contents(), before);
  }
  // A restart forgets the kept log; either way the next append is the same.
  for (const bool restarted : {false, true}) {
    const fs::path other = root_ / (restarted ? "restarted" : "running");
    fs::create_directories(other);
    fs::copy_file(file(), other / "telemetry.json");
    fs::copy_file(store_ / "telemetry.json.tmp", other / "telemetry.json.tmp");
    if (restarted) forget_telemetry_logs();
    auto stored = append_telemetry_event(other, varied_event(3));
    ASSERT_TRUE(stored.ok()) << stored.error();
    auto loaded = load_telemetry(store_);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(append_telemetry_event(store_ / "reference", std::move(*loaded), varied_event(3)).ok());
    EXPECT_EQ(read_file(other / "telemetry.json").value(), read_file(store_ / "reference" / "telemetry.json").value());
    EXPECT_FALSE(fs::exists(other / "telemetry.json.tmp"));
    fs::remove_all(store_ / "reference");
  }
}

// Events stamped as they happen sort last: the append writes the new end of
// the file in place, without replacing the file.
TEST_F(TelemetryLogTest, AppendsInTimeOrderKeepTheFileAndGiveThePlainBytes) {
  const fs::path plain = root_ / "plain";
  append(varied_event(0));
  ASSERT_TRUE(append_telemetry_event(plain, varied_event(0)).ok());
  const std::uint64_t inode = file_metadata(file()).value().inode;
  for (std::uint64_t step = 1; step < 12; ++step) {
    SCOPED_TRACE(step);
    TelemetryEvent event = varied_event(step);
    event.at_unix_ms = 2000 + step;
    auto loaded = load_telemetry(plain);
    ASSERT_TRUE(loaded.ok());
    auto expected = append_telemetry_event(plain, std::move(*loaded), event);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(append(event).id, expected->id);
    ASSERT_EQ(contents(), read_file(plain / "telemetry.json").value());
    EXPECT_FALSE(record_names_a_file()) << "voided once the event is flushed";
  }
  EXPECT_EQ(file_metadata(file()).value().inode, inode);
  EXPECT_EQ(file_metadata(file()).value().mode & 07777, 0600u);
  // One record, written over in place by every append, never removed.
  const std::uint64_t record_inode = file_metadata(record_path()).value().inode;
  append(search_event(3000));
  EXPECT_EQ(file_metadata(record_path()).value().inode, record_inode);
  EXPECT_EQ(file_metadata(record_path()).value().mode & 07777, 0600u);
}

// A process or machine that stops while an append writes the new end of the
// file in place leaves the old text up to the closing text followed by part
// of the new end (or, after a machine stop, zeros past the old end or only a
// later part of it), and the append record as it was flushed before the log
// was touched. Every such text reads as the log before the append, and the
// next append after a restart writes the whole file back in order.
TEST_F(TelemetryLogInPlaceTest, ACutInPlaceAppendReadsAsTheLogBeforeIt) {
  append_three_in_time_order();
  const std::string before = contents();
  const FileMetadata seen = file_metadata(file()).value();
  const std::vector<TelemetryEvent> before_events = load().events;
  TelemetryEvent fourth = varied_event(3);
  fourth.at_unix_ms = 3000;
  const fs::path reference = root_ / "reference";
  fs::create_directories(reference);
  std::ofstream(reference / "telemetry.json", std::ios::binary) << before;
  ASSERT_TRUE(append_telemetry_event(reference, load_telemetry(reference).value(), fourth).ok());
  const std::string after = read_file(reference / "telemetry.json").value();
  const std::string old_tail = "\n  ]\n}";
  ASSERT_TRUE(std::string_view(before).ends_with(old_tail));
  const std::size_t offset = before.size() - old_tail.size();
  ASSERT_EQ(after.substr(0, offset), before.substr(0, offset));
  const std::string new_tail = after.substr(offset);

  // The record as the append flushed it, before the log write failed (a
  // directory took the log's place after it was opened).
  auto log = open_telemetry_log(store_);
  ASSERT_TRUE(log.ok());
  fs::remove(file());
  fs::create_directory(file());
  auto failed = append_telemetry_event(store_, *log, fourth);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), file().string() + " is not a regular file");
  EXPECT_EQ(read_file(store_ / "telemetry.json.append").value(), append_record(seen, offset, new_tail));
  fs::remove(file());

  struct Cut {
    std::string what;
    std::string text;
    std::size_t events;
    bool append_next;  // also append after it (each append flushes, so only some do)
  };
  std::vector<Cut> cuts;
  // Stopped after each byte: the old closing text goes first, then the
  // event is cut at every byte; the last case is the whole append, its
  // record not yet voided. After a machine stop the file may also have its
  // new length with zeros where the blocks were not written.
  for (std::size_t written = 0; written <= new_tail.size(); ++written) {
    std::string text = before.substr(0, offset) + new_tail.substr(0, written);
    if (written < old_tail.size()) text += old_tail.substr(written);
    const bool whole = written == new_tail.size();
    cuts.push_back({"written " + std::to_string(written), text, whole ? 4u : 3u, whole || written % 23 == 1});
    if (text.size() < offset + new_tail.size()) {
      text.resize(offset + new_tail.size(), '\0');
      cuts.push_back({"written " + std::to_string(written) + ", zeros to the new length", text, 3, written % 23 == 2});
    }
  }
  const std::size_t past_end = new_tail.size() - old_tail.size();
  cuts.push_back({"file longer, nothing written", before + std::string(past_end, '\0'), 3, true});
  cuts.push_back({"first block only",
                  before.substr(0, offset) + new_tail.substr(0, 8) + std::string(past_end - 2, '\0'), 3, true});
  cuts.push_back(
      {"a later block only", before + std::string(40, '\0') + new_tail.substr(old_tail.size() + 40), 3, true});
  cuts.push_back({"old end kept, all after written", before + new_tail.substr(old_tail.size()), 3, true});

  // What the next append must write onto the log of three or four events.
  TelemetryEvent next = varied_event(4);
  next.at_unix_ms = 4000;
  std::map<std::size_t, std::pair<std::string, std::string>> next_of;  // events -> id, file
  for (const std::string& start : {before, after}) {
    fs::remove_all(reference);
    fs::create_directories(reference);
    std::ofstream(reference / "telemetry.json", std::ios::binary) << start;
    const TelemetrySnapshot loaded = load_telemetry(reference).value();
    auto expected = append_telemetry_event(reference, loaded, next);
    ASSERT_TRUE(expected.ok());
    next_of[loaded.events.size()] = {expected->id, read_file(reference / "telemetry.json").value()};
  }

  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    forget_telemetry_logs();  // the stop ends the process
    overwrite(cut.text);
    std::ofstream(store_ / "telemetry.json.append", std::ios::binary | std::ios::trunc)
        << append_record(file_metadata(file()).value(), offset, new_tail);
    const TelemetrySnapshot loaded = load();
    ASSERT_EQ(loaded.events.size(), cut.events);
    for (std::size_t i = 0; i < before_events.size(); ++i) EXPECT_EQ(loaded.events[i].id, before_events[i].id);
    EXPECT_EQ(contents(), cut.text) << "reading writes nothing";
    if (!cut.append_next) continue;
    EXPECT_EQ(append(next).id, next_of[cut.events].first);
    EXPECT_EQ(contents(), next_of[cut.events].second);
    EXPECT_FALSE(record_names_a_file());
  }
}

// Only what an append in place leaves while its record is there reads as
// the log before it. A log cut elsewhere, cut without a record, or followed
// by text the append did not write is the reader's error for the file as it
// stands, and neither a load nor an append changes the file or the record.
TEST_F(TelemetryLogInPlaceTest, DamageNoAppendLeftIsTheReadersErrorAndTheFileStays) {
  std::vector<std::string> logs = {""};  // the file after each append
  for (std::uint64_t step = 0; step < 11; ++step) {
    TelemetryEvent event = varied_event(step);
    event.at_unix_ms = 2000 + step;
    append(event);
    logs.push_back(contents());
  }
  const std::string& full = logs[11];
  const std::string old_tail = "\n  ]\n}";
  // The append of the eleventh event and the one of the tenth.
  const std::size_t offset = logs[10].size() - old_tail.size();
  const std::string new_tail = full.substr(offset);
  const std::size_t offset_10 = logs[9].size() - old_tail.size();
  const std::string new_tail_10 = logs[10].substr(offset_10);

  struct Damage {
    std::string what;
    std::string text;
    std::optional<std::uint64_t> record_offset;  // none: no record
    std::string record_bytes;
    bool other_inode = false;
  };
  auto last_append = [&](std::string what, std::string text) {
    return Damage{std::move(what), std::move(text), offset, new_tail};
  };
  auto no_record = [&](std::string what, std::string text) {
    return Damage{std::move(what), std::move(text), std::nullopt, ""};
  };
  std::vector<Damage> cases;
  cases.push_back(last_append("cut to 30%", full.substr(0, full.size() * 3 / 10)));
  cases.push_back(no_record("cut to 30% without a record", full.substr(0, full.size() * 3 / 10)));
  // Inside each earlier event: just after its start, in its middle, just
  // before its end, and the whole event without the closing text.
  for (std::size_t k = 1; k <= 10; ++k) {
    const std::size_t start = logs[k - 1].empty() ? full.find("\n    {") : logs[k - 1].size() - old_tail.size();
    const std::size_t end = logs[k].size() - old_tail.size();
    for (const std::size_t at : {start + 8, (start + end) / 2, end - 1, end}) {
      cases.push_back(last_append("event " + std::to_string(k) + " cut at " + std::to_string(at), full.substr(0, at)));
    }
  }
  for (const std::size_t written : {std::size_t{1}, std::size_t{7}, new_tail.size() / 2, new_tail.size() - 1}) {
    std::string text = full.substr(0, offset + written);
    if (written < old_tail.size()) text += old_tail.substr(written);
    cases.push_back(no_record("last event cut at " + std::to_string(written) + " without a record", text));
    Damage stale{"last event cut at " + std::to_string(written) + " with the record of the append before",
                 text, offset_10, new_tail_10};
    cases.push_back(stale);
    Damage other = last_append("last event cut at " + std::to_string(written) + " with a record of another file", text);
    other.other_inode = true;
    cases.push_back(other);
    cases.push_back(last_append("last event cut at " + std::to_string(written) + " then other text",
                                full.substr(0, offset + std::max<std::size_t>(written, 6)) + "GARBAGE"));
  }
  // A whole log followed by text: after a line feed, a second version or
  // events key, a version of the wrong type after the events.
  const std::string open_end = full.substr(0, full.size() - 2);  // without "\n}"
  std::string without_version = full;
  without_version.erase(without_version.find("\"version\": 1,\n  "), 16);
  const std::vector<std::pair<std::string, std::string>> trailing = {
      {"text after a line feed", full + "\nGARBAGE"},
      {"a second version", open_end + ",\n  \"version\": 1\n}"},
      {"a second events key", open_end + ",\n  \"events\": []\n}"},
      {"a text version after the events", without_version.substr(0, without_version.size() - 2) +
                                              ",\n  \"version\": \"1\"\n}"},
  };
  for (const auto& [what, text] : trailing) {
    cases.push_back(last_append(what + " with the record of the last append", text));
    cases.push_back(no_record(what, text));
  }

  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    forget_telemetry_logs();
    overwrite(c.text);
    const fs::path record_path = store_ / "telemetry.json.append";
    std::string record;
    if (c.record_offset) {
      FileMetadata described = file_metadata(file()).value();
      if (c.other_inode) described.inode += 1;
      record = append_record(described, *c.record_offset, c.record_bytes);
      std::ofstream(record_path, std::ios::binary | std::ios::trunc) << record;
    } else {
      fs::remove(record_path);
    }
    const std::string reader_error = "telemetry.json: " + telemetry_snapshot_from_text(c.text).error();
    auto loaded = load_telemetry(store_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), reader_error);
    auto appended = append_telemetry_event(store_, search_event(5000));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error(), reader_error);
    EXPECT_EQ(contents(), c.text);
    if (c.record_offset) {
      EXPECT_EQ(read_file(record_path).value(), record);
    } else {
      EXPECT_FALSE(fs::exists(record_path));
    }
  }
}

// Once an append has answered, its record explains nothing: the log cut at
// any byte of the answered event is the reader's error, never the log
// without that event.
TEST_F(TelemetryLogInPlaceTest, AnAnsweredAppendLeavesNoRecordThatExplainsACutOfIt) {
  append_three_in_time_order();
  const std::size_t offset = contents().size() - std::string_view("\n  ]\n}").size();
  TelemetryEvent fourth = varied_event(3);
  fourth.at_unix_ms = 3000;
  append(fourth);
  const std::string after = contents();
  ASSERT_TRUE(fs::exists(record_path()));
  for (std::size_t at = offset; at < after.size(); ++at) {
    SCOPED_TRACE(at);
    forget_telemetry_logs();
    overwrite(after.substr(0, at));
    auto loaded = load_telemetry(store_);
    ASSERT_FALSE(loaded.ok()) << loaded->events.size() << " events";
    EXPECT_EQ(loaded.error(), "telemetry.json: " + telemetry_snapshot_from_text(after.substr(0, at)).error());
  }
}

// A process killed after it wrote an event in place but before the event
// was flushed leaves the whole event and a live record; the file may not be
// on disk as the next process reads it. The next append writes the whole
// file, so that it never writes its own record over the one that explains
// what the disk may hold.
TEST_F(TelemetryLogInPlaceTest, ALogBesideALiveRecordIsWrittenWholeByTheNextAppend) {
  append_three_in_time_order();
  const std::string before = contents();
  const FileMetadata seen = file_metadata(file()).value();
  TelemetryEvent killed = varied_event(3);
  killed.at_unix_ms = 3000;
  append(killed);
  const std::size_t offset = before.size() - std::string_view("\n  ]\n}").size();
  std::ofstream(record_path(), std::ios::binary | std::ios::trunc)
      << append_record(seen, offset, contents().substr(offset));
  forget_telemetry_logs();
  ASSERT_EQ(load().events.size(), 4u);

  const fs::path plain = root_ / "plain";
  fs::create_directories(plain);
  std::ofstream(plain / "telemetry.json", std::ios::binary) << contents();
  TelemetryEvent next = varied_event(4);
  next.at_unix_ms = 4000;
  ASSERT_TRUE(append_telemetry_event(plain, load_telemetry(plain).value(), next).ok());
  append(next);
  EXPECT_EQ(contents(), read_file(plain / "telemetry.json").value());
  EXPECT_NE(file_metadata(file()).value().inode, seen.inode) << "written whole";
  EXPECT_FALSE(record_names_a_file());
}

// A killed append's record (live, for this file) followed by an answered
// append that moves the killed event (it sorts before it): whether the log
// is kept by the process or read afresh, no cut of the file at any byte the
// old record covers reads as the log without the answered event.
TEST_F(TelemetryLogInPlaceTest, AKilledAppendsRecordNeverDropsALaterAnsweredEvent) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "read afresh" : "kept by the process");
    fs::remove_all(store_);
    forget_telemetry_logs();
    append_three_in_time_order();
    const std::string before = contents();
    const std::size_t offset = before.size() - std::string_view("\n  ]\n}").size();
    TelemetryEvent killed = varied_event(3);
    killed.at_unix_ms = 3000;
    const std::string killed_id = append(killed).id;
    const std::string with_killed = contents();
    std::ofstream(record_path(), std::ios::binary | std::ios::trunc)
        << append_record(file_metadata(file()).value(), offset, with_killed.substr(offset));
    if (restarted) forget_telemetry_logs();

    // An event of the same millisecond that sorts before the killed one.
    TelemetryEvent answered;
    for (std::uint64_t seed = 10;; ++seed) {
      answered = varied_event(seed);
      answered.at_unix_ms = 3000;
      if (telemetry_event_id(answered, 4) < killed_id) break;
    }
    const std::string answered_id = append(answered).id;
    EXPECT_FALSE(record_names_a_file());
    const std::string full = contents();
    ASSERT_EQ(load().events.size(), 5u);
    ASSERT_EQ(load().events[3].id, answered_id);

    for (std::size_t at = offset; at < std::min(full.size(), with_killed.size()); ++at) {
      SCOPED_TRACE(at);
      forget_telemetry_logs();
      overwrite(full.substr(0, at));
      auto loaded = load_telemetry(store_);
      ASSERT_FALSE(loaded.ok()) << loaded->events.size() << " events";
      EXPECT_EQ(loaded.error(), "telemetry.json: " + telemetry_snapshot_from_text(full.substr(0, at)).error());
    }
  }
}

// Events of one millisecond sort by id, so a new one often goes before the
// last few: those are moved in place, and the bytes are still the plain
// rewrite's.
TEST_F(TelemetryLogTest, EventsOfOneMillisecondAreMovedInPlace) {
  const fs::path plain = root_ / "plain";
  append(search_event(4000));
  ASSERT_TRUE(append_telemetry_event(plain, search_event(4000)).ok());
  const std::uint64_t inode = file_metadata(file()).value().inode;
  for (std::uint64_t step = 0; step < 30; ++step) {
    SCOPED_TRACE(step);
    TelemetryEvent event = varied_event(step);
    event.at_unix_ms = 5000 + step / 10;  // ten events per millisecond
    auto loaded = load_telemetry(plain);
    ASSERT_TRUE(loaded.ok());
    auto expected = append_telemetry_event(plain, std::move(*loaded), event);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(append(event).id, expected->id);
    ASSERT_EQ(contents(), read_file(plain / "telemetry.json").value());
    EXPECT_FALSE(fs::exists(store_ / "telemetry.json.undo"));
    EXPECT_FALSE(record_names_a_file());
  }
  EXPECT_EQ(file_metadata(file()).value().inode, inode);
}

// A move in place keeps the events it overwrites in an undo record until it
// is flushed. Whatever a stop leaves of the move, the log reads as before
// it; the next append writes the whole file and drops the record. A record
// made for another file (the log was written whole since) is ignored.
TEST_F(TelemetryLogInPlaceTest, AStoppedMoveReadsAsTheLogBeforeIt) {
  append_three_in_time_order();
  // One more event in the last one's millisecond with a greater id, so that
  // the event appended next (found by trying) sorts before it.
  const std::string before = contents();
  const TelemetrySnapshot before_log = load();
  const std::string last_id = before_log.events.back().id;
  TelemetryEvent moving;
  for (std::uint64_t seed = 10;; ++seed) {
    moving = varied_event(seed);
    moving.at_unix_ms = 2002;
    if (telemetry_event_id(moving, 3) < last_id) break;
  }
  append(moving);
  const std::string after = contents();
  ASSERT_EQ(load().events.size(), 4u);
  // The last event moved: the file differs from the old one from the
  // separator before it.
  const std::size_t offset = before.rfind(",\n    {");
  ASSERT_NE(offset, std::string::npos);
  ASSERT_EQ(after.substr(0, offset), before.substr(0, offset));
  const std::string old_tail = before.substr(offset);
  const std::string new_tail = after.substr(offset);
  // The record as the move writes it: device, inode and offset, then the
  // bytes the move overwrites.
  auto undo_for = [&](const FileMetadata& file) {
    return std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(offset) + "\n" +
           old_tail;
  };
  FileMetadata seen = file_metadata(file()).value();

  std::vector<std::string> stops = {before};  // the record written, the file not yet touched
  for (std::size_t written = 1; written <= new_tail.size(); written += 97) {
    std::string text = before.substr(0, offset) + new_tail.substr(0, written);
    if (written < old_tail.size()) text += old_tail.substr(written);
    stops.push_back(text);
  }
  stops.push_back(after);  // the move flushed, the record not yet removed
  for (const std::string& stop : stops) {
    forget_telemetry_logs();
    // Written in place, as the move does: same device and inode.
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << stop;
    }
    ASSERT_EQ(file_metadata(file()).value().inode, seen.inode);
    std::ofstream(store_ / "telemetry.json.undo", std::ios::binary | std::ios::trunc) << undo_for(seen);
    ASSERT_EQ(load().events.size(), 3u);
    EXPECT_EQ(load().events.back().id, last_id);
    TelemetryEvent next = varied_event(4);
    next.at_unix_ms = 4000;
    const fs::path reference = root_ / "reference";
    fs::remove_all(reference);
    fs::create_directories(reference);
    {
      std::ofstream(reference / "telemetry.json", std::ios::binary) << before;
    }
    auto expected = append_telemetry_event(reference, load_telemetry(reference).value(), next);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(append(next).id, expected->id);
    EXPECT_EQ(contents(), read_file(reference / "telemetry.json").value());
    EXPECT_FALSE(fs::exists(store_ / "telemetry.json.undo"));
    // The record is stale now (the file was written whole): ignored, removed.
    std::ofstream(store_ / "telemetry.json.undo", std::ios::binary | std::ios::trunc) << undo_for(seen);
    EXPECT_EQ(load().events.size(), 4u);
    EXPECT_TRUE(append_telemetry_event(store_, search_event(6000)).ok());
    EXPECT_FALSE(fs::exists(store_ / "telemetry.json.undo"));
    // A whole-file write onto a loaded log drops a record too.
    std::ofstream(store_ / "telemetry.json.undo", std::ios::binary | std::ios::trunc) << undo_for(seen);
    EXPECT_TRUE(append_telemetry_event(store_, load(), search_event(7000)).ok());
    EXPECT_FALSE(fs::exists(store_ / "telemetry.json.undo"));
    fs::remove(file());
    append_three_in_time_order();
    ASSERT_EQ(contents(), before);
    // The next stop is written into this file, which has a new inode.
    seen = file_metadata(file()).value();
  }
}

// Only the end of the file is ever given up: damage before the last event
// is the reader's error, and the file stays as it is.
TEST_F(TelemetryLogInPlaceTest, DamageBeforeTheLastEventIsNotRepaired) {
  append_three_in_time_order();
  std::string damaged = contents();
  const std::size_t second = damaged.find("\n    {", damaged.find("\n    {") + 1);
  ASSERT_NE(second, std::string::npos);
  damaged.replace(second + 7, 6, "\"id\" ");  // the key loses its colon
  std::string cut_short = contents();
  cut_short.resize(cut_short.find("\n    {", cut_short.find("\n    {") + 1) + 20);
  cut_short += ",\n    {\n      \"id\": \"tel_";  // two events cut, not one
  for (const std::string& text : {damaged, cut_short}) {
    forget_telemetry_logs();
    overwrite(text);
    EXPECT_FALSE(load_telemetry(store_).ok());
    EXPECT_FALSE(append_telemetry_event(store_, search_event(5000)).ok());
    EXPECT_EQ(contents(), text);
  }
}

TEST(TelemetryEventValue, KeysInByteOrderScoresWidenedNonFiniteNull) {
  TelemetryEvent event = search_event(7, "qh");
  event.id = "tel_0000000000000001";
  event.result_scores = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  event.result_reasons = {{"lane:bm25"}, {}};
  auto value = to_json_value(event);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(json::to_compact(*value),
            R"({"agent_id":null,"at_unix_ms":7,"feedback_event":null,"id":"tel_0000000000000001",)"
            R"("kind":"search","latency_ms":0,"limit":null,"privacy_ceiling":null,"query_hash":"qh",)"
            R"("record_hash":null,"result_count":0,"result_reasons":[["lane:bm25"],[]],)"
            R"("result_record_hashes":[],"result_record_ids":[],"result_scores":[0.10000000149011612,null],)"
            R"("room":null,"target_record_id":null,"tenant_id":null,"user_id":null,"wing":null})");
}

TEST(TelemetryEventValue, TimesBeyondSixtyFourBitsFail) {
  TelemetryEvent event = search_event(static_cast<u128>(UINT64_MAX) + 1);
  auto value = to_json_value(event);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "at_unix_ms does not fit in a 64-bit JSON integer: 18446744073709551616");
  event.at_unix_ms = 0;
  event.latency_ms = static_cast<u128>(UINT64_MAX) + 1;
  EXPECT_FALSE(to_json_value(event).ok());
}

TEST(TelemetryEventText, LargeTimesRoundTripThroughTheFileForm) {
  TelemetrySnapshot snapshot;
  snapshot.events.push_back(search_event(static_cast<u128>(UINT64_MAX) * 3));
  auto back = telemetry_snapshot_from_text(telemetry_snapshot_text(snapshot));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->events.size(), 1u);
  EXPECT_TRUE(back->events[0].at_unix_ms == static_cast<u128>(UINT64_MAX) * 3);
}

}  // namespace
}  // namespace qv
