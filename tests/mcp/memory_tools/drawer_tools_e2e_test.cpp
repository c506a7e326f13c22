// End-to-end tests of the drawer, tombstone, feedback, taxonomy and
// write-ahead-log tools: the real quorvalent-mcp on a fresh temporary home,
// answers compared line for line where the whole line is fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/records/telemetry.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::call_line;
using qv::testing::Environment;
using qv::testing::error_line;
using qv::testing::McpSession;
using qv::testing::read_text;
using qv::testing::TempDir;

// Id the server gives the drawer with content "abc" in wing "w", room "r" and no tenant; tests
// compare it exactly, so any change in how ids are formed fails them.
constexpr const char* kAbcId = "mem_73e71122e90a3f12";
// Id of the drawer with content "ghi" in wing "w", room "r" and no tenant, compared exactly like
// kAbcId.
constexpr const char* kGhiId = "mem_b2c5e1ae71a8f369";

// Lifecycle block of a drawer that has had no feedback and no use. Keys are in sorted order
// because the tests compare compact text, and the null fields stay null until feedback or use sets
// them.
const std::string kFreshLifecycle =
    R"({"confidence_percent":100,"contradicted_count":0,"corrected_count":0,"feedback_count":0,)"
    R"("harmful_count":0,"helped_count":0,"last_feedback_event":null,"last_feedback_unix_ms":null,)"
    R"("last_used_unix_ms":null,"state":"active"})";

// The whole answer line of a tool result holding `compact`.
std::string result_line(const std::string& compact) {
  // The text item carries the compact result as a quoted JSON string, while structuredContent
  // carries it raw. For example, {"a":1} appears once as "{\"a\":1}" and once as {"a":1}, in a
  // line with id 1.
  std::string text;
  json::append_quoted(text, compact);
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + text +
         R"(,"type":"text"}],"structuredContent":)" + compact + "}}";
}

// Gives each test a new temporary directory and a server process whose QUORVALENT_HOME points
// inside it, so no state leaks between tests. The session is built in the constructor and calls
// env(), which reads temp_. This works only because temp_ is declared before session_ and members
// are initialised in declaration order.
class DrawerTools : public ::testing::Test {
 protected:
  DrawerTools() : session_(std::make_unique<McpSession>(env())) {}

  // Every process started by this fixture, including the one after restart(), gets this same home,
  // so stored state carries over.
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  // Directory where the tests read the server's records.json, telemetry.json and audit.wal.jsonl.
  fs::path store_dir() const { return temp_.path() / "home" / "store"; }

  // Ends the running process and expects a clean exit, printing its stderr otherwise. It then
  // starts a fresh process on the same home, so later calls see only what was written to disk.
  void restart() {
    auto end = session_->finish();
    EXPECT_EQ(end.exit_code, 0) << end.stderr_text;
    session_ = std::make_unique<McpSession>(env());
  }

  // Returns the raw answer line, so callers can compare whole lines or error texts.
  std::string call(const std::string& tool, const std::string& arguments = "{}") {
    return session_->request(call_line(tool, arguments));
  }

  // The structured result of a call that must succeed.
  json::Value result(const std::string& tool, const std::string& arguments = "{}") {
    // On an unparsable answer or an answer without result.structuredContent, it records a test
    // failure and returns a default Value rather than stopping the test.
    std::string line = call(tool, arguments);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return json::Value();
    // Error answers have no "result", so this yields nullptr for them and the EXPECT_NE below
    // reports the tool, the arguments and the answer line.
    const json::Value* structured = parsed->find("result") ? parsed->find("result")->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << tool << " " << arguments << " answered " << line;
    return structured ? *structured : json::Value();
  }

  // Compact text of the structured result, for exact comparison with literal expectations whose
  // keys are in sorted order.
  std::string compact(const std::string& tool, const std::string& arguments = "{}") {
    return json::to_compact(result(tool, arguments));
  }

  // Always sends wing "w" and room "r". `extra` must start with a comma, and a later "wing" or
  // "room" key in it takes effect over these, as the listing and taxonomy tests rely on. Returns
  // an empty string when the answer holds no string drawer_id.
  std::string add(const std::string& content, const std::string& extra = "") {
    json::Value added = result("quorvalent_add_drawer",
                               R"({"content":")" + content + R"(","wing":"w","room":"r")" + extra + "}");
    const json::Value* id = added.find("drawer_id");
    return id && id->is_string() ? *id->as_string() : std::string();
  }

  // Must stay declared before session_ (see the constructor).
  TempDir temp_;
  std::unique_ptr<McpSession> session_;
};

// Whole stored record of the "abc" drawer with every default: no scope ids, no assets, metadata
// "{}" and privacy "internal". The lifecycle can be swapped in for records that have had feedback.
std::string abc_record(const std::string& lifecycle = kFreshLifecycle) {
  return R"({"agent_id":null,"assets":[],"content":"abc","id":"mem_73e71122e90a3f12","lifecycle":)" + lifecycle +
         R"(,"metadata_json":"{}","privacy_class":"internal","room":"r","source_hash":null,)"
         R"("source_uri":null,"tenant_id":null,"user_id":null,"wing":"w"})";
}

// The store directory already exists when the missing content is reported. This differs from the
// argument errors in ArgumentErrorsComeBeforeTheStoreIsOpened, where nothing is created.
TEST_F(DrawerTools, AddWithoutContentIsRefusedAfterTheStoreDirectoryIsMade) {
  EXPECT_EQ(call("quorvalent_add_drawer", R"({"wing":"w","room":"r"})"),
            R"({"error":{"code":-32602,"message":"missing string field: content"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(fs::is_directory(store_dir()));
}

// get_drawer is given a non-string "id" (7), so it falls back to "drawer_id" and finds the record.
TEST_F(DrawerTools, AddFilesTheDrawerWithItsDefaults) {
  EXPECT_EQ(call("quorvalent_add_drawer", R"({"content":"abc","wing":"w","room":"r"})"),
            result_line(R"({"drawer_id":"mem_73e71122e90a3f12","record":)" + abc_record() + "}"));
  EXPECT_EQ(compact("quorvalent_get_drawer", R"({"id":7,"drawer_id":"mem_73e71122e90a3f12"})"),
            R"({"record":)" + abc_record() + "}");
}

// The same content with no tenant is refused with the existing id. The same content under tenant
// "t" gets its own id.
TEST_F(DrawerTools, SameContentAndTenantIsADuplicateAnotherTenantIsNot) {
  EXPECT_EQ(add("abc"), kAbcId);
  EXPECT_EQ(call("quorvalent_add_drawer", R"({"content":"abc","wing":"w","room":"r"})"),
            error_line(R"(Store(DuplicateContent { existing_id: "mem_73e71122e90a3f12" }))"));
  EXPECT_EQ(add("abc", R"(,"tenant_id":"t")"), "mem_74125bb9fb1c7d0e");
}

// Each case adds one drawer and checks only the two stored fields its arguments affect.
TEST_F(DrawerTools, MetadataAndPrivacyArgumentsAreStoredAsTheRulesSay) {
  struct Case {
    const char* what;
    std::string extra;
    std::string metadata_json;
    std::string privacy;
  };
  const std::vector<Case> cases = {
      {"metadata_json kept byte for byte", R"(,"metadata_json":" [1, 2] ")", " [1, 2] ", "internal"},
      {"metadata_json that is not a string is ignored", R"(,"metadata_json":{"a":1})", "{}", "internal"},
      {"metadata object written compact in key order", R"(,"metadata":{"b":1,"a":[true]})", R"({"a":[true],"b":1})",
       "internal"},
      {"metadata string keeps its quotes", R"(,"metadata":"x")", R"("x")", "internal"},
      {"metadata null is the text null", R"(,"metadata":null)", "null", "internal"},
      {"privacy class that is not a string is absent", R"(,"privacy_class":5)", "{}", "internal"},
      {"privacy class by name", R"(,"privacy_class":"regulated")", "{}", "regulated"},
  };
  // Gives each case its own content (c0, c1, ...), so no case is refused as a duplicate of an
  // earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value added =
        result("quorvalent_add_drawer", R"({"content":"c)" + std::to_string(n++) + R"(","wing":"w","room":"r")" +
                                            c.extra + "}");
    const json::Value* record = added.find("record");
    ASSERT_NE(record, nullptr);
    // metadata_json is always stored as a string. Objects are written compact with sorted keys,
    // non-string metadata_json falls back to "{}", and a non-string privacy_class falls back to
    // "internal".
    EXPECT_EQ(*record->find("metadata_json"), json::Value(c.metadata_json));
    EXPECT_EQ(*record->find("privacy_class"), json::Value(c.privacy));
  }
}

// Metadata texts are stored as strings and parsed again on their own, so the
// deepest text a call accepts (127 levels, the parser's own limit) is stored,
// an updated asset's text annotated, and all of it read back by a fresh
// process; one level more is refused at the call with nothing written.
TEST_F(DrawerTools, MetadataTextsAtTheNestingLimitAreReadBackAfterARestart) {
  // Nested empty arrays of the given depth; for example, arrays(3) is "[[[]]]".
  auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Nested objects of the given depth; for example, objects(3) runs the loop twice, giving
  // {"a":{"a":{}}}. `levels` must be at least 1, or levels - 1 wraps around.
  auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
    return text + "{}" + std::string(levels - 1, '}');
  };
  // Turns a metadata text into a JSON string literal so it can be sent as a string argument.
  auto quoted = [](const std::string& text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
  };
  // A single text asset whose own metadata_json holds the given text.
  auto assets = [&](const std::string& asset_metadata) {
    return R"("assets":[{"uri":"file:///a.txt","modality":"text","metadata_json":)" + quoted(asset_metadata) + "}]";
  };
  auto arguments = [&](const std::string& metadata, const std::string& asset_metadata) {
    return R"({"content":"deep","wing":"w","room":"r","metadata_json":)" + quoted(metadata) + "," +
           assets(asset_metadata) + "}";
  };
  // Adds a drawer whose metadata and asset metadata are both exactly at the nesting limit; this
  // call must succeed.
  const std::string id = *result("quorvalent_add_drawer", arguments(arrays(json::kMaxNesting), objects(json::kMaxNesting)))
                              .find("drawer_id")
                              ->as_string();
  // An update of the asset adds the freshness block inside the deepest text.
  result("quorvalent_update_drawer", R"({"id":")" + id + R"(",)" + assets(objects(json::kMaxNesting)) + "}");
  // Snapshot taken so the two refused adds below can be shown to leave the stored records
  // unchanged.
  const std::string records = read_text(store_dir() / "records.json");
  // One level over the limit: bracket number 128 (the limit of 127 plus one) is where parsing
  // stops, hence column 128.
  EXPECT_EQ(call("quorvalent_add_drawer", arguments(arrays(json::kMaxNesting + 1), "{}")),
            error_line("metadata_json must be valid JSON: recursion limit exceeded at line 1 column 128"));
  // objects(128) starts with 127 copies of the 5-character {"a": (635 characters), so the refused
  // opening brace is at column 636.
  EXPECT_EQ(call("quorvalent_add_drawer", arguments("{}", objects(json::kMaxNesting + 1))),
            error_line("asset metadata_json must be valid JSON: recursion limit exceeded at line 1 column 636"));
  // Both refusals happened before any write.
  EXPECT_EQ(read_text(store_dir() / "records.json"), records);

  // The reads below come from disk through a new process, not from the old process's memory.
  restart();
  const json::Value got = result("quorvalent_get_drawer", R"({"id":")" + id + R"("})");
  const json::Value* record = got.find("record");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*record->find("metadata_json"), json::Value(arrays(json::kMaxNesting)));
  // The asset's metadata text is parsed on its own. It must hold the added asset_freshness block
  // and still be exactly kMaxNesting levels deep.
  auto asset_metadata = json::parse(*(*record->find("assets")->as_array())[0].find("metadata_json")->as_string());
  ASSERT_TRUE(asset_metadata.ok());
  EXPECT_NE(asset_metadata->find("asset_freshness"), nullptr);
  EXPECT_EQ(json::nesting_depth(*asset_metadata), json::kMaxNesting);
}

// Each message must appear unchanged inside error_line. Privacy classes and feedback events are
// matched by exact case and are not trimmed. Whitespace-only content is a store error. update and
// delete accept only "id", while get and feedback also take "drawer_id".
TEST_F(DrawerTools, ArgumentAndStoreErrorsReachTheClientVerbatim) {
  ASSERT_EQ(add("abc"), kAbcId);
  struct Case {
    const char* tool;
    std::string arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"quorvalent_add_drawer", R"({"content":"x","wing":"w","room":"r","privacy_class":"Internal"})",
       "unknown privacy class: Internal"},
      {"quorvalent_add_drawer", R"({"content":"x","wing":"w","room":"r","metadata_json":"{"})",
       "metadata_json must be valid JSON: EOF while parsing an object at line 1 column 1"},
      {"quorvalent_add_drawer", R"({"content":"x","wing":"w","room":"r","assets":null})",
       "assets must be an array of memory asset descriptors: invalid type: null, expected a sequence"},
      {"quorvalent_add_drawer", R"({"content":"  ","wing":"w","room":"r"})", "Store(EmptyContent)"},
      {"quorvalent_add_drawer", R"({"content":"x","room":"r"})", "missing string field: wing"},
      {"quorvalent_get_drawer", R"({"id":7})", "missing string field: id or drawer_id"},
      {"quorvalent_get_drawer", R"({"id":"mem_x"})", "record not found: mem_x"},
      {"quorvalent_list_drawers", R"({"privacy_ceiling":"secret"})", "unknown privacy class: secret"},
      {"quorvalent_update_drawer", R"({"id":"mem_73e71122e90a3f12","tenant_id":3})",
       "field tenant_id must be string or null"},
      {"quorvalent_update_drawer", R"({"drawer_id":"mem_73e71122e90a3f12"})", "missing string field: id"},
      {"quorvalent_update_drawer", R"({"id":"mem_73e71122e90a3f12","lifecycle":null})",
       "invalid lifecycle payload: invalid type: null, expected struct LifecycleMetadata"},
      {"quorvalent_update_drawer", R"({"id":"mem_73e71122e90a3f12","lifecycle":{}})",
       "invalid lifecycle payload: missing field `state`"},
      {"quorvalent_update_drawer", R"({"id":"nope"})", R"(Store(NotFound { id: "nope" }))"},
      {"quorvalent_delete_drawer", R"({"drawer_id":"mem_73e71122e90a3f12"})", "missing string field: id"},
      {"quorvalent_restore_drawer", R"({"id":"mem_x\n"})", R"(TombstoneNotFound { id: "mem_x\n" })"},
      {"quorvalent_purge_tombstone", R"({"id":"mem_73e71122e90a3f12"})",
       R"(TombstoneNotFound { id: "mem_73e71122e90a3f12" })"},
      {"quorvalent_check_duplicate", R"({"content":42})", "quorvalent_check_duplicate requires content or source_hash"},
      {"quorvalent_check_duplicate", R"({"content":"abc","privacy_ceiling":"Public"})",
       "unknown privacy class: Public"},
      {"quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":"Helped"})",
       "unknown memory feedback event: Helped"},
      {"quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":" helped"})",
       "unknown memory feedback event:  helped"},
      {"quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12"})", "missing string field: event"},
      {"quorvalent_memory_feedback", R"({"event":"helped"})", "missing string field: id or drawer_id"},
      {"quorvalent_memory_feedback", R"({"id":"nope","event":"helped"})", R"(Store(NotFound { id: "nope" }))"},
  };
  // The trace names the tool and arguments of whichever case fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(call(c.tool, c.arguments), error_line(c.message));
  }
  // Nothing above changed the drawer or reached the log.
  EXPECT_EQ(compact("quorvalent_get_drawer", R"({"id":"mem_73e71122e90a3f12"})"), R"({"record":)" + abc_record() + "}");
  // The single logged event is the add above; none of the refused calls wrote to the log or
  // created telemetry.json.
  EXPECT_EQ(result("quorvalent_wal_verify"), json::parse(R"({"events":1,"first_error":null,"valid":true})").value());
  EXPECT_FALSE(fs::exists(store_dir() / "telemetry.json"));
}

// Each of these calls is refused with code -32602 while the store directory still does not exist,
// so these checks run before the store is opened.
TEST_F(DrawerTools, ArgumentErrorsComeBeforeTheStoreIsOpened) {
  struct Case {
    const char* tool;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"quorvalent_get_drawer", "{}"},
      {"quorvalent_update_drawer", R"({"id":"x","tenant_id":3})"},
      {"quorvalent_update_drawer", R"({"id":"x","lifecycle":[]})"},
      {"quorvalent_delete_drawer", "{}"},
      {"quorvalent_restore_drawer", "{}"},
      {"quorvalent_purge_tombstone", "{}"},
      {"quorvalent_check_duplicate", "{}"},
      {"quorvalent_list_drawers", R"({"privacy_ceiling":"none"})"},
      {"quorvalent_memory_feedback", R"({"id":"x","event":"liked"})"},
      {"quorvalent_add_drawer", R"({"content":"x","wing":"w","room":"r","metadata_json":"nope"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Only the error code is checked; the messages are covered by
    // ArgumentAndStoreErrorsReachTheClientVerbatim.
    EXPECT_NE(call(c.tool, c.arguments).find(R"("error":{"code":-32602)"), std::string::npos);
    EXPECT_FALSE(fs::exists(store_dir()));
  }
}

// The drawer has a tenant, so its id differs from kAbcId.
TEST_F(DrawerTools, UpdateSetsClearsAndKeepsFields) {
  ASSERT_EQ(add("abc", R"(,"tenant_id":"t","user_id":"u","source_uri":"file:a")"), "mem_74125bb9fb1c7d0e");
  // An update with only the id keeps every field as it was.
  json::Value kept = result("quorvalent_update_drawer", R"({"id":"mem_74125bb9fb1c7d0e"})");
  EXPECT_EQ(*kept.find("record")->find("tenant_id"), json::Value("t"));
  // Sets, clears (tenant_id to null) and replaces fields in one update, and leaves user_id out to
  // show it is kept.
  json::Value changed = result(
      "quorvalent_update_drawer",
      R"({"id":"mem_74125bb9fb1c7d0e","tenant_id":null,"source_uri":"file:b","content":"new","metadata":{"z":1,"a":2},)"
      R"("privacy_class":"public","lifecycle":{"state":"stale","confidence_percent":40,"feedback_count":1,)"
      R"("helped_count":0,"harmful_count":0,"corrected_count":0,"contradicted_count":0}})");
  const json::Value& record = *changed.find("record");
  // The id does not change even though the content does.
  EXPECT_EQ(*record.find("id"), json::Value("mem_74125bb9fb1c7d0e"));  // the id stays
  EXPECT_EQ(*record.find("tenant_id"), json::Value(nullptr));
  EXPECT_EQ(*record.find("user_id"), json::Value("u"));
  EXPECT_EQ(*record.find("source_uri"), json::Value("file:b"));
  EXPECT_EQ(*record.find("content"), json::Value("new"));
  EXPECT_EQ(*record.find("metadata_json"), json::Value(R"({"a":2,"z":1})"));
  EXPECT_EQ(*record.find("privacy_class"), json::Value("public"));
  EXPECT_EQ(*record.find("lifecycle")->find("state"), json::Value("stale"));
  // The lifecycle payload omitted last_used_unix_ms, so it reads back as null.
  EXPECT_EQ(*record.find("lifecycle")->find("last_used_unix_ms"), json::Value(nullptr));
  // Two updates, each logged.
  json::Value recent = result("quorvalent_wal_recent", R"({"limit":5})");
  // Three events: the add and the two updates. The newest comes first, so indexes 0 and 1 are the
  // updates.
  EXPECT_EQ(*recent.find("count"), json::Value(3));
  EXPECT_EQ(*(*recent.find("events")->as_array())[0].find("action"), json::Value("update"));
  EXPECT_EQ(*(*recent.find("events")->as_array())[1].find("action"), json::Value("update"));
}

TEST_F(DrawerTools, ListDrawersAppliesScopeCeilingAndLimit) {
  std::string a = add("a1", R"(,"privacy_class":"public")");
  std::string b = add("b2", R"(,"privacy_class":"pii_potential")");
  std::string c = add("c3", R"(,"privacy_class":"public","wing":"other")");
  // Listings come back in ascending id order, so each expectation is sorted the same way.
  std::vector<std::string> sorted = {a, b, c};
  std::sort(sorted.begin(), sorted.end());

  // Also checks that the reported count equals the number of records returned.
  auto ids = [&](const std::string& arguments) {
    json::Value listed = result("quorvalent_list_drawers", arguments);
    std::vector<std::string> out;
    for (const json::Value& record : *listed.find("records")->as_array()) out.push_back(*record.find("id")->as_string());
    EXPECT_EQ(*listed.find("count"), json::Value(out.size()));
    return out;
  };
  EXPECT_EQ(ids("{}"), sorted);
  // A fractional or negative limit acts as no limit, while 0 returns nothing.
  EXPECT_EQ(ids(R"({"limit":2.5})"), sorted);
  EXPECT_EQ(ids(R"({"limit":-1})"), sorted);
  EXPECT_EQ(ids(R"({"limit":0})"), std::vector<std::string>{});
  std::vector<std::string> public_ones = {a, c};
  std::sort(public_ones.begin(), public_ones.end());
  // A "public" ceiling drops the pii_potential drawer; with limit 1, only the lowest public id is
  // kept.
  EXPECT_EQ(ids(R"({"privacy_ceiling":"public"})"), public_ones);
  EXPECT_EQ(ids(R"({"privacy_ceiling":"public","limit":1})"), std::vector<std::string>{public_ones[0]});
  std::vector<std::string> in_w = {a, b};
  std::sort(in_w.begin(), in_w.end());
  EXPECT_EQ(ids(R"({"wing":"w"})"), in_w);
  // No drawer has a tenant, so a tenant filter matches none of them.
  EXPECT_EQ(ids(R"({"tenant_id":"t"})"), std::vector<std::string>{});
}

TEST_F(DrawerTools, DeletionLifeCycleAndTheLogOfIt) {
  ASSERT_EQ(add("abc"), kAbcId);
  std::string def = add("def");
  ASSERT_EQ(add("ghi"), kGhiId);
  // Log sequence: the three adds are 1 to 3, this update is 4 and the delete below is 5.
  result("quorvalent_update_drawer", R"({"id":")" + def + R"(","room":"r2"})");
  json::Value deleted = result("quorvalent_delete_drawer", R"({"id":"mem_b2c5e1ae71a8f369"})");
  const json::Value& tombstone = *deleted.find("tombstone");
  EXPECT_EQ(*tombstone.find("id"), json::Value(kGhiId));
  EXPECT_EQ(*tombstone.find("record")->find("content"), json::Value("ghi"));
  EXPECT_TRUE(tombstone.find("deleted_at_unix_ms")->is_u64());

  json::Value recent = result("quorvalent_wal_recent", R"({"limit":2})");
  EXPECT_EQ(*recent.find("count"), json::Value(2));
  const json::Array& events = *recent.find("events")->as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].find("action"), json::Value("tombstone"));
  EXPECT_EQ(*events[0].find("record_id"), json::Value(kGhiId));
  EXPECT_EQ(*events[0].find("seq"), json::Value(5));
  EXPECT_EQ(*events[1].find("action"), json::Value("update"));
  EXPECT_EQ(*events[1].find("record_id"), json::Value(def));
  EXPECT_EQ(*events[1].find("seq"), json::Value(4));
  // The log is a hash chain: each event's previous_hash equals the event_hash of the event before
  // it.
  EXPECT_EQ(*events[0].find("previous_hash"), *events[1].find("event_hash"));

  // Once a drawer is tombstoned, it can't be deleted again.
  EXPECT_EQ(call("quorvalent_delete_drawer", R"({"id":"mem_b2c5e1ae71a8f369"})"),
            error_line(R"(Store(NotFound { id: "mem_b2c5e1ae71a8f369" }))"));
  // Content is matched after trimming whitespace, so "  abc\n" finds abc. Tombstoned content
  // ("ghi") is not a duplicate.
  EXPECT_EQ(compact("quorvalent_check_duplicate", R"({"content":"  abc\n"})"),
            R"({"duplicate":true,"matched_by":"content","record":)" + abc_record() + "}");
  EXPECT_EQ(compact("quorvalent_check_duplicate", R"({"content":"ghi"})"),
            R"({"duplicate":false,"matched_by":null,"record":null})");

  json::Value filed = result("quorvalent_memories_filed_away");
  // filed_count counts only add events (3), not the update or the tombstone. "records" holds the 2
  // live drawers and "tombstones" the 1 deleted one.
  EXPECT_EQ(*filed.find("filed_count"), json::Value(3));
  EXPECT_EQ(*filed.find("records"), json::Value(2));
  EXPECT_EQ(*filed.find("tombstones"), json::Value(1));
  const json::Array& filed_events = *filed.find("recent")->as_array();
  ASSERT_EQ(filed_events.size(), 3u);
  // Recent filed events are newest first (seq 3, 2, 1). Each has exactly four keys, with no hash
  // fields.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*filed_events[i].find("seq"), json::Value(3 - i));
    EXPECT_EQ(*filed_events[i].find("action"), json::Value("add"));
    EXPECT_EQ(filed_events[i].as_object()->size(), 4u);  // no hashes
  }
  EXPECT_EQ(result("quorvalent_wal_verify"), json::parse(R"({"events":5,"first_error":null,"valid":true})").value());

  // A negative limit acts as no limit here too, and 0 returns an empty list.
  json::Value listed = result("quorvalent_list_tombstones", R"({"limit":-3})");
  EXPECT_EQ(*listed.find("count"), json::Value(1));
  EXPECT_EQ(*(*listed.find("tombstones")->as_array())[0].find("id"), json::Value(kGhiId));
  EXPECT_EQ(compact("quorvalent_list_tombstones", R"({"limit":0})"), R"({"count":0,"tombstones":[]})");

  // Restore counts as filed and comes first; purge does not change the count.
  json::Value restored = result("quorvalent_restore_drawer", R"({"id":"mem_b2c5e1ae71a8f369"})");
  EXPECT_EQ(*restored.find("record")->find("id"), json::Value(kGhiId));
  json::Value after_restore = result("quorvalent_memories_filed_away", R"({"limit":1})");
  // After the restore: filed_count goes from 3 to 4, the drawer is live again and no tombstone
  // remains.
  EXPECT_EQ(compact("quorvalent_memories_filed_away", R"({"limit":0})"),
            R"({"filed_count":4,"recent":[],"records":3,"tombstones":0})");
  // The restore is log event 6, after the five events above.
  const json::Value& first = (*after_restore.find("recent")->as_array())[0];
  EXPECT_EQ(*first.find("action"), json::Value("restore"));
  EXPECT_EQ(*first.find("seq"), json::Value(6));
  // The delete is event 7 and the purge is event 8. Purging removes the tombstone but does not
  // lower filed_count or bring back the record.
  result("quorvalent_delete_drawer", R"({"id":"mem_b2c5e1ae71a8f369"})");
  json::Value purged = result("quorvalent_purge_tombstone", R"({"id":"mem_b2c5e1ae71a8f369"})");
  EXPECT_EQ(*purged.find("purged"), json::Value(true));
  EXPECT_EQ(*purged.find("tombstone")->find("id"), json::Value(kGhiId));
  EXPECT_EQ(compact("quorvalent_memories_filed_away", R"({"limit":0})"),
            R"({"filed_count":4,"recent":[],"records":2,"tombstones":0})");
  EXPECT_EQ(*result("quorvalent_wal_recent", R"({"limit":1})").find("events")->as_array()->at(0).find("action"),
            json::Value("purge"));
}

// Room is not part of the duplicate check, so the same content in room "r2" is a live twin. The
// restore fails on that twin and leaves the tombstone in place.
TEST_F(DrawerTools, RestoreIntoALiveDuplicateKeepsTheTombstone) {
  ASSERT_EQ(add("abc"), kAbcId);
  result("quorvalent_delete_drawer", R"({"id":"mem_73e71122e90a3f12"})");
  // The same content in another room is a live duplicate of the tombstoned drawer.
  std::string twin = add("abc", R"(,"room":"r2")");
  EXPECT_EQ(call("quorvalent_restore_drawer", R"({"id":"mem_73e71122e90a3f12"})"),
            error_line(R"(Store(DuplicateContent { existing_id: ")" + twin + R"(" }))"));
  EXPECT_EQ(*result("quorvalent_list_tombstones").find("count"), json::Value(1));
}

// Both drawers share source_hash "h1", and the match reported is the lower of the two ids.
TEST_F(DrawerTools, CheckDuplicatePrefersTheFirstDrawerInIdOrder) {
  std::string a = add("same text", R"(,"source_hash":"h1")");
  std::string b = add("other text", R"(,"source_hash":"h1","wing":"w2")");
  json::Value by_hash = result("quorvalent_check_duplicate", R"({"source_hash":"h1"})");
  EXPECT_EQ(*by_hash.find("matched_by"), json::Value("source_hash"));
  EXPECT_EQ(*by_hash.find("record")->find("id"), json::Value(std::min(a, b)));
  // Blank content never matches by content, but the hash still does.
  json::Value blank = result("quorvalent_check_duplicate", R"({"content":"   ","source_hash":"h1"})");
  EXPECT_EQ(*blank.find("matched_by"), json::Value("source_hash"));
  // Scope narrows the candidates; the hash is compared exactly.
  json::Value scoped = result("quorvalent_check_duplicate", R"({"source_hash":"h1","wing":"w2"})");
  EXPECT_EQ(*scoped.find("record")->find("id"), json::Value(b));
  // The hash is compared by exact case, so "H1" matches nothing.
  EXPECT_EQ(*result("quorvalent_check_duplicate", R"({"source_hash":"H1"})").find("duplicate"), json::Value(false));
}

// The caller sets the feedback time (0 here). That time appears in the feedback, in the lifecycle
// and in the telemetry event.
TEST_F(DrawerTools, FeedbackUpdatesTheLifecycleAndLogsTelemetry) {
  ASSERT_EQ(add("abc"), kAbcId);
  json::Value answer =
      result("quorvalent_memory_feedback", R"({"drawer_id":"mem_73e71122e90a3f12","event":"helped","at_unix_ms":0})");
  const json::Value& feedback = *answer.find("feedback");
  EXPECT_EQ(*feedback.find("at_unix_ms"), json::Value(0));
  EXPECT_EQ(*feedback.find("event"), json::Value("helped"));
  EXPECT_EQ(*feedback.find("lifecycle")->find("helped_count"), json::Value(1));
  EXPECT_EQ(*feedback.find("lifecycle")->find("last_feedback_unix_ms"), json::Value(0));
  EXPECT_EQ(*answer.find("record")->find("lifecycle"), *feedback.find("lifecycle"));
  const std::string telemetry_id = *feedback.find("telemetry_event_id")->as_string();
  // Telemetry ids start with "tel_" and are 20 characters long.
  EXPECT_EQ(telemetry_id.rfind("tel_", 0), 0u);
  EXPECT_EQ(telemetry_id.size(), 20u);

  auto log = json::parse(read_text(store_dir() / "telemetry.json"));
  ASSERT_TRUE(log.ok());
  const json::Value& event = (*log->find("events")->as_array())[0];
  EXPECT_EQ(*event.find("id"), json::Value(telemetry_id));
  EXPECT_EQ(*event.find("kind"), json::Value("feedback"));
  EXPECT_EQ(*event.find("at_unix_ms"), json::Value(0));
  EXPECT_EQ(*event.find("target_record_id"), json::Value(kAbcId));
  EXPECT_EQ(*event.find("feedback_event"), json::Value("helped"));
  // The record hash must equal telemetry_hash of the content, computed here with the same function
  // the tests link against.
  EXPECT_EQ(*event.find("record_hash"), json::Value(telemetry_hash("abc")));
  EXPECT_EQ(*event.find("wing"), json::Value("w"));
  EXPECT_EQ(*event.find("tenant_id"), json::Value(nullptr));
  EXPECT_EQ(*event.find("query_hash"), json::Value(nullptr));
  // Feedback events carry no query, so query_hash is null and result_count is 0.
  EXPECT_EQ(*event.find("result_count"), json::Value(0));

  // A second event: another id, and the lifecycle holds both.
  json::Value second =
      result("quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","drawer_id":"x","event":"harmful"})");
  EXPECT_NE(*second.find("feedback")->find("telemetry_event_id"), json::Value(telemetry_id));
  EXPECT_EQ(*second.find("feedback")->find("lifecycle")->find("feedback_count"), json::Value(2));
  // Feedback is also written to the log.
  EXPECT_EQ(*result("quorvalent_wal_recent", R"({"limit":1})").find("events")->as_array()->at(0).find("action"),
            json::Value("feedback"));
}

// The telemetry log is read before anything is changed, so a broken log leaves the drawer, the log
// and the file untouched.
TEST_F(DrawerTools, UnreadableTelemetryLogFailsFeedbackWithNothingChanged) {
  ASSERT_EQ(add("abc"), kAbcId);
  // Creates telemetry.json as an empty file, which is not valid JSON.
  std::ofstream(store_dir() / "telemetry.json", std::ios::binary) << "";
  EXPECT_EQ(call("quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":"helped"})"),
            error_line("telemetry.json: EOF while parsing a value at line 1 column 0"));
  // The drawer is untouched and no feedback was logged, so a retry counts once.
  EXPECT_EQ(compact("quorvalent_get_drawer", R"({"id":"mem_73e71122e90a3f12"})"), R"({"record":)" + abc_record() + "}");
  // Only the add is logged.
  EXPECT_EQ(*result("quorvalent_wal_verify").find("events"), json::Value(1));
  EXPECT_EQ(read_text(store_dir() / "telemetry.json"), "");
}

// The store refuses feedback on a tombstoned drawer before any telemetry is written, so
// telemetry.json is never created.
TEST_F(DrawerTools, FeedbackOnADeletedDrawerLogsNothing) {
  ASSERT_EQ(add("abc"), kAbcId);
  result("quorvalent_delete_drawer", R"({"id":"mem_73e71122e90a3f12"})");
  EXPECT_EQ(call("quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":"used"})"),
            error_line(R"(Store(NotFound { id: "mem_73e71122e90a3f12" }))"));
  EXPECT_FALSE(fs::exists(store_dir() / "telemetry.json"));
}

// State written before the restart (the two adds and the feedback) must read back the same, and
// new writes must continue from it.
TEST_F(DrawerTools, DrawersLogAndTelemetrySurviveARestart) {
  ASSERT_EQ(add("abc"), kAbcId);
  ASSERT_EQ(add("ghi"), kGhiId);
  json::Value first = result("quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":"helped"})");
  json::Value wal_before = result("quorvalent_wal_recent");
  restart();

  json::Value got = result("quorvalent_get_drawer", R"({"id":"mem_73e71122e90a3f12"})");
  EXPECT_EQ(*got.find("record")->find("lifecycle")->find("feedback_count"), json::Value(1));
  EXPECT_EQ(*result("quorvalent_list_drawers").find("count"), json::Value(2));
  EXPECT_EQ(result("quorvalent_wal_recent"), wal_before);
  // Three log events: two adds and the feedback.
  EXPECT_EQ(result("quorvalent_wal_verify"), json::parse(R"({"events":3,"first_error":null,"valid":true})").value());
  // The log chain and the telemetry log continue where they stopped.
  result("quorvalent_delete_drawer", R"({"id":"mem_b2c5e1ae71a8f369"})");
  json::Value second = result("quorvalent_memory_feedback", R"({"id":"mem_73e71122e90a3f12","event":"helped"})");
  EXPECT_EQ(*second.find("feedback")->find("lifecycle")->find("helped_count"), json::Value(2));
  EXPECT_NE(*second.find("feedback")->find("telemetry_event_id"), *first.find("feedback")->find("telemetry_event_id"));
  // The delete and second feedback make five log events, and verification still passes across the
  // restart.
  EXPECT_EQ(result("quorvalent_wal_verify"), json::parse(R"({"events":5,"first_error":null,"valid":true})").value());
  auto log = json::parse(read_text(store_dir() / "telemetry.json"));
  ASSERT_TRUE(log.ok());
  // Telemetry events from before and after the restart sit in the same file.
  EXPECT_EQ(log->find("events")->as_array()->size(), 2u);
}

// Wing and room names are compared by exact case and listed in byte order. Deleted drawers are not
// counted.
TEST_F(DrawerTools, TaxonomyCountsLiveDrawersByWingAndRoom) {
  EXPECT_EQ(compact("quorvalent_list_wings"), R"({"count":0,"wings":[]})");
  EXPECT_EQ(compact("quorvalent_list_rooms"), R"({"count":0,"rooms":[],"wing":null})");
  EXPECT_EQ(compact("quorvalent_get_taxonomy"), R"({"levels":["wing","room","drawer"],"wings":[]})");

  add("one", R"(,"wing":"work","room":"a")");
  add("two", R"(,"wing":"work","room":"a")");
  add("three", R"(,"wing":"work","room":"b")");
  add("four", R"(,"wing":"home","room":"a")");
  std::string gone = add("five", R"(,"wing":"Work","room":"a")");
  result("quorvalent_delete_drawer", R"({"id":")" + gone + R"("})");

  EXPECT_EQ(compact("quorvalent_list_wings"),
            R"({"count":2,"wings":[{"name":"home","records":1},{"name":"work","records":3}]})");
  EXPECT_EQ(compact("quorvalent_list_rooms"),
            R"({"count":2,"rooms":[{"name":"a","records":3},{"name":"b","records":1}],"wing":null})");
  EXPECT_EQ(compact("quorvalent_list_rooms", R"({"wing":"work"})"),
            R"({"count":2,"rooms":[{"name":"a","records":2},{"name":"b","records":1}],"wing":"work"})");
  // A non-string wing is ignored, giving the same answer as no wing.
  EXPECT_EQ(compact("quorvalent_list_rooms", R"({"wing":5})"), compact("quorvalent_list_rooms"));
  // "Work" only held the deleted drawer, so it has no rooms.
  EXPECT_EQ(compact("quorvalent_list_rooms", R"({"wing":"Work"})"), R"({"count":0,"rooms":[],"wing":"Work"})");
  EXPECT_EQ(compact("quorvalent_get_taxonomy"),
            R"({"levels":["wing","room","drawer"],"wings":[{"name":"home","rooms":[{"name":"a","records":1}]},)"
            R"({"name":"work","rooms":[{"name":"a","records":2},{"name":"b","records":1}]}]})");

  result("quorvalent_restore_drawer", R"({"id":")" + gone + R"("})");
  // After the restore, "Work" counts again and sorts first, since capital letters come before
  // lowercase in byte order.
  EXPECT_EQ(compact("quorvalent_list_wings"),
            R"({"count":3,"wings":[{"name":"Work","records":1},{"name":"home","records":1},{"name":"work","records":3}]})");
}

TEST_F(DrawerTools, AaakSpecIsConstant) {
  const std::string expected =
      R"({"audit":{"tombstones":true,"wal":true},"levels":[{"description":"Top-level memory domain.","name":"wing"},)"
      R"({"description":"Topic grouping inside a wing.","name":"room"},)"
      R"({"description":"Durable memory record.","name":"drawer"}],"name":"quorvalent-cleanroom-aaak",)"
      R"("scope_fields":["tenant_id","user_id","agent_id","wing","room"],"version":"0.1.0"})";
  // Unknown arguments are ignored, and the answer is fixed text.
  EXPECT_EQ(call("quorvalent_get_aaak_spec", R"({"anything":1})"), result_line(expected));
}

// On a store with no writes, the log verifies as valid with zero events and every list is empty.
TEST_F(DrawerTools, LogToolsOnAFreshStore) {
  EXPECT_EQ(compact("quorvalent_wal_verify"), R"({"events":0,"first_error":null,"valid":true})");
  EXPECT_EQ(compact("quorvalent_wal_recent"), R"({"count":0,"events":[]})");
  EXPECT_EQ(compact("quorvalent_memories_filed_away"), R"({"filed_count":0,"recent":[],"records":0,"tombstones":0})");
}

TEST_F(DrawerTools, LogToolsReportABrokenLog) {
  ASSERT_EQ(add("abc"), kAbcId);
  ASSERT_EQ(add("ghi"), kGhiId);
  const fs::path wal = store_dir() / "audit.wal.jsonl";
  std::string text = read_text(wal);
  // Another record id in the first line breaks that line's own hash.
  size_t at = text.find(kAbcId);
  ASSERT_NE(at, std::string::npos);
  // The replacement id has the same length, so the line stays well-formed JSON but no longer
  // matches its stored hash.
  text.replace(at, std::string(kAbcId).size(), "mem_0000000000000000");
  std::ofstream(wal, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(compact("quorvalent_wal_verify"),
            R"({"events":2,"first_error":"event hash mismatch at event 1","valid":false})");
  EXPECT_EQ(*result("quorvalent_wal_recent").find("count"), json::Value(2));

  // A line that is not JSON makes the log unreadable, not just invalid.
  std::ofstream(wal, std::ios::binary | std::ios::app) << "not an event\n";
  json::Value verify = result("quorvalent_wal_verify");
  EXPECT_EQ(*verify.find("valid"), json::Value(false));
  ASSERT_NE(verify.find("error"), nullptr);
  const std::string error = *verify.find("error")->as_string();
  // A decode failure is reported under "error" instead of "first_error", with no event count.
  // wal_recent and memories_filed_away fail with the same text.
  EXPECT_EQ(error.rfind("Wal(\"Decode(", 0), 0u) << error;
  EXPECT_EQ(verify.find("events"), nullptr);
  EXPECT_EQ(call("quorvalent_wal_recent"), error_line(error));
  EXPECT_EQ(call("quorvalent_memories_filed_away"), error_line(error));
}

}  // namespace
}  // namespace qv
