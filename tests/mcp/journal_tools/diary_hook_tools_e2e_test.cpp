// End-to-end tests of the diary, hook settings and reconnect tools through
// the real binary on a fresh home: exact answers and the exact files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/mcp/journal_tools/journal_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::error_line;
using qv::testing::read_text;
using qv::testing::result_line;

// Fixture for the diary tool. The diary sits in the store directory the session's server uses, and
// read() turns a read answer into one short line, so order and filters can be compared as plain
// strings.
class DiaryTools : public qv::testing::JournalSession {
 protected:
  // The failure cases below check that this file stays absent, along with the store directory,
  // after a failed write.
  fs::path diary() const { return store_dir() / "diary.json"; }

  // "<count>: <text>@<time> ..." of a read.
  std::string read(const std::string& arguments = "{}") {
    json::Value listed = result("quorvalent_diary_read", arguments);
    std::string out = std::to_string(*listed.find("count")->as_u64()) + ":";
    // Entries are joined in the order the tool returned them, so the line checks order too:
    // entries at 300, 200 and 100 give "3: t300@300 t200@200 t100@100".
    for (const json::Value& e : *listed.find("entries")->as_array()) {
      out += " " + *e.find("text")->as_string() + "@" + std::to_string(*e.find("at_unix_ms")->as_u64());
    }
    return out;
  }
};

// An empty home reads as "0:" without error. The first write then fixes both the answer and the
// file byte for byte.
TEST_F(DiaryTools, WriteGivesTheStableIdAndWritesTheFileInDeclarationOrder) {
  EXPECT_EQ(read(), "0:");
  // The answer lists the entry's keys alphabetically. Unset tenant, user and agent come back as
  // null and absent tags as an empty array. The id is pinned, so any change in how it is derived
  // fails here.
  EXPECT_EQ(call("quorvalent_diary_write", R"({"text":"abc","at_unix_ms":0})"),
            result_line(R"({"count":1,"entry":{"agent_id":null,"at_unix_ms":0,"id":"diary_96b56a0fc4a1433f",)"
                        R"("tags":[],"tenant_id":null,"text":"abc","user_id":null},"written":true})"));
  // Unlike the answer, the file keeps the fields in declaration order, is indented by two spaces
  // and has no trailing newline.
  EXPECT_EQ(read_text(diary()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"diary_96b56a0fc4a1433f\",\n"
            "      \"text\": \"abc\",\n"
            "      \"at_unix_ms\": 0,\n"
            "      \"tenant_id\": null,\n"
            "      \"user_id\": null,\n"
            "      \"agent_id\": null,\n"
            "      \"tags\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // This has the same text and time as the first write but adds a tenant. It makes a second entry
  // with a different id, so the tenant takes part in the id. Tags come back exactly as given,
  // keeping the duplicate and the empty string, unsorted.
  EXPECT_EQ(compact("quorvalent_diary_write", R"({"text":"abc","at_unix_ms":0,"tenant_id":"abc","tags":["b","a","b",""]})"),
            R"({"count":2,"entry":{"agent_id":null,"at_unix_ms":0,"id":"diary_0c02b349079c55e8",)"
            R"("tags":["b","a","b",""],"tenant_id":"abc","text":"abc","user_id":null},"written":true})");
  EXPECT_FALSE(fs::exists(store_dir() / "diary.json.tmp"));
}

// Writes at 300, 100 and 200, out of time order.
TEST_F(DiaryTools, FileKeepsTimeOrderAndReadsNewestFirst) {
  for (const char* at : {"300", "100", "200"}) {
    result("quorvalent_diary_write", std::string(R"({"text":"t)") + at + R"(","at_unix_ms":)" + at + "}");
  }
  // The file is kept sorted oldest first, whatever order the writes came in, while reads come
  // newest first.
  const std::string file = read_text(diary());
  EXPECT_LT(file.find("\"t100\""), file.find("\"t200\""));
  EXPECT_LT(file.find("\"t200\""), file.find("\"t300\""));
  EXPECT_EQ(read(), "3: t300@300 t200@200 t100@100");
  // since_unix_ms is inclusive: 200 keeps t200 and drops only t100.
  EXPECT_EQ(read(R"({"since_unix_ms":200})"), "2: t300@300 t200@200");
  // limit keeps the newest entries, and count is the number returned, not the number stored.
  EXPECT_EQ(read(R"({"limit":1})"), "1: t300@300");
  EXPECT_EQ(read(R"({"limit":0,"tenant_id":"other"})"), "0:");
}

TEST_F(DiaryTools, ArgumentsThatFailWriteNothing) {
  const struct {
    const char* name;
    const char* arguments;
    const char* error;
  } cases[] = {
      {"no note", R"({"text":5,"entry":null})", "quorvalent_diary_write requires text (or entry/content)"},
      {"tags not an array", R"({"text":"x","tags":5})", "field tags must be an array of strings"},
      {"tags null", R"({"text":"x","tags":null})", "field tags must be an array of strings"},
      {"a tag not a string", R"({"text":"x","tags":["a",1]})", "field tags must contain only strings"},
  };
  // Each bad argument set is rejected before the store is touched, so the diary never comes into
  // being. Tags set to null is an error rather than being taken as absent. The later call shows
  // that a non-string text is skipped for the next string field, and that a negative at_unix_ms
  // still lets the write succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("quorvalent_diary_write", c.arguments), error_line(c.error));
    EXPECT_FALSE(fs::exists(diary()));
  }
  // The first string among text, entry, content is the note.
  EXPECT_EQ(*result("quorvalent_diary_write", R"({"text":1,"entry":"from entry","content":"c","at_unix_ms":-5})")
                 .find("entry")
                 ->find("text"),
            json::Value("from entry"));
}

// An entry that repeats the id key makes the diary unreadable. Write and read both fail with the
// parser's text, position included, and the write leaves the file as it was instead of replacing
// it.
TEST_F(DiaryTools, ABrokenDiaryFailsBothToolsAndStaysAsItIs) {
  fs::create_directories(store_dir());
  const std::string broken = R"({"entries":[{"id":"d","text":"x","at_unix_ms":1,"tags":[],"id":"e"}]})";
  std::ofstream(diary(), std::ios::binary) << broken;
  const std::string error = error_line("duplicate field `id` at line 1 column 62");
  EXPECT_EQ(call("quorvalent_diary_write", R"({"text":"y"})"), error);
  EXPECT_EQ(call("quorvalent_diary_read"), error);
  EXPECT_EQ(read_text(diary()), broken);
}

// 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value.
TEST_F(DiaryTools, ATimeBeyondTheJsonRangeShowsEntriesAsNull) {
  fs::create_directories(store_dir());
  std::ofstream(diary(), std::ios::binary)
      << R"({"version":3,"x":1,"entries":[{"id":"d","text":"x","at_unix_ms":18446744073709551616,"tags":[]}]})";
  // The entry still loads and is counted, but its time cannot be put into the answer, so the whole
  // entries list comes back null rather than as an error.
  EXPECT_EQ(compact("quorvalent_diary_read"), R"({"count":1,"entries":null})");
  // A write still succeeds and keeps the out-of-range entry, which gives count 2.
  EXPECT_EQ(*result("quorvalent_diary_write", R"({"text":"y","at_unix_ms":1})").find("count"), json::Value(2));
  // The rewritten file starts with version 1, even though the stored file declared 3; rfind at
  // position 0 is a prefix test.
  EXPECT_EQ(read_text(diary()).rfind("{\n  \"version\": 1,\n", 0), 0u);
}

class HookTools : public qv::testing::JournalSession {
 protected:
  fs::path settings_file() const { return store_dir() / "hook_settings.json"; }
};

// Setting one key saves the whole object, writing the two defaults not given along with it, in the
// same key order as the answer.
TEST_F(HookTools, ChangingOneKeyStoresTheDefaultsWithIt) {
  EXPECT_EQ(call("quorvalent_hook_settings", R"({"enabled":false})"),
            result_line(R"({"settings":{"auto_file_memories":true,"delivery_mode":"local_sync","enabled":false},)"
                        R"("updated":true})"));
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"auto_file_memories\": true,\n  \"delivery_mode\": \"local_sync\",\n  \"enabled\": false\n}");
  EXPECT_FALSE(fs::exists(store_dir() / "hook_settings.json.tmp"));
}

// A plain read, and a call whose arguments change nothing, report the defaults with updated false
// and create no store directory.
TEST_F(HookTools, AFreshHomeReadsTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(compact("quorvalent_hook_settings"),
            R"({"settings":{"auto_file_memories":true,"delivery_mode":"local_sync","enabled":true},"updated":false})");
  // A string for enabled is ignored rather than rejected, and reset false does nothing.
  EXPECT_EQ(compact("quorvalent_hook_settings", R"({"enabled":"no","reset":false})"),
            R"({"settings":{"auto_file_memories":true,"delivery_mode":"local_sync","enabled":true},"updated":false})");
  EXPECT_FALSE(fs::exists(store_dir()));
}

TEST_F(HookTools, ArgumentsApplyInOrder) {
  // The settings object is merged first, keeping unknown keys such as extra. The top-level enabled
  // then overrides its true.
  EXPECT_EQ(compact("quorvalent_hook_settings", R"({"settings":{"extra":3,"enabled":true},"enabled":false})"),
            R"({"settings":{"auto_file_memories":true,"delivery_mode":"local_sync","enabled":false,"extra":3},)"
            R"("updated":true})");
  // reset brings back the defaults and drops extra before delivery_mode is applied.
  EXPECT_EQ(compact("quorvalent_hook_settings", R"({"reset":true,"delivery_mode":"remote"})"),
            R"({"settings":{"auto_file_memories":true,"delivery_mode":"remote","enabled":true},"updated":true})");
  // An empty settings object changes nothing, yet still reports updated true.
  EXPECT_EQ(compact("quorvalent_hook_settings", R"({"settings":{}})"),
            R"({"settings":{"auto_file_memories":true,"delivery_mode":"remote","enabled":true},"updated":true})");
  const std::string stored = read_text(settings_file());
  // A settings value that is not an object fails the whole call, even with a valid enabled after
  // it, and the stored file stays unchanged.
  for (const char* bad : {R"({"settings":null})", R"({"settings":[1],"enabled":false})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("quorvalent_hook_settings", bad), error_line("settings must be an object"));
    EXPECT_EQ(read_text(settings_file()), stored);
  }
}

// A stored object is used as it was read: no defaults are merged in, and reconnect reports the
// same object.
TEST_F(HookTools, StoredObjectIsTakenAsItStands) {
  fs::create_directories(store_dir());
  std::ofstream(settings_file(), std::ios::binary) << R"({"enabled":false})";
  EXPECT_EQ(compact("quorvalent_hook_settings"), R"({"settings":{"enabled":false},"updated":false})");
  EXPECT_EQ(*result("quorvalent_reconnect").find("hook_settings"), json::Value(json::Object{{"enabled", false}}));

  // A stored array makes both tools fail with the same text, and reset does not overwrite the
  // unreadable file.
  std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << "[1]";
  const std::string error = error_line("hook settings file must be a JSON object");
  EXPECT_EQ(call("quorvalent_hook_settings", R"({"reset":true})"), error);
  EXPECT_EQ(call("quorvalent_reconnect"), error);
  EXPECT_EQ(read_text(settings_file()), "[1]");
}

TEST_F(HookTools, ReconnectReportsTheStoreAndItsLog) {
  json::Value fresh = result("quorvalent_reconnect");
  // at_unix_ms is the server's clock, so it is checked only against a fixed lower bound. It is
  // then removed so the rest of the answer can be compared exactly.
  ASSERT_TRUE(fresh.find("at_unix_ms") != nullptr && fresh.find("at_unix_ms")->is_u64());
  EXPECT_GT(*fresh.find("at_unix_ms")->as_u64(), 1700000000000u);
  fresh.as_object()->erase("at_unix_ms");
  EXPECT_EQ(json::to_compact(fresh),
            R"({"hook_settings":{"auto_file_memories":true,"delivery_mode":"local_sync","enabled":true},)"
            R"("reconnected":true,"records":0,"tombstones":0,"wal_events":0,"wal_valid":true})");

  // Two adds, then a delete of the "abc" drawer in wing w, room r, under the id these tests use
  // for it. The result is 3 log events, 1 live record and 1 tombstone.
  ASSERT_NE(result("quorvalent_add_drawer", R"({"content":"abc","wing":"w","room":"r"})").find("drawer_id"), nullptr);
  ASSERT_NE(result("quorvalent_add_drawer", R"({"content":"def","wing":"w","room":"r"})").find("drawer_id"), nullptr);
  ASSERT_NE(result("quorvalent_delete_drawer", R"({"id":"mem_73e71122e90a3f12"})").find("tombstone"), nullptr);
  json::Value after = result("quorvalent_reconnect");
  EXPECT_EQ(*after.find("records"), json::Value(1));
  EXPECT_EQ(*after.find("tombstones"), json::Value(1));
  EXPECT_EQ(*after.find("wal_events"), json::Value(3));
  EXPECT_EQ(*after.find("wal_valid"), json::Value(true));

  // A line that is not an event is appended to the log. Reconnect then answers with a log decoding
  // error, which is matched by its start only.
  std::ofstream(store_dir() / "audit.wal.jsonl", std::ios::binary | std::ios::app) << "not an event\n";
  const std::string line = call("quorvalent_reconnect");
  EXPECT_NE(line.find(R"("message":"Wal(\"Decode()"), std::string::npos) << line;
}

}  // namespace
}  // namespace qv
