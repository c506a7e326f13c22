// End-to-end tests of quorvalent_search and the learning policy tools: the
// real quorvalent-mcp on a temporary home.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/records/telemetry.h"
#include "mcp/context_tools/search.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// The id the server gives the drawer that add("abc") files in wing w, room r on a fresh home; the
// tests assert this equality before they rely on it.
constexpr const char* kAbcId = "mem_73e71122e90a3f12";

// The compact form of the learning policy status on a fresh home, compared byte for byte, so the
// keys must stay in the sorted order that to_compact prints.
const std::string kDefaultPolicyDocument =
    R"({"accepted_feedback_events":["retrieved","used","ignored","helped","harmful","corrected","contradicted","stale","archived"],)"
    R"("automatic_proposals":false,"enabled":true,"mode":"local_deterministic",)"
    R"("supported_modes":["local_deterministic","manual_review","paused","shadow","rank"],)"
    R"("writes_require_explicit_tool_call":true})";

// The learning_policy block a search returns in local_deterministic mode: enabled, but neither
// applied nor reranked, and with no shadow preview.
const std::string kPassivePolicy =
    R"({"applied":false,"enabled":true,"mode":"local_deterministic","reranked":false,"shadow_preview_ids":[]})";

using qv::testing::read_text;

// What one tools/call answered: the structured result, or the error.
struct Answer {
  // The structuredContent of the answer, left null whenever error_code is set.
  json::Value result;  // null for an error
  // The JSON-RPC error code. call also sets -1 when the answer line does not parse, so that answer
  // counts as not ok.
  int64_t error_code = 0;
  std::string error_message;

  // Success is judged only by the code. A parse failure sets -1, so it is never taken for success.
  bool ok() const { return error_code == 0; }
};

// Each test gets its own temporary directory and one running server whose home is inside it. The
// helpers build requests and read the store files straight from disk.
class SearchTool : public ::testing::Test {
 protected:
  // This runs after temp_ is built, because temp_ is declared before session_, and env() needs
  // temp_.path().
  SearchTool() : session_(std::make_unique<McpSession>(env())) {}

  // The server is told only where its home is; the store and every side file are found under it.
  Environment env() const { return {{"QUORVALENT_HOME", home().string()}}; }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path store() const { return home() / "store"; }
  fs::path telemetry_file() const { return store() / "telemetry.json"; }

  // Ends the running server, expecting exit code 0 and printing its stderr if not, then starts a
  // new one on the same home. Only what was written to the store carries over.
  void restart() {
    auto end = session_->finish();
    EXPECT_EQ(end.exit_code, 0) << end.stderr_text;
    session_ = std::make_unique<McpSession>(env());
  }

  // Arguments are pasted into the request unescaped, so a caller can send any JSON value,
  // including a bare string or a malformed shape. Each call takes the next id, starting at 1.
  Answer call(std::string_view tool, std::string_view arguments) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++next_id_) +
                             R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + std::string(arguments) + "}}";
    // One request line goes out and one answer line comes back; the exchange is synchronous, so
    // answers cannot interleave.
    const std::string answer_line = session_->request(line);
    auto parsed = json::parse(answer_line);
    EXPECT_TRUE(parsed.ok()) << answer_line;
    Answer answer;
    if (!parsed.ok()) {
      answer.error_code = -1;
      return answer;
    }
    // A JSON-RPC error ends the call here with its code and message, and result stays null.
    if (const json::Value* error = parsed->find("error")) {
      answer.error_code = *error->find("code")->as_i64();
      answer.error_message = *error->find("message")->as_string();
      return answer;
    }
    // On success only structuredContent is kept; any text content beside it is ignored.
    answer.result = *parsed->find("result")->find("structuredContent");
    return answer;
  }

  // The structured result of a call that must succeed.
  json::Value result(std::string_view tool, std::string_view arguments) {
    Answer answer = call(tool, arguments);
    EXPECT_TRUE(answer.ok()) << tool << " " << arguments << ": " << answer.error_message;
    return answer.result;
  }

  // Files a drawer in w/r; `extra` is more members, starting with a comma.
  std::string add(const std::string& content, const std::string& extra = "") {
    // Content and extra are spliced into the JSON text as they are, so content must hold no quote
    // or backslash. Every drawer goes to wing w, room r.
    json::Value added =
        result("quorvalent_add_drawer", R"({"content":")" + content + R"(","wing":"w","room":"r")" + extra + "}");
    const json::Value* id = added.find("drawer_id");
    // Yields an empty id when the answer has no string drawer_id. The workspace test asserts
    // against exactly this.
    return id && id->is_string() ? *id->as_string() : std::string();
  }

  json::Value search(std::string_view arguments) { return result("quorvalent_search", arguments); }

  // Ids come back in the order of the hits, which is the ranked order. A missing or non-array hits
  // gives an empty list rather than a failure.
  static std::vector<std::string> hit_ids(const json::Value& answer) {
    std::vector<std::string> ids;
    const json::Value* hits = answer.find("hits");
    if (hits == nullptr || !hits->is_array()) return ids;
    for (const json::Value& hit : *hits->as_array()) ids.push_back(*hit.find("id")->as_string());
    return ids;
  }

  // The events of telemetry.json as parsed values.
  json::Array telemetry_events() const {
    // The file is read from disk, not through the server. Text that does not parse, or has no
    // events member, yields an empty array.
    auto parsed = json::parse(read_text(telemetry_file()));
    if (!parsed.ok() || parsed->find("events") == nullptr) return {};
    return *parsed->find("events")->as_array();
  }

  // This must stay declared before session_: the constructor reads temp_ to build the server's
  // environment.
  TempDir temp_;
  std::unique_ptr<McpSession> session_;
  // The request id counter, shared by every call on every session, so ids keep rising across
  // restarts.
  int next_id_ = 0;
};

// One drawer, one hit. The hit must equal a seven-key object exactly, and the answer must have
// exactly three keys: hits, learning_policy and telemetry_event_id.
TEST_F(SearchTool, FindsTheOneDrawerWithItsSevenKeysAndLanes) {
  ASSERT_EQ(add("abc"), kAbcId);
  json::Value answer = search(R"({"query":"abc"})");
  const json::Array& hits = *answer.find("hits")->as_array();
  ASSERT_EQ(hits.size(), 1u) << json::to_compact(answer);
  const json::Value& hit = hits[0];
  ASSERT_TRUE(hit.find("score")->is_double());
  const double score = *hit.find("score")->as_f64();
  EXPECT_TRUE(std::isfinite(score));
  // The score is a 32-bit value widened.
  EXPECT_EQ(static_cast<double>(static_cast<float>(score)), score);
  json::Value expected_hit = json::Object{
      {"content", "abc"},
      {"id", kAbcId},
      {"metadata_json", "{}"},
      {"reasons", json::Array{"lane:bm25", "lane:lexical", "lane:vector"}},
      {"room", "r"},
      {"score", score},
      {"wing", "w"},
  };
  EXPECT_EQ(hit, expected_hit);
  EXPECT_EQ(json::to_compact(*answer.find("learning_policy")), kPassivePolicy);
  const std::string event_id = *answer.find("telemetry_event_id")->as_string();
  // A 20-character id is the "tel_" prefix plus 16 characters; rfind from position 0 returning 0
  // checks that prefix.
  EXPECT_EQ(event_id.size(), 20u);
  EXPECT_EQ(event_id.rfind("tel_", 0), 0u);
  EXPECT_EQ(answer.as_object()->size(), 3u);
}

// Validation runs in a fixed order: query first, then privacy_ceiling, then metadata_filter, and
// each failure is -32602. No refused call creates telemetry.json.
TEST_F(SearchTool, ArgumentErrorsComeInOrderAndLeaveNoEvent) {
  ASSERT_EQ(add("abc"), kAbcId);
  struct Case {
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "quorvalent_search requires query"},
      {R"({"query":null})", "quorvalent_search requires query"},
      {R"({"query":["abc"]})", "quorvalent_search requires query"},
      {R"({"privacy_ceiling":"nope","metadata_filter":1})", "quorvalent_search requires query"},
      {R"({"query":"abc","privacy_ceiling":"Internal"})", "unknown privacy class: Internal"},
      {R"({"query":"abc","privacy_ceiling":""})", "unknown privacy class: "},
      {R"({"query":"abc","privacy_ceiling":"nope","metadata_filter":1})", "unknown privacy class: nope"},
      {R"({"query":"abc","metadata_filter":null})", "metadata_filter must be an object"},
      {R"({"query":"abc","metadata_filter":[]})", "metadata_filter must be an object"},
      {R"({"query":"abc","metadata_filter":"{}"})", "metadata_filter must be an object"},
  };
  for (const Case& c : cases) {
    Answer answer = call("quorvalent_search", c.arguments);
    EXPECT_EQ(answer.error_code, -32602) << c.arguments;
    EXPECT_EQ(answer.error_message, c.error) << c.arguments;
  }
  // Arguments that are not an object have no query either.
  Answer answer = call("quorvalent_search", R"("abc")");
  EXPECT_EQ(answer.error_message, "quorvalent_search requires query");
  EXPECT_FALSE(fs::exists(telemetry_file()));
}

// A blank query or limit 0 returns no hits, yet still appends exactly one event per call. logged
// counts the events expected so far.
TEST_F(SearchTool, BlankQueriesAndLimitZeroFindNothingButAreLogged) {
  ASSERT_EQ(add("abc"), kAbcId);
  struct Case {
    const char* arguments;
    std::string query;
    uint64_t limit;
  };
  // A blank query is logged with the default limit 5. An explicit 0 is logged as 0, even alongside
  // a filter.
  const Case cases[] = {
      {R"({"query":""})", "", 5},
      {R"({"query":"   "})", "   ", 5},
      {R"({"query":"abc","limit":0})", "abc", 0},
      {R"({"query":"abc","limit":0,"metadata_filter":{"a":1}})", "abc", 0},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    json::Value answer = search(c.arguments);
    EXPECT_EQ(hit_ids(answer), std::vector<std::string>{}) << c.arguments;
    json::Array events = telemetry_events();
    ASSERT_EQ(events.size(), ++logged) << c.arguments;
    // Events of one millisecond are ordered by id: find this call's one.
    const json::Value* event = nullptr;
    for (const json::Value& e : events) {
      if (e.find("id")->as_string() && *e.find("id")->as_string() == *answer.find("telemetry_event_id")->as_string())
        event = &e;
    }
    ASSERT_NE(event, nullptr);
    // The hash covers the query exactly as given, so "   " is hashed with its spaces and not
    // trimmed to "".
    EXPECT_EQ(*event->find("query_hash"), json::Value(telemetry_hash(c.query))) << c.arguments;
    EXPECT_EQ(*event->find("result_count"), json::Value(0)) << c.arguments;
    EXPECT_EQ(*event->find("limit"), json::Value(c.limit)) << c.arguments;
  }
}

TEST_F(SearchTool, EachSearchLogsOneEventWithDigestsAndNeverTheQueryText) {
  // The scope of the search admits both drawers.
  const std::string owner = R"(,"user_id":"u","agent_id":"a")";
  add("zebracorn migration notes", owner);
  add("zebracorn pasture plan", owner + R"(,"privacy_class":"public")");
  json::Value answer = search(R"({"query":"zebracorn pasture","limit":7,"privacy_ceiling":"internal",)"
                              R"("tenant_id":7,"user_id":"u","agent_id":"a","wing":"w","room":"r"})");
  ASSERT_EQ(hit_ids(answer).size(), 2u) << json::to_compact(answer);

  const std::string text = read_text(telemetry_file());
  // Searched over the raw file text, not the parsed events, so the query may not appear anywhere
  // in the log.
  EXPECT_EQ(text.find("zebracorn"), std::string::npos);
  EXPECT_EQ(text.find("pasture"), std::string::npos);
  json::Array events = telemetry_events();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(*event.find("id"), *answer.find("telemetry_event_id"));
  EXPECT_EQ(*event.find("kind"), json::Value("search"));
  EXPECT_EQ(*event.find("query_hash"), json::Value(telemetry_hash("zebracorn pasture")));
  EXPECT_EQ(*event.find("limit"), json::Value(7));
  EXPECT_EQ(*event.find("privacy_ceiling"), json::Value("internal"));
  // A tenant_id that is not a string is logged as null rather than refused.
  EXPECT_EQ(*event.find("tenant_id"), json::Value(nullptr));  // not a string
  EXPECT_EQ(*event.find("user_id"), json::Value("u"));
  EXPECT_EQ(*event.find("agent_id"), json::Value("a"));
  EXPECT_EQ(*event.find("wing"), json::Value("w"));
  EXPECT_EQ(*event.find("room"), json::Value("r"));
  EXPECT_EQ(*event.find("record_hash"), json::Value(nullptr));
  EXPECT_EQ(*event.find("target_record_id"), json::Value(nullptr));
  EXPECT_EQ(*event.find("result_count"), json::Value(2));

  // The event's result arrays run parallel to the hits, in answer order. Each record hash is
  // telemetry_hash of the hit's content.
  json::Array ids, hashes, reasons;
  for (const json::Value& hit : *answer.find("hits")->as_array()) {
    ids.push_back(*hit.find("id"));
    hashes.emplace_back(telemetry_hash(*hit.find("content")->as_string()));
    reasons.push_back(*hit.find("reasons"));
  }
  EXPECT_EQ(*event.find("result_record_ids"), json::Value(ids));
  EXPECT_EQ(*event.find("result_record_hashes"), json::Value(hashes));
  EXPECT_EQ(*event.find("result_reasons"), json::Value(reasons));
  const json::Array& scores = *event.find("result_scores")->as_array();
  ASSERT_EQ(scores.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The file holds the 32-bit score; the answer holds it widened.
    const double answered = *(*answer.find("hits")->as_array())[i].find("score")->as_f64();
    // Both sides are narrowed to float before comparing, so no doubt arises about how the file
    // prints the score.
    EXPECT_EQ(static_cast<float>(*scores[i].as_f64()), static_cast<float>(answered));
  }

  search(R"({"query":"zebracorn"})");
  EXPECT_EQ(telemetry_events().size(), 2u);
}

TEST_F(SearchTool, LimitDefaultsToFiveForAnythingButANonNegativeInteger) {
  // Seven matching drawers, so a default limit of 5 visibly cuts the list, and a larger limit
  // shows all seven.
  for (int i = 0; i < 7; ++i) add("abc item " + std::to_string(i));
  // 5.0, -1, the string "7" and null are each treated as absent, giving 5 hits.
  const char* defaulted[] = {R"({"query":"abc"})", R"({"query":"abc","limit":5.0})",
                             R"({"query":"abc","limit":-1})", R"({"query":"abc","limit":"7"})",
                             R"({"query":"abc","limit":null})"};
  for (const char* arguments : defaulted) {
    json::Value answer = search(arguments);
    EXPECT_EQ(hit_ids(answer).size(), 5u) << arguments;
  }
  EXPECT_EQ(hit_ids(search(R"({"query":"abc","limit":6})")).size(), 6u);
  // No upper bound without a filter, none with one either.
  EXPECT_EQ(hit_ids(search(R"({"query":"abc","limit":18446744073709551615})")).size(), 7u);
  // No drawer has an n key, so the filter keeps nothing, however much the limit over-fetches.
  EXPECT_EQ(hit_ids(search(R"({"query":"abc","limit":5000,"metadata_filter":{"n":1}})")).size(), 0u);
}

TEST_F(SearchTool, PrivacyCeilingKeepsHigherClassesOut) {
  const std::string regulated = add("vault code", R"(,"privacy_class":"regulated")");
  const std::string internal = add("vault map", R"(,"privacy_class":"internal")");
  EXPECT_EQ(hit_ids(search(R"({"query":"vault","privacy_ceiling":"internal"})")),
            std::vector<std::string>{internal});
  // "vault code" matches the regulated drawer best, yet the secrets_possible ceiling leaves only
  // the internal one.
  EXPECT_EQ(hit_ids(search(R"({"query":"vault code","privacy_ceiling":"secrets_possible"})")),
            std::vector<std::string>{internal});
  // Sorted before comparing, because this test does not pin the ranking between the two drawers.
  std::vector<std::string> all = hit_ids(search(R"({"query":"vault","privacy_ceiling":"regulated"})"));
  std::sort(all.begin(), all.end());
  std::vector<std::string> both = {regulated, internal};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(all, both);
  // A null ceiling is no ceiling (one of another type is refused).
  std::vector<std::string> unbounded = hit_ids(search(R"({"query":"vault","privacy_ceiling":null})"));
  std::sort(unbounded.begin(), unbounded.end());
  EXPECT_EQ(unbounded, both);
  EXPECT_EQ(*telemetry_events().back().find("privacy_ceiling"), json::Value(nullptr));
}

// The workspace comes from the drawer's metadata. Each round runs the same three checks, and the
// restart at the end of round 0 makes round 1 run on a fresh server.
TEST_F(SearchTool, WorkspacesSeeOnlyTheirOwnDrawersAlsoAfterARestart) {
  const std::string w1 = add("roadmap for the launch", R"(,"metadata":{"workspace_id":"W1"})");
  const std::string w2 = add("roadmap for the audit", R"(,"metadata":{"workspace_id":"W2"})");
  ASSERT_FALSE(w1.empty());
  ASSERT_FALSE(w2.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same process" : "after a restart");
    EXPECT_EQ(hit_ids(search(R"({"query":"roadmap","workspace_id":"W1"})")), std::vector<std::string>{w1});
    EXPECT_EQ(hit_ids(search(R"({"query":"roadmap","workspace_id":"W2"})")), std::vector<std::string>{w2});
    EXPECT_EQ(hit_ids(search(R"({"query":"roadmap","workspace_id":"W3"})")), std::vector<std::string>{});
    restart();
  }
}

// Five drawers with overlapping metadata. d's metadata is a JSON array, so it never matches a key
// filter, and e has no n.
TEST_F(SearchTool, MetadataFilterKeepsExactMatchesInRankedOrder) {
  const std::string a = add("ledger entry one", R"(,"metadata":{"kind":"a","flag":true,"n":1})");
  const std::string b = add("ledger entry two", R"(,"metadata":{"kind":"a","flag":true,"n":1.0})");
  const std::string c = add("ledger entry three", R"(,"metadata":{"kind":"a","flag":false,"n":"1"})");
  const std::string d = add("ledger entry four", R"(,"metadata_json":"[\"kind\",\"a\"]")");
  const std::string e = add("ledger entry five", R"(,"metadata":{"kind":"a","flag":true})");
  std::vector<std::string> unfiltered = hit_ids(search(R"({"query":"ledger entry","limit":10})"));
  ASSERT_EQ(unfiltered.size(), 5u);
  // Expectations keep the unfiltered ranking, so they hold whatever order the lanes produce.
  auto in_ranked_order = [&](std::vector<std::string> ids) {
    std::vector<std::string> ordered;
    for (const std::string& id : unfiltered) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) ordered.push_back(id);
    }
    return ordered;
  };
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"kind":"a","flag":true})", in_ranked_order({a, b, e})},
      {R"({"n":1})", {a}},
      {R"({"n":1.0})", {b}},
      {R"({"n":"1"})", {c}},
      {R"({"kind":"a","ignored":[1],"also":{"x":1},"nothing":null})", in_ranked_order({a, b, c, e})},
      {R"({})", unfiltered},
      {R"({"dropped":[1]})", unfiltered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hit_ids(search(std::string(R"({"query":"ledger entry","limit":10,"metadata_filter":)") + c.filter + "}")),
              c.expected)
        << c.filter;
  }
  // The limit counts the hits kept after the filter.
  std::vector<std::string> first_two = in_ranked_order({a, b, e});
  // With limit 2, the first two of a, b, e in ranked order are expected, which shows the filter
  // runs before the cut.
  first_two.resize(2);
  EXPECT_EQ(hit_ids(search(R"({"query":"ledger entry","limit":2,"metadata_filter":{"kind":"a","flag":true}})")),
            first_two);
  // A hit's metadata comes back as the stored text, not as an object.
  json::Value answer = search(R"({"query":"ledger entry","limit":1,"metadata_filter":{"n":"1"}})");
  // The stored text has its keys sorted, not in the order they were given to add.
  EXPECT_EQ(*(*answer.find("hits")->as_array())[0].find("metadata_json"),
            json::Value(R"({"flag":false,"kind":"a","n":"1"})"));
  // The logged limit is the requested 1, not the larger count fetched for the filter.
  EXPECT_EQ(*telemetry_events().back().find("limit"), json::Value(1));
}

// In shadow mode the hits stay as in local mode, but the order rank mode would give is reported.
// Rank mode applies that order and tags each hit; pausing restores the plain order.
TEST_F(SearchTool, RankModeMarksEveryHitAndShadowOnlyPreviews) {
  const std::string first = add("orchard harvest log");
  const std::string second = add("orchard pruning log");
  json::Value plain = search(R"({"query":"orchard log"})");
  ASSERT_EQ(hit_ids(plain).size(), 2u);

  result("quorvalent_learning_policy_control", R"({"mode":"shadow"})");
  json::Value shadow = search(R"({"query":"orchard log"})");
  EXPECT_EQ(*shadow.find("hits"), *plain.find("hits"));
  const json::Value& shadow_policy = *shadow.find("learning_policy");
  EXPECT_EQ(*shadow_policy.find("applied"), json::Value(true));
  EXPECT_EQ(*shadow_policy.find("reranked"), json::Value(false));
  EXPECT_EQ(*shadow_policy.find("mode"), json::Value("shadow"));
  EXPECT_EQ(shadow_policy.find("shadow_preview_ids")->as_array()->size(), 2u);

  result("quorvalent_learning_policy_control", R"({"mode":"rank"})");
  json::Value ranked = search(R"({"query":"orchard log"})");
  const json::Array& hits = *ranked.find("hits")->as_array();
  ASSERT_EQ(hits.size(), 2u);
  json::Array preview;
  for (const json::Value& hit : hits) {
    EXPECT_EQ(hit.find("reasons")->as_array()->back(), json::Value("policy:learning_lifecycle_rank"));
    preview.push_back(*hit.find("id"));
  }
  // The shadow preview taken earlier must equal the order rank mode later returns for the same
  // query.
  EXPECT_EQ(*shadow_policy.find("shadow_preview_ids"), json::Value(preview));
  EXPECT_EQ(json::to_compact(*ranked.find("learning_policy")),
            R"({"applied":true,"enabled":true,"mode":"rank","reranked":true,"shadow_preview_ids":[]})");
  // The log holds what was returned, the policy's reason included.
  EXPECT_EQ(telemetry_events().back().find("result_reasons")->as_array()->at(0).as_array()->back(),
            json::Value("policy:learning_lifecycle_rank"));

  // Pausing disables the policy even though rank mode is named, so the hits match the plain search
  // again.
  result("quorvalent_learning_policy_control", R"({"action":"pause","mode":"rank"})");
  json::Value paused = search(R"({"query":"orchard log"})");
  EXPECT_EQ(*paused.find("hits"), *plain.find("hits"));
  (void)first;
  (void)second;
}

// A side file that does not parse fails the search with -32602 and the reader's message, and the
// file is left as written. Each broken file is removed before the next case.
TEST_F(SearchTool, BrokenSideFilesFailTheSearchAndStayAsTheyWere) {
  ASSERT_EQ(add("abc"), kAbcId);
  struct Case {
    const char* file;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"learning_policy.json", R"({"enabled":true,"mode":"rank"})", "missing field `automatic_proposals` at line 1 column 30"},
      {"telemetry.json", "", "telemetry.json: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    const fs::path path = store() / c.file;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // whole before the call.
    std::ofstream(path, std::ios::binary) << c.text;
    Answer answer = call("quorvalent_search", R"({"query":"abc"})");
    EXPECT_EQ(answer.error_code, -32602) << c.file;
    EXPECT_EQ(answer.error_message, c.error) << c.file;
    EXPECT_EQ(read_text(path), c.text) << c.file;
    fs::remove(path);
  }
  // The empty telemetry.json case was removed and no failed search wrote one, so no log exists
  // yet; the final search then works again.
  EXPECT_FALSE(fs::exists(telemetry_file()));
  EXPECT_EQ(hit_ids(search(R"({"query":"abc"})")), std::vector<std::string>{kAbcId});
}

TEST_F(SearchTool, SearchOnAFreshHomeCreatesTheStoreAndLogsTheEvent) {
  // Even with no drawers, the search creates the store directory and logs its event.
  json::Value answer = search(R"({"query":"anything"})");
  EXPECT_EQ(hit_ids(answer), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(store()));
  EXPECT_EQ(telemetry_events().size(), 1u);
}

TEST_F(SearchTool, LearningPolicyStatusOnAFreshHomeIsTheDefaultAndWritesNothing) {
  Answer status = call("quorvalent_learning_policy_status", "{}");
  ASSERT_TRUE(status.ok()) << status.error_message;
  EXPECT_EQ(json::to_compact(status.result), kDefaultPolicyDocument);
  // Reading the status does not create the policy file; the default is produced without being
  // written.
  EXPECT_FALSE(fs::exists(store() / "learning_policy.json"));
}

TEST_F(SearchTool, LearningPolicyControlPersistsAcrossARestart) {
  Answer control = call("quorvalent_learning_policy_control", R"({"action":"pause","mode":"shadow"})");
  ASSERT_TRUE(control.ok()) << control.error_message;
  EXPECT_EQ(*control.result.find("enabled"), json::Value(false));
  EXPECT_EQ(*control.result.find("mode"), json::Value("shadow"));
  // Mode names are case-sensitive. The refused call must not disturb the stored pause and shadow
  // mode checked after the restart.
  Answer refused = call("quorvalent_learning_policy_control", R"({"mode":"RANK"})");
  EXPECT_EQ(refused.error_code, -32602);
  EXPECT_EQ(refused.error_message, "unsupported learning policy mode: RANK");
  restart();
  Answer status = call("quorvalent_learning_policy_status", "{}");
  ASSERT_TRUE(status.ok()) << status.error_message;
  EXPECT_EQ(*status.result.find("enabled"), json::Value(false));
  EXPECT_EQ(*status.result.find("mode"), json::Value("shadow"));
}

// ---------------------------------------------------------------------------
// The fetch limit and the effective filter, without the binary.

TEST(SearchFetchLimit, OverFetchesFiveTimesUpToTheCapOnlyWithAFilter) {
  struct Case {
    uint64_t limit;
    bool filter_active;
    uint64_t fetch;
  };
  // Without a filter the fetch equals the limit. With one it is limit × 5, capped at 1000 but
  // never below the limit: 199 gives 995, 201 gives 1000 rather than 1005, and 1001 stays 1001.
  const Case cases[] = {
      {0, false, 0},       {5, false, 5},         {5000, false, 5000},
      {UINT64_MAX, false, UINT64_MAX},
      {0, true, 0},        {2, true, 10},         {3, true, 15},
      {199, true, 995},    {200, true, 1000},     {201, true, 1000},
      {1000, true, 1000},  {1001, true, 1001},    {UINT64_MAX, true, UINT64_MAX},
      // limit * 5 would wrap to a small number here.
      {UINT64_MAX / 5 + 1, true, UINT64_MAX / 5 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_fetch_limit(c.limit, c.filter_active), c.fetch) << c.limit << " " << c.filter_active;
  }
}

// Keys are given unsorted and come back sorted. Booleans, numbers of either kind and strings stay;
// null, array and object entries are dropped.
TEST(EffectiveMetadataFilter, KeepsOnlyScalarEntries) {
  auto given = json::parse(R"({"b":true,"n":1,"f":1.5,"neg":-2,"s":"x","nil":null,"arr":[1],"obj":{}})");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(json::to_compact(effective_metadata_filter(*given->as_object())),
            R"({"b":true,"f":1.5,"n":1,"neg":-2,"s":"x"})");
}

}  // namespace
}  // namespace qv
