// End-to-end tests of the knowledge-graph and tunnel tools: the real
// quorvalent-mcp on a fresh temporary home, answers compared whole where they
// are fixed, and the side documents read back from disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/graph_tools/knowledge_graph.h"
#include "mcp/graph_tools/tunnels.h"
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

// Creates the parent directories first, so a test can plant a file before the server has made its
// store. The temporary stream closes at the end of the statement, so the bytes are on disk before
// the next call.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Starts one server per test with QUORVALENT_HOME inside a fresh temporary directory. temp_ is
// declared before session_, so it exists when env() runs in the constructor, and it is destroyed
// only after the server session ends.
class GraphTools : public ::testing::Test {
 protected:
  GraphTools() : session_(std::make_unique<McpSession>(env())) {}

  // This is the only environment the server gets. Every path helper below derives from the same
  // home, so files read back are the ones the server wrote.
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  fs::path store_dir() const { return temp_.path() / "home" / "store"; }
  fs::path kg_file() const { return store_dir() / "knowledge_graph.json"; }
  fs::path tunnels_file() const { return store_dir() / "tunnels.json"; }

  std::string call(const std::string& tool, const std::string& arguments = "{}") {
    return session_->request(call_line(tool, arguments));
  }

  // The structured result of a call that must succeed.
  json::Value result(const std::string& tool, const std::string& arguments = "{}") {
    const std::string line = call(tool, arguments);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    // On a parse failure, returns a null Value after recording the failure, so the test continues
    // with an empty result.
    if (!parsed.ok()) return json::Value();
    // The payload sits under result.structuredContent. An error answer has no result, so the
    // failure message shows the whole line.
    const json::Value* answer = parsed->find("result");
    const json::Value* structured = answer ? answer->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << tool << " " << arguments << " answered " << line;
    return structured ? *structured : json::Value();
  }

  // The expected strings in these tests list keys alphabetically, matching this compact output.
  // The saved files instead keep declaration order.
  std::string compact(const std::string& tool, const std::string& arguments = "{}") {
    return json::to_compact(result(tool, arguments));
  }

  // The content is spliced into JSON unescaped, so it must not contain quotes or backslashes.
  std::string add_drawer(const std::string& content) {
    json::Value added = result("quorvalent_add_drawer", R"({"content":")" + content + R"(","wing":"w","room":"r"})");
    const json::Value* id = added.find("drawer_id");
    return id && id->is_string() ? *id->as_string() : std::string();
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
};

std::string text_of(const json::Value& value, const char* key) {
  const json::Value* member = value.find(key);
  return member && member->is_string() ? *member->as_string() : std::string("<none>");
}

// ---- Knowledge graph ----

TEST_F(GraphTools, KgAddRecordsAFactOnceAndLogsOneEvent) {
  const std::string args = R"({"subject":"Alice","predicate":"knows","object":"Bob","created_at_unix_ms":1000})";
  // The id is computed with the server's own function from the statement, the time and a final 0.
  // Only the kgf_ prefix is checked independently.
  const std::string id = stable_kg_fact_id("Alice", "knows", "Bob", 1000, 0);
  ASSERT_EQ(id.rfind("kgf_", 0), 0u);
  // Every optional member is present as null, and metadata_json defaults to "{}".
  const std::string fact =
      R"({"agent_id":null,"created_at_unix_ms":1000,"evidence_record_id":null,"id":")" + id +
      R"(","invalidated_at_unix_ms":null,"invalidated_reason":null,"metadata_json":"{}","object":"Bob",)"
      R"("predicate":"knows","room":null,"subject":"Alice","tenant_id":null,"user_id":null,"wing":null})";
  EXPECT_EQ(compact("quorvalent_kg_add", args), R"({"added":true,"fact":)" + fact + "}");
  // This snapshot proves that the duplicate add below leaves the file byte for byte unchanged.
  const std::string file = read_text(kg_file());
  // The same statement and time return added false along with the stored fact.
  EXPECT_EQ(compact("quorvalent_kg_add", args), R"({"added":false,"fact":)" + fact + "}");
  EXPECT_EQ(read_text(kg_file()), file) << "a duplicate writes nothing";

  const std::string event_id = stable_kg_event_id("add", id, 1000, 0);
  EXPECT_EQ(compact("quorvalent_kg_timeline"),
            R"({"count":1,"events":[{"action":"add","actor":null,"at_unix_ms":1000,"fact":)" + fact +
                R"(,"fact_id":")" + id + R"(","id":")" + event_id + R"(","reason":null}]})");
  // Matching ignores case across subject, predicate and object. A query word that is longer than
  // the stored word ("bobby" against "Bob") finds nothing.
  EXPECT_EQ(compact("quorvalent_kg_query", R"({"query":"KNOWS BOB"})"), R"({"count":1,"facts":[)" + fact + "]}");
  EXPECT_EQ(compact("quorvalent_kg_query", R"({"query":"knows bobby"})"), R"({"count":0,"facts":[]})");
}

TEST_F(GraphTools, KgInvalidateOnceThenCount) {
  // An unknown id fails without creating the document.
  EXPECT_EQ(call("quorvalent_kg_invalidate", R"({"id":"kgf_x"})"),
            error_line("knowledge graph fact not found: kgf_x"));
  EXPECT_FALSE(fs::exists(kg_file()));
  json::Value added =
      result("quorvalent_kg_add", R"({"subject":"Alice","predicate":"knows","object":"Bob","created_at_unix_ms":1000})");
  const std::string id = text_of(*added.find("fact"), "id");

  // The first invalidation records time 2000, reason "moved" and actor "me".
  json::Value first = result("quorvalent_kg_invalidate",
                             R"({"id":")" + id + R"(","at_unix_ms":2000,"reason":"moved","actor":"me"})");
  EXPECT_EQ(first.find("invalidated")->as_bool(), true);
  EXPECT_EQ(json::to_compact(*first.find("fact")->find("invalidated_at_unix_ms")), "2000");
  EXPECT_EQ(text_of(*first.find("fact"), "invalidated_reason"), "moved");
  // Invalidating again returns false and leaves the first time and reason in place.
  json::Value second = result("quorvalent_kg_invalidate", R"({"id":")" + id + R"(","at_unix_ms":3000,"reason":"again"})");
  EXPECT_EQ(second.find("invalidated")->as_bool(), false);
  EXPECT_EQ(*second.find("fact"), *first.find("fact")) << "the first time and reason stay";

  // The two events are the add and the invalidation. The single fact counts as invalidated, not
  // active.
  EXPECT_EQ(compact("quorvalent_kg_stats"),
            R"({"events_total":2,"facts_active":0,"facts_invalidated":1,"facts_total":1,)"
            R"("unique_predicates":1,"unique_subjects":1})");
  // By default, queries hide invalidated facts, and include_invalidated brings them back.
  EXPECT_EQ(compact("quorvalent_kg_query", R"({"subject":"Alice","predicate":"knows","object":"Bob"})"),
            R"({"count":0,"facts":[]})");
  EXPECT_EQ(result("quorvalent_kg_query", R"({"include_invalidated":true})").find("count")->as_u64(), 1u);
  // The add happened at 1000 and the invalidation at 2000. A count of 1 from since 2000 shows that
  // the bound includes events at exactly that time.
  json::Value timeline = result("quorvalent_kg_timeline", R"({"since_unix_ms":2000})");
  ASSERT_EQ(timeline.find("count")->as_u64(), 1u);
  const json::Value& entry = (*timeline.find("events")->as_array())[0];
  EXPECT_EQ(text_of(entry, "action"), "invalidate");
  EXPECT_EQ(text_of(entry, "actor"), "me");
  EXPECT_EQ(text_of(entry, "reason"), "moved");
  // Adding the statement again after its invalidation makes a new fact.
  EXPECT_EQ(result("quorvalent_kg_add", R"({"subject":"Alice","predicate":"knows","object":"Bob","created_at_unix_ms":1000})")
                .find("added")->as_bool(),
            true);
}

TEST_F(GraphTools, KgAddTakesTimeActorReasonFromTheTopAndScopeFromTheFact) {
  // Top level and nested fact disagree on purpose. source, relation and target stand in for
  // subject, predicate and object.
  json::Value added = result(
      "quorvalent_kg_add",
      R"({"tenant_id":"top","user_id":"u","created_at_unix_ms":5,"actor":"top-actor","reason":-1,)"
      R"("fact":{"source":"s","relation":"r","target":"o","tenant_id":"inner","created_at_unix_ms":9,)"
      R"("actor":"inner-actor","reason":"inner-reason","evidence_record_id":"mem_1","metadata":{"b":1,"a":2}}})");
  const json::Value& fact = *added.find("fact");
  // The nested tenant wins, user_id comes only from the top, the top time 5 beats the nested 9,
  // and the metadata object is stored with its keys sorted.
  EXPECT_EQ(text_of(fact, "tenant_id"), "inner");
  EXPECT_EQ(text_of(fact, "user_id"), "u");
  EXPECT_EQ(json::to_compact(*fact.find("created_at_unix_ms")), "5");
  EXPECT_EQ(text_of(fact, "evidence_record_id"), "mem_1");
  EXPECT_EQ(text_of(fact, "metadata_json"), R"({"a":2,"b":1})");
  json::Value timeline = result("quorvalent_kg_timeline", R"({"tenant_id":"inner"})");
  const json::Value& entry = (*timeline.find("events")->as_array())[0];
  EXPECT_EQ(text_of(entry, "actor"), "top-actor");
  // The top-level reason -1 is not text, so the nested reason is used, while the actor comes from
  // the top.
  EXPECT_EQ(text_of(entry, "reason"), "inner-reason") << "a reason that is not a text counts as absent";
  // The event is filed under the fact's tenant, not the top-level one.
  EXPECT_EQ(result("quorvalent_kg_timeline", R"({"tenant_id":"top"})").find("count")->as_u64(), 0u);

  // The fact input's time is used when the top level gives none; -5 and 1.5 count as absent.
  json::Value inner_time = result("quorvalent_kg_add", R"({"created_at_unix_ms":-5,"fact":{"subject":"a","predicate":"b",)"
                                                       R"("object":"c","created_at_unix_ms":9,"metadata_json":" [1] "}})");
  EXPECT_EQ(json::to_compact(*inner_time.find("fact")->find("created_at_unix_ms")), "9");
  EXPECT_EQ(text_of(*inner_time.find("fact"), "metadata_json"), " [1] ");

  // Wing and room do not make a statement new; another agent does.
  EXPECT_EQ(result("quorvalent_kg_add", R"({"subject":"a","predicate":"b","object":"c","wing":"w2"})")
                .find("added")->as_bool(),
            false);
  EXPECT_EQ(result("quorvalent_kg_add", R"({"subject":"a","predicate":"b","object":"c","agent_id":"x"})")
                .find("added")->as_bool(),
            true);
}

TEST_F(GraphTools, KgArgumentErrorsComeBeforeTheDocumentIsRead) {
  // Invalid JSON is planted in the file. If any of these calls loaded the document first, it would
  // report the load error instead of its own message.
  write_text(kg_file(), "not json");
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"quorvalent_kg_add", R"({"predicate":"p","object":"o"})", "quorvalent_kg_add requires subject"},
      {"quorvalent_kg_add", R"({"fact":"Alice knows Bob","subject":"s","predicate":"p","object":"o"})",
       "quorvalent_kg_add requires subject"},
      {"quorvalent_kg_add", R"({"subject":"s","object":"o"})", "quorvalent_kg_add requires predicate (or relation)"},
      {"quorvalent_kg_add", R"({"subject":"s","relation":"p","target":5})",
       "quorvalent_kg_add requires object (or target)"},
      {"quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o","metadata_json":"{"})",
       "metadata_json must be valid JSON: EOF while parsing an object at line 1 column 1"},
      {"quorvalent_kg_invalidate", R"({"id":5})", "missing string field: id"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.tool, c.arguments), error_line(c.message)) << c.arguments;
  // No failed call touched the planted file.
  EXPECT_EQ(read_text(kg_file()), "not json");
}

TEST_F(GraphTools, KgQueryFoldsOnlyAsciiLetters) {
  // The two escaped subjects differ only in the case of a non-ASCII first letter.
  for (const char* subject : {R"(alice)", R"(\u00c9mile)", R"(\u00e9mile)"}) {
    result("quorvalent_kg_add", std::string(R"({"subject":")") + subject + R"(","predicate":"p","object":"o"})");
  }
  struct Case {
    const char* query;
    uint64_t count;
  };
  const Case cases[] = {
      {"ALICE", 1}, {"E P O", 3}, {"\\u00c9MILE", 1}, {"\\u00e9MILE", 1}, {"", 3}, {"alice  p", 0}, {"e p o ", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result("quorvalent_kg_query", std::string(R"({"query":")") + c.query + "\"}").find("count")->as_u64(),
              c.count)
        << c.query;
  }
  // A limit of 0 returns empty lists rather than meaning no limit.
  EXPECT_EQ(compact("quorvalent_kg_query", R"({"limit":0})"), R"({"count":0,"facts":[]})");
  EXPECT_EQ(compact("quorvalent_kg_timeline", R"({"limit":0})"), R"({"count":0,"events":[]})");
}

TEST_F(GraphTools, KgStatsOfAMissingDocumentAreZerosAndCreateNothing) {
  EXPECT_EQ(compact("quorvalent_kg_stats"),
            R"({"events_total":0,"facts_active":0,"facts_invalidated":0,"facts_total":0,)"
            R"("unique_predicates":0,"unique_subjects":0})");
  // Reading stats of a missing document does not create it.
  EXPECT_FALSE(fs::exists(kg_file()));
}

TEST_F(GraphTools, AKgDocumentThatDoesNotLoadFailsEveryToolAndStaysAsItIs) {
  const std::string broken =
      R"({"version":3,"facts":[{"id":"f","predicate":"p","object":"o","metadata_json":"{}","created_at_unix_ms":1}]})";
  write_text(kg_file(), broken);
  // The column depends on the exact text of broken, so editing that string changes this expected
  // message.
  const std::string fault = "missing field `subject` at line 1 column 105";
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o"})"},
           {"quorvalent_kg_query", "{}"},
           {"quorvalent_kg_invalidate", R"({"id":"f"})"},
           {"quorvalent_kg_timeline", "{}"},
           {"quorvalent_kg_stats", "{}"}}) {
    // Read-only tools fail as well, and the add does not overwrite the unreadable file.
    EXPECT_EQ(call(tool, args), error_line(fault)) << tool;
  }
  EXPECT_EQ(read_text(kg_file()), broken);
}

// Only a document that does not exist reads as empty: a look-up that fails
// for another reason fails the call.
TEST_F(GraphTools, ADocumentThatCannotBeLookedAtIsAnErrorNotEmpty) {
  // A regular file where the store directory should be makes the lookup fail with the OS error,
  // for both the knowledge-graph and tunnel documents.
  write_text(store_dir(), "a file where the store directory should be");
  const std::string fault = error_line("Not a directory (os error 20)");
  EXPECT_EQ(call("quorvalent_kg_query"), fault);
  EXPECT_EQ(call("quorvalent_kg_stats"), fault);
  EXPECT_EQ(call("quorvalent_kg_timeline"), fault);
  EXPECT_EQ(call("quorvalent_list_tunnels"), fault);
  EXPECT_EQ(call("quorvalent_find_tunnels", R"({"node_id":"n"})"), fault);
}

TEST_F(GraphTools, KgSaveKeepsTheVersionAndWritesAPrivateFileWithoutTemporaries) {
  // The version 7 survives the save. The unknown member is dropped.
  write_text(kg_file(), R"({"version":7,"unknown":true})");
  result("quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o","created_at_unix_ms":1})");
  const std::string text = read_text(kg_file());
  // The file is pretty-printed with two-space indents, version first, and has no trailing newline.
  EXPECT_EQ(text.rfind("{\n  \"version\": 7,\n  \"facts\": [\n", 0), 0u) << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(kg_file().c_str(), &info), 0);
  // The saved file has owner read and write only, with no bits for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(store_dir() / "knowledge_graph.json.tmp"));
}

TEST_F(GraphTools, KgTimesBeyondSixtyFourBitsShowAsNull) {
  // One past the largest 64-bit unsigned value.
  const std::string big = "18446744073709551616";
  write_text(kg_file(), R"({"facts":[{"id":"kgf_big","subject":"s","predicate":"p","object":"o","metadata_json":"{}",)"
                        R"("created_at_unix_ms":)" + big + R"(}],"events":[{"id":"kge_big","fact_id":"kgf_big",)"
                        R"("action":"add","at_unix_ms":)" + big + "}]}");
  // The count still sees the fact, but a time that does not fit makes the whole list serialize as
  // null.
  EXPECT_EQ(compact("quorvalent_kg_query"), R"({"count":1,"facts":null})");
  EXPECT_EQ(compact("quorvalent_kg_timeline"), R"({"count":1,"events":null})");
  // The same s-p-o statement matches the stored fact, so nothing is added, and its answer is null.
  EXPECT_EQ(compact("quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o"})"),
            R"({"added":false,"fact":null})");
  EXPECT_EQ(compact("quorvalent_kg_invalidate", R"({"id":"kgf_big","at_unix_ms":1})"),
            R"({"fact":null,"invalidated":true})");
  // The oversized time is written back unchanged when the invalidation saves.
  EXPECT_NE(read_text(kg_file()).find(big), std::string::npos) << "the time survives the save";
}

// ---- Tunnels ----

class TunnelTools : public GraphTools {
 protected:
  // Each test starts with three drawers. The ASSERT stops the test if any add returned no id.
  void SetUp() override {
    a_ = add_drawer("abc");
    b_ = add_drawer("def");
    c_ = add_drawer("ghi");
    ASSERT_FALSE(a_.empty() || b_.empty() || c_.empty());
  }

  // extra is spliced in right after to_id, so it must begin with a comma.
  json::Value create(const std::string& from, const std::string& to, const std::string& extra = "") {
    return result("quorvalent_create_tunnel", R"({"from_id":")" + from + R"(","to_id":")" + to + "\"" + extra + "}");
  }

  std::string a_, b_, c_;
};

std::vector<std::string> strings(const json::Value& value, const char* key) {
  std::vector<std::string> out;
  const json::Value* list = value.find(key);
  if (list == nullptr || !list->is_array()) return {"<none>"};
  for (const json::Value& item : *list->as_array()) out.push_back(item.is_string() ? *item.as_string() : "<?>");
  return out;
}

TEST_F(TunnelTools, CreateStoresATripleOnceAndWritesTheFileInDeclarationOrder) {
  EXPECT_FALSE(fs::exists(tunnels_file()));
  json::Value first = create(a_, b_, R"(,"created_at_unix_ms":77)");
  EXPECT_EQ(first.find("created")->as_bool(), true);
  const std::string id = text_of(*first.find("tunnel"), "id");
  // The id derives from the endpoints and the default relation "related_to", not from the time.
  EXPECT_EQ(id, stable_tunnel_id(a_, b_, "related_to"));
  EXPECT_EQ(json::to_compact(*first.find("tunnel")),
            R"({"created_at_unix_ms":77,"from_id":")" + a_ + R"(","id":")" + id +
                R"(","relation":"related_to","to_id":")" + b_ + R"("})");
  const std::string file = read_text(tunnels_file());
  // The file keeps field declaration order and version 1, with no trailing newline, unlike the
  // alphabetical answers.
  EXPECT_EQ(file, "{\n  \"version\": 1,\n  \"tunnels\": [\n    {\n      \"id\": \"" + id +
                      "\",\n      \"from_id\": \"" + a_ + "\",\n      \"to_id\": \"" + b_ +
                      "\",\n      \"relation\": \"related_to\",\n      \"created_at_unix_ms\": 77\n    }\n  ]\n}");

  // The same triple with another time returns the stored tunnel, keeps time 77 and writes nothing.
  json::Value again = create(a_, b_, R"(,"created_at_unix_ms":99)");
  EXPECT_EQ(again.find("created")->as_bool(), false);
  EXPECT_EQ(*again.find("tunnel"), *first.find("tunnel"));
  EXPECT_EQ(read_text(tunnels_file()), file);

  EXPECT_EQ(call("quorvalent_create_tunnel", R"({"from_id":")" + a_ + R"(","to_id":")" + a_ + "\"}"),
            error_line("quorvalent_create_tunnel requires distinct from_id and to_id"));
  EXPECT_EQ(call("quorvalent_create_tunnel", R"({"from_id":"nope","to_id":")" + a_ + "\"}"),
            error_line("record not found for from_id: nope"));
  EXPECT_EQ(call("quorvalent_create_tunnel", R"({"from_id":")" + a_ + R"(","to_id":"nope"})"),
            error_line("record not found for to_id: nope"));
  // from_id is checked before to_id, so a bad to_id is reported only when from_id is a string.
  EXPECT_EQ(call("quorvalent_create_tunnel", R"({"to_id":5})"), error_line("missing string field: from_id"));
  EXPECT_EQ(call("quorvalent_create_tunnel", R"({"from_id":"x","to_id":5})"), error_line("missing string field: to_id"));
  EXPECT_EQ(read_text(tunnels_file()), file);
  struct stat info {};
  ASSERT_EQ(::stat(tunnels_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TunnelTools, WalksAndStatisticsOverAChain) {
  create(a_, b_);
  create(b_, c_);
  // Default depth 1, outbound: from a, only b is reached over one tunnel.
  json::Value one = result("quorvalent_traverse", R"({"start_id":")" + a_ + "\"}");
  EXPECT_EQ(strings(one, "visited_ids"), (std::vector<std::string>{a_, b_}));
  EXPECT_EQ(json::to_compact(*one.find("depth")), "1");
  EXPECT_EQ(text_of(one, "direction"), "outbound");
  EXPECT_EQ(one.find("tunnel_count")->as_u64(), 1u);
  // Depth 2 reaches c through b, using both tunnels.
  json::Value two = result("quorvalent_traverse", R"({"start_id":")" + a_ + R"(","depth":2})");
  EXPECT_EQ(strings(two, "visited_ids"), (std::vector<std::string>{a_, b_, c_}));
  EXPECT_EQ(two.find("visited_count")->as_u64(), 3u);
  EXPECT_EQ(two.find("tunnels")->as_array()->size(), 2u);

  // Following both directions from b goes back to a and returns to b. It takes two of the three
  // requested steps.
  json::Value follow = result("quorvalent_follow_tunnels", R"({"start_id":")" + b_ + R"(","direction":"both"})");
  EXPECT_EQ(strings(follow, "path_ids"), (std::vector<std::string>{b_, a_, b_}));
  EXPECT_EQ(follow.find("steps_taken")->as_u64(), 2u);
  EXPECT_EQ(follow.find("steps_requested")->as_u64(), 3u);
  EXPECT_EQ(text_of(follow, "direction"), "both");

  // The direction name is case-sensitive.
  EXPECT_EQ(call("quorvalent_follow_tunnels", R"({"start_id":")" + b_ + R"(","direction":"Both"})"),
            error_line("unsupported graph direction: Both"));
  // The direction is checked before the start record is looked up, but after start_id is required
  // to be present.
  EXPECT_EQ(call("quorvalent_traverse", R"({"start_id":"nope","direction":"Both"})"),
            error_line("unsupported graph direction: Both"));
  EXPECT_EQ(call("quorvalent_traverse", R"({"direction":"Both"})"), error_line("missing string field: start_id"));
  EXPECT_EQ(call("quorvalent_traverse", R"({"start_id":"nope"})"), error_line("record not found for start_id: nope"));

  // The three chained drawers form one component and none is isolated.
  EXPECT_EQ(compact("quorvalent_graph_stats"),
            R"({"connected_components":1,"isolated_records":0,"linked_records":3,"records":3,"tunnels":2})");
}

// Two servers on one home: each change starts from what the other wrote.
TEST_F(TunnelTools, TwoServersOnOneHomeKeepEachOthersChanges) {
  // A second server on the same home. Each change reloads from disk, so both tunnels and both
  // facts survive.
  McpSession other(env());
  create(a_, b_);
  other.request(call_line("quorvalent_create_tunnel", R"({"from_id":")" + b_ + R"(","to_id":")" + c_ + "\"}"));
  other.request(call_line("quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o1"})"));
  result("quorvalent_kg_add", R"({"subject":"s","predicate":"p","object":"o2"})");
  EXPECT_EQ(result("quorvalent_list_tunnels").find("count")->as_u64(), 2u);
  EXPECT_EQ(result("quorvalent_kg_stats").find("facts_total")->as_u64(), 2u);
  EXPECT_EQ(other.finish().exit_code, 0);
}

TEST_F(TunnelTools, ListFindAndDelete) {
  const std::string ab = text_of(*create(a_, b_, R"(,"created_at_unix_ms":1)").find("tunnel"), "id");
  // An empty relation is stored as given. A non-text relation is not stored as empty, since only
  // one tunnel matches "" below.
  const std::string ac = text_of(*create(a_, c_, R"(,"relation":"","created_at_unix_ms":2)").find("tunnel"), "id");
  const std::string cb = text_of(*create(c_, b_, R"(,"relation":5,"created_at_unix_ms":3)").find("tunnel"), "id");

  EXPECT_EQ(result("quorvalent_list_tunnels").find("count")->as_u64(), 3u);
  // node_id matches either end, so b is found on ab and cb.
  EXPECT_EQ(result("quorvalent_list_tunnels", R"({"node_id":")" + b_ + "\"}").find("count")->as_u64(), 2u);
  EXPECT_EQ(result("quorvalent_list_tunnels", R"({"node_id":")" + b_ + R"(","from_id":")" + a_ + "\"}")
                .find("count")->as_u64(),
            1u);
  // Only ac has the empty relation. The non-text relation filter and the negative limit below are
  // ignored, so all three tunnels are listed.
  EXPECT_EQ(result("quorvalent_list_tunnels", R"({"relation":""})").find("count")->as_u64(), 1u);
  EXPECT_EQ(result("quorvalent_list_tunnels", R"({"relation":5,"limit":-1})").find("count")->as_u64(), 3u);
  EXPECT_EQ(compact("quorvalent_list_tunnels", R"({"limit":0})"), R"({"count":0,"tunnels":[]})");

  // node_id 7 is not text, so "id" names the node. The limit of 1 caps the inbound list and also
  // its count, though b has two inbound tunnels.
  json::Value found = result("quorvalent_find_tunnels", R"({"node_id":7,"id":")" + b_ + R"(","limit":1})");
  EXPECT_EQ(text_of(found, "node_id"), b_);
  EXPECT_EQ(found.find("inbound_count")->as_u64(), 1u);
  EXPECT_EQ(found.find("outbound_count")->as_u64(), 0u);
  // With limit 1, the inbound entry is the smaller of the two ids, so entries come in ascending id
  // order.
  EXPECT_EQ(text_of((*found.find("inbound")->as_array())[0], "id"), std::min(ab, cb));
  EXPECT_EQ(call("quorvalent_find_tunnels", "{}"), error_line("quorvalent_find_tunnels requires node_id"));

  // The answer returns the removed tunnel, including its empty relation.
  json::Value deleted = result("quorvalent_delete_tunnel", R"({"id":")" + ac + "\"}");
  EXPECT_EQ(deleted.find("deleted")->as_bool(), true);
  EXPECT_EQ(text_of(*deleted.find("tunnel"), "relation"), "");
  EXPECT_EQ(call("quorvalent_delete_tunnel", R"({"id":")" + ac + "\"}"), error_line("tunnel not found: " + ac));
  EXPECT_EQ(result("quorvalent_list_tunnels").find("count")->as_u64(), 2u);
  // Deleting a drawer leaves its tunnels.
  result("quorvalent_delete_drawer", R"({"id":")" + a_ + "\"}");
  // ab still starts at a after a is deleted; ac was already removed above.
  EXPECT_EQ(result("quorvalent_list_tunnels", R"({"from_id":")" + a_ + "\"}").find("count")->as_u64(), 1u);
}

TEST_F(GraphTools, MissingTunnelDocumentReadsEmptyAndIsNotCreated) {
  // In this fixture there are no drawers and no tunnel file, so every tunnel tool reads empty.
  EXPECT_EQ(compact("quorvalent_list_tunnels"), R"({"count":0,"tunnels":[]})");
  EXPECT_EQ(compact("quorvalent_find_tunnels", R"({"node_id":"n"})"),
            R"({"inbound":[],"inbound_count":0,"node_id":"n","outbound":[],"outbound_count":0})");
  EXPECT_EQ(call("quorvalent_delete_tunnel", R"({"id":"tun_x"})"), error_line("tunnel not found: tun_x"));
  EXPECT_EQ(compact("quorvalent_graph_stats"),
            R"({"connected_components":0,"isolated_records":0,"linked_records":0,"records":0,"tunnels":0})");
  // None of these calls created the tunnel document.
  EXPECT_FALSE(fs::exists(tunnels_file()));
}

TEST_F(TunnelTools, ATunnelDocumentThatDoesNotLoadFailsEveryToolAndStaysAsItIs) {
  const std::string broken = R"({"tunnels":[{"id":"t","from_id":"a","to_id":"b","created_at_unix_ms":1}]})";
  write_text(tunnels_file(), broken);
  // The column depends on the exact text of broken above.
  const std::string fault = "missing field `relation` at line 1 column 71";
  const std::string start = R"({"start_id":")" + a_ + "\"}";
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"quorvalent_create_tunnel", R"({"from_id":")" + a_ + R"(","to_id":")" + b_ + "\"}"},
           {"quorvalent_list_tunnels", "{}"},
           {"quorvalent_find_tunnels", R"({"node_id":"a"})"},
           {"quorvalent_delete_tunnel", R"({"id":"t"})"},
           {"quorvalent_traverse", start},
           {"quorvalent_follow_tunnels", start},
           {"quorvalent_graph_stats", "{}"}}) {
    // Every tunnel tool, walks included, fails with the load error before doing its own work.
    EXPECT_EQ(call(tool, args), error_line(fault)) << tool;
  }
  EXPECT_EQ(read_text(tunnels_file()), broken);
}

TEST_F(TunnelTools, TunnelTimesBeyondSixtyFourBitsShowAsNull) {
  const std::string big = "18446744073709551616";
  // A tunnel from a to b with a time one past the 64-bit range.
  write_text(tunnels_file(), R"({"version":7,"tunnels":[{"id":"tun_big","from_id":")" + a_ + R"(","to_id":")" + b_ +
                                 R"(","relation":"related_to","created_at_unix_ms":)" + big + "}]}");
  // As with the knowledge graph, the count survives and the list serializes as null.
  EXPECT_EQ(compact("quorvalent_list_tunnels"), R"({"count":1,"tunnels":null})");
  json::Value found = result("quorvalent_find_tunnels", R"({"node_id":")" + a_ + "\"}");
  EXPECT_TRUE(found.find("outbound")->is_null());
  EXPECT_EQ(found.find("outbound_count")->as_u64(), 1u);
  json::Value walk = result("quorvalent_traverse", R"({"start_id":")" + a_ + "\"}");
  EXPECT_TRUE(walk.find("tunnels")->is_null());
  EXPECT_EQ(walk.find("tunnel_count")->as_u64(), 1u);
  json::Value follow = result("quorvalent_follow_tunnels", R"({"start_id":")" + a_ + "\"}");
  EXPECT_TRUE(follow.find("tunnels")->is_null());
  EXPECT_EQ(follow.find("steps_taken")->as_u64(), 1u);
  // Creating the same triple again returns the stored tunnel, which shows as null.
  EXPECT_EQ(create(a_, b_).find("tunnel")->is_null(), true);
  EXPECT_EQ(compact("quorvalent_delete_tunnel", R"({"id":"tun_big"})"), R"({"deleted":true,"tunnel":null})");
  // After the delete, the file holds version 1 rather than the 7 it was read with, unlike the
  // knowledge-graph save.
  EXPECT_EQ(read_text(tunnels_file()), "{\n  \"version\": 1,\n  \"tunnels\": []\n}");
}

}  // namespace
}  // namespace qv
