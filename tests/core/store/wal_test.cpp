/*
 * Tests a hash-chained, append-only event log that stores one JSON event per line, each event
 * holding a sequence number, action, record id, millisecond timestamp, the previous event's hash
 * and its own hash. The fixture gives each test a fresh temporary directory and builds a new
 * WriteAheadLog for every call, so whatever carries over between calls is kept per path outside
 * the log object, and forget_wal_tails clears it. Tests edit, cut, extend or tear the file by hand
 * and then check that read_events, verify, append, append_after and read_tail report what a fresh
 * process would read. Failures come back as WalError values of kind Io or Decode.
 */
#include "core/store/wal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class WalTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and afterwards names the
  // created directory. path_ sits inside a "store" folder that does not exist yet, so the first
  // append has to create it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-wal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "store" / "audit.wal.jsonl";
  }
  // The error_code overload keeps a failed cleanup from throwing out of teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds a new log object on each call, so any state seen across calls comes from what the
  // library remembers for the path, not from this object.
  WriteAheadLog log() const { return WriteAheadLog(path_); }

  // On failure this records a test failure and returns a default event, so the test keeps running
  // and its later comparisons fail instead of reading an error as a value.
  WalEvent append(std::string_view action, std::string_view id) {
    auto event = log().append(action, id);
    EXPECT_TRUE(event.ok()) << debug_form(event.error());
    return event.ok() ? *event : WalEvent{};
  }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Creates the parent folder because some tests write the file before any append. trunc replaces
  // the whole file.
  void overwrite(const std::string& text) const {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  // Splits on '\n' only, so a CRLF line keeps its trailing '\r'.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream in(contents());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(WalTest, FirstAppendStartsTheChainAtGenesis) {
  const u128 before = unix_ms_now();
  const WalEvent event = append("add", "mem_73e71122e90a3f12");
  const u128 after = unix_ms_now();

  EXPECT_EQ(event.seq, 1u);
  EXPECT_EQ(event.previous_hash, "GENESIS");
  EXPECT_GE(event.timestamp_unix_ms, before);
  EXPECT_LE(event.timestamp_unix_ms, after);
  const std::string ms = u128_to_string(event.timestamp_unix_ms);
  // The hash input is seq, action, record id, the decimal timestamp and previous hash, joined by
  // '\n' with no trailing line feed. For the first event the previous hash is the literal
  // "GENESIS".
  EXPECT_EQ(event.event_hash, sha256_hex("1\nadd\nmem_73e71122e90a3f12\n" + ms + "\nGENESIS"));
  // On disk the keys follow field order and the line ends with a single '\n'. This differs from
  // to_json_value, which sorts its keys.
  EXPECT_EQ(contents(), "{\"seq\":1,\"action\":\"add\",\"record_id\":\"mem_73e71122e90a3f12\","
                        "\"timestamp_unix_ms\":" + ms + ",\"previous_hash\":\"GENESIS\","
                        "\"event_hash\":\"" + event.event_hash + "\"}\n");
}

TEST_F(WalTest, AppendsChainAndVerify) {
  const WalEvent first = append("add", "a");
  const WalEvent second = append("update", "a");
  const WalEvent third = append("purge", "b");
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(second.previous_hash, first.event_hash);
  EXPECT_EQ(third.previous_hash, second.event_hash);

  auto events = log().read_events();
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, (std::vector<WalEvent>{first, second, third}));
  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  // The three fields are valid, number of events read, and the first error, which is empty when
  // the chain holds.
  EXPECT_EQ(*verified, (WalVerification{true, 3, std::nullopt}));
}

TEST_F(WalTest, NewLogFileIsPrivate) {
  append("add", "a");
  // Masking with perms::all drops the special bits. The file must be owner read/write only and the
  // new directory owner-only.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(WalTest, MissingOrBlankLogHasNoEvents) {
  // The blank inputs include CR, tab and two Unicode space characters. Each counts as no events
  // and a valid chain of length zero.
  for (const char* text : {"", "\n\n", "  \t\r\n\u00a0\n", "\u3000"}) {
    overwrite(text);
    auto events = log().read_events();
    ASSERT_TRUE(events.ok()) << debug_form(events.error());
    EXPECT_TRUE(events->empty());
    auto verified = log().verify();
    ASSERT_TRUE(verified.ok());
    EXPECT_EQ(*verified, (WalVerification{true, 0, std::nullopt}));
  }
  // A missing file also verifies as zero events and not as an Io error.
  fs::remove(path_);
  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->events, 0u);
}

TEST_F(WalTest, ReadsEveryLineFormTheSameWay) {
  const WalEvent first = append("add", "a");
  const WalEvent second = append("update", "a");
  const std::string l1 = lines()[0];
  const std::string h2 = second.event_hash;
  const std::string ts = u128_to_string(second.timestamp_unix_ms);
  // Reordered keys, an unknown "extra" field with a nested value, and surrounding spaces must all
  // decode to the same event. The hash is recomputed from the fields, so their order in the line
  // does not matter.
  const std::string reordered = "  {\"event_hash\":\"" + h2 + "\",\"extra\":[1,{}],\"previous_hash\":\"" +
                                first.event_hash + "\",\"timestamp_unix_ms\":" + ts +
                                ",\"record_id\":\"a\",\"action\":\"update\",\"seq\":2}  ";
  // The array form lists the fields in order: seq, action, record_id, timestamp, previous_hash,
  // event_hash.
  const std::string positional = "[2,\"update\",\"a\"," + ts + ",\"" + first.event_hash + "\",\"" + h2 + "\"]";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"crlf endings", l1 + "\r\n" + reordered + "\r\n"},
      {"last line without line feed", l1 + "\n" + reordered},
      {"blank lines between", "\n" + l1 + "\n   \n" + positional + "\n\n"},
  };
  for (const Case& c : cases) {
    overwrite(c.text);
    auto events = log().read_events();
    ASSERT_TRUE(events.ok()) << c.what << ": " << debug_form(events.error());
    EXPECT_EQ(*events, (std::vector<WalEvent>{first, second})) << c.what;
    auto verified = log().verify();
    ASSERT_TRUE(verified.ok()) << c.what;
    EXPECT_TRUE(verified->valid) << c.what;
  }
}

TEST_F(WalTest, UndecodableLineStopsReadingVerifyingAndAppending) {
  append("add", "a");
  const std::string good = lines()[0];
  struct Case {
    const char* what;
    std::string line;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"missing event hash", R"({"seq":2,"action":"add","record_id":"b","timestamp_unix_ms":1,"previous_hash":"x"})",
       "missing field `event_hash` at line 1 column "},
      {"repeated key",
       R"({"seq":2,"seq":2,"action":"add","record_id":"b","timestamp_unix_ms":1,"previous_hash":"x","event_hash":"y"})",
       "duplicate field `seq` at line 1 column "},
      {"negative seq",
       R"({"seq":-2,"action":"add","record_id":"b","timestamp_unix_ms":1,"previous_hash":"x","event_hash":"y"})",
       "invalid "},
      {"quoted time",
       R"({"seq":2,"action":"add","record_id":"b","timestamp_unix_ms":"1","previous_hash":"x","event_hash":"y"})",
       "invalid "},
      {"trailing text", good + " x", "trailing characters at line 1 column "},
      {"not json", "hello", ""},
  };
  for (const Case& c : cases) {
    const std::string text = good + "\n" + c.line + "\n";
    overwrite(text);
    auto events = log().read_events();
    auto verified = log().verify();
    auto appended = log().append("add", "c");
    // All three calls must fail. The append refuses to write, and the check below confirms the
    // file is byte-for-byte unchanged.
    ASSERT_FALSE(events.ok() || verified.ok() || appended.ok()) << c.what;
    for (const WalError& error : {events.error(), verified.error(), appended.error()}) {
      EXPECT_EQ(error.kind, WalError::Kind::Decode) << c.what;
      // rfind(prefix, 0) == 0 is a starts-with test. The empty prefix for "not json" accepts any
      // message.
      EXPECT_EQ(error.text.rfind(c.error_start, 0), 0u) << c.what << ": " << error.text;
    }
    EXPECT_EQ(contents(), text) << c.what;
  }
}

TEST_F(WalTest, EditedLastLineFailsVerifyButAppendsChainToItsStoredHash) {
  append("add", "a");
  const WalEvent second = append("add", "b");
  std::string text = contents();
  const std::size_t at = text.rfind("\"action\":\"add\"");
  text.replace(at, 14, "\"action\":\"del\"");
  overwrite(text);

  auto events = log().read_events();
  ASSERT_TRUE(events.ok());
  EXPECT_EQ((*events)[1].action, "del");
  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(*verified, (WalVerification{false, 2, "event hash mismatch at event 2"}));
  const WalEvent third = append("purge", "b");
  EXPECT_EQ(third.seq, 3u);
  EXPECT_EQ(third.previous_hash, second.event_hash);
}

TEST_F(WalTest, RemovedLineBreaksTheSequenceAndTheNextSeqCountsLines) {
  append("add", "a");
  append("add", "b");
  const WalEvent third = append("add", "c");
  const auto all = lines();
  overwrite(all[0] + "\n" + all[2] + "\n");

  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(*verified, (WalVerification{false, 2, "sequence mismatch at event 2: expected 2, got 3"}));
  const WalEvent next = append("add", "d");
  EXPECT_EQ(next.seq, 3u);
  EXPECT_EQ(next.previous_hash, third.event_hash);
}

TEST_F(WalTest, PreviousHashMismatchIsReported) {
  append("add", "a");
  append("add", "b");
  std::string text = contents();
  const std::size_t second_line = text.find('\n') + 1;
  // 17 is the length of "previous_hash":" with its quotes, so at points at the first hash
  // character. Flipping it between '0' and '1' always changes it.
  const std::size_t at = text.find("\"previous_hash\":\"", second_line) + 17;
  text[at] = text[at] == '0' ? '1' : '0';
  overwrite(text);
  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->first_error, "previous hash mismatch at event 2");
}

// The tail of the log is remembered between appends; whatever another writer
// does to the file in between must still be seen.
TEST_F(WalTest, AppendSeesChangesMadeByOthersBetweenAppends) {
  const WalEvent first = append("add", "a");
  const WalEvent second = append("add", "b");

  // Another writer appends an event.
  WalEvent foreign{3, "add", "z", 5, second.event_hash, ""};
  // Built with an empty hash first because event_hash derives the hash from the other five fields.
  foreign.event_hash = event_hash(foreign);
  std::ofstream(path_, std::ios::binary | std::ios::app)
      << "{\"seq\":3,\"action\":\"add\",\"record_id\":\"z\",\"timestamp_unix_ms\":5,\"previous_hash\":\""
      << second.event_hash << "\",\"event_hash\":\"" << foreign.event_hash << "\"}\n";
  const WalEvent fourth = append("add", "c");
  EXPECT_EQ(fourth.seq, 4u);
  EXPECT_EQ(fourth.previous_hash, foreign.event_hash);

  // Another writer cuts the log back to its first line.
  overwrite(lines()[0] + "\n");
  const WalEvent after_cut = append("add", "d");
  EXPECT_EQ(after_cut.seq, 2u);
  EXPECT_EQ(after_cut.previous_hash, first.event_hash);

  // The file is removed.
  fs::remove(path_);
  // With the file gone, the chain restarts at GENESIS, and the single new event verifies.
  EXPECT_EQ(append("add", "e").previous_hash, "GENESIS");

  auto verified = log().verify();
  ASSERT_TRUE(verified.ok());
  EXPECT_TRUE(verified->valid);
}

// Three files that cannot be read as text: a directory, a symlink pointing at itself, and invalid
// UTF-8. Each must yield an Io error from all three calls, never an empty log.
TEST_F(WalTest, UnreadableLogIsAnIoErrorNotAnEmptyLog) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"symbolic link loop", [](const fs::path& p) { fs::create_directory_symlink(p, p); }},
      {"not utf-8", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "\xff\n"; }},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_.parent_path());
    c.make(path_);
    auto events = log().read_events();
    ASSERT_FALSE(events.ok()) << c.what;
    EXPECT_EQ(events.error().kind, WalError::Kind::Io) << c.what;
    auto verified = log().verify();
    ASSERT_FALSE(verified.ok()) << c.what;
    EXPECT_EQ(verified.error().kind, WalError::Kind::Io) << c.what;
    auto appended = log().append("add", "a");
    ASSERT_FALSE(appended.ok()) << c.what;
    EXPECT_EQ(appended.error().kind, WalError::Kind::Io) << c.what;
  }
}

// debug_form writes the kind name followed by the text in quotes, escaping quotes and line feeds.
TEST(WalError, DebugFormQuotesTheText) {
  EXPECT_EQ(debug_form(WalError{WalError::Kind::Io, "Permission denied (os error 13)"}),
            "Io(\"Permission denied (os error 13)\")");
  EXPECT_EQ(debug_form(WalError{WalError::Kind::Decode, "missing field `seq` \"x\"\n"}),
            "Decode(\"missing field `seq` \\\"x\\\"\\n\")");
}

// to_json_value orders keys by bytes and writes the timestamp as a JSON integer. A timestamp of
// 2^64 does not fit, so the conversion fails instead of truncating.
TEST(WalEventJson, KeysInByteOrderAndTimesAsIntegers) {
  const WalEvent event{7, "add", "mem_1", 1700000000123, "GENESIS", "ab"};
  auto value = to_json_value(event);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(json::to_compact(*value),
            R"({"action":"add","event_hash":"ab","previous_hash":"GENESIS","record_id":"mem_1","seq":7,"timestamp_unix_ms":1700000000123})");
  WalEvent huge = event;
  huge.timestamp_unix_ms = static_cast<u128>(1) << 64;
  EXPECT_FALSE(to_json_value(huge).ok());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The verification is remembered with the file's state: appends of this
// process after a valid verification extend it, an appended event after a
// failed one leaves it failed, and a change by another writer is seen.
TEST_F(WalTest, RememberedVerificationFollowsTheFile) {
  // Returns a default verification on error, so the EXPECT_EQ comparisons below fail rather than
  // dereference an error.
  const auto verify = [&] {
    auto verified = log().verify();
    EXPECT_TRUE(verified.ok());
    return verified.ok() ? *verified : WalVerification{};
  };
  EXPECT_EQ(verify(), (WalVerification{true, 0, std::nullopt}));
  append("add", "a");
  EXPECT_EQ(verify(), (WalVerification{true, 1, std::nullopt}));
  append("add", "b");
  append("add", "c");
  EXPECT_EQ(verify(), (WalVerification{true, 3, std::nullopt}));
  // A second verify with no change in between must give the same result.
  EXPECT_EQ(verify(), (WalVerification{true, 3, std::nullopt}));

  // Another writer breaks the second line, keeping the size.
  const auto all = lines();
  std::string second = all[1];
  const std::size_t at = second.find("\"record_id\":\"b\"");
  // The prefix "record_id":" is 13 bytes, so at + 13 is the value 'b'. Replacing it with 'x'
  // breaks the hash while keeping every length the same.
  second[at + 13] = 'x';
  overwrite(all[0] + "\n" + second + "\n" + all[2] + "\n");
  const WalVerification broken{false, 3, "event hash mismatch at event 2"};
  EXPECT_EQ(verify(), broken);
  append("add", "d");
  // Appending to a failed chain increases the count to 4 but keeps the first error.
  EXPECT_EQ(verify(), (WalVerification{false, 4, "event hash mismatch at event 2"}));

  // After the remembered state is cleared, a full re-read must give the same result.
  forget_wal_tails();
  EXPECT_EQ(verify(), (WalVerification{false, 4, "event hash mismatch at event 2"}));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Whatever the log's last line ends with, an append starts a line of its
// own, and this process then reports what a fresh process reads, whether or
// not it had verified the log before the append.
TEST_F(WalTest, AnAppendStartsOnALineOfItsOwnAndIsReportedAsAFreshProcessReadsIt) {
  append("add", "a");
  append("add", "b");
  append("add", "c");
  const std::string whole = contents();
  // cut is the log without its final line feed.
  const std::string cut = whole.substr(0, whole.size() - 1);
  struct Case {
    const char* what;
    std::string before;
    // append supplies the missing '\n': after a bare last line, after a lone '\r' (making CRLF),
    // or after trailing blanks. It never adds a second one after an existing '\n'.
    std::string kept;  // what the file holds before the appended line
    std::uint64_t events;
  };
  const std::vector<Case> cases = {
      {"ends with a line feed", whole, whole, 4},
      {"last line without its line feed", cut, cut + "\n", 4},
      {"last line ending in a carriage return only", cut + "\r", cut + "\r\n", 4},
      {"blanks after the last line feed", whole + "  \t", whole + "  \t\n", 4},
      {"empty file", "", "", 1},
  };
  // Each case runs cold and again after a verify, covering both the path that reads the file and
  // the path that uses the remembered tail.
  for (const bool verified_first : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (verified_first ? ", verified first" : ""));
      overwrite(c.before);
      forget_wal_tails();
      if (verified_first) {
        ASSERT_TRUE(log().verify().ok());
      }
      const WalEvent event = append("add", "d");
      EXPECT_EQ(event.seq, c.events);
      const std::string after = contents();
      ASSERT_EQ(after.substr(0, c.kept.size()), c.kept);
      const std::string line = after.substr(c.kept.size());
      ASSERT_FALSE(line.empty());
      // The appended text is exactly one line: its only '\n' is its last byte.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

      const WalVerification expected{true, c.events, std::nullopt};
      auto here = log().verify();
      ASSERT_TRUE(here.ok()) << debug_form(here.error());
      EXPECT_EQ(*here, expected);
      auto tail = log().read_tail();
      ASSERT_TRUE(tail.ok());
      // The tail is the event count and the hash of the last event.
      EXPECT_EQ(*tail, (WalTail{c.events, event.event_hash}));
      forget_wal_tails();
      auto fresh = log().verify();
      ASSERT_TRUE(fresh.ok()) << debug_form(fresh.error());
      EXPECT_EQ(*fresh, expected);
      auto events = log().read_events();
      ASSERT_TRUE(events.ok());
      EXPECT_EQ(events->back(), event);
    }
  }
}

// A last line cut short is no whole event: the append fails with the
// reader's error and writes nothing, before and after a verification.
TEST_F(WalTest, ATornLastLineStopsTheAppendAndStaysAsItIs) {
  append("add", "a");
  append("add", "b");
  const std::string whole = contents();
  // Appends the first 40 bytes of the second line without a line feed, leaving a partial JSON
  // object.
  const std::string torn = whole + lines()[1].substr(0, 40);
  overwrite(torn);
  forget_wal_tails();
  // The second round follows the failed verify of the first, so a verification attempt must not
  // change how the append fails.
  for (int round = 0; round < 2; ++round) {
    auto appended = log().append("add", "c");
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().kind, WalError::Kind::Decode);
    EXPECT_EQ(contents(), torn);
    auto verified = log().verify();
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), appended.error());
  }
}

// A tail handed to append_after that no longer describes the file (another
// writer appended meanwhile) is not remembered as the file's tail.
TEST_F(WalTest, AnAppendAfterAStaleTailRemembersNothingItDidNotSee) {
  append("add", "a");
  ASSERT_TRUE(log().verify().ok());
  auto tail = log().read_tail();
  ASSERT_TRUE(tail.ok());
  append("add", "b");  // the other writer
  // append_after trusts the tail it is given (1 event), so it writes seq 2, chained to the first
  // event, as the third line.
  auto stale = log().append_after(*tail, "add", "c");
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->seq, 2u);

  // The file holds three events, the last one chained to the first.
  auto next_tail = log().read_tail();
  ASSERT_TRUE(next_tail.ok());
  EXPECT_EQ(*next_tail, (WalTail{3, stale->event_hash}));
  // The third line carries seq 2, so verify fails at event 3, both in this process and after the
  // remembered state is cleared.
  const WalVerification expected{false, 3, "sequence mismatch at event 3: expected 3, got 2"};
  auto here = log().verify();
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, expected);
  forget_wal_tails();
  auto fresh = log().verify();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, expected);
}

}  // namespace
}  // namespace qv
