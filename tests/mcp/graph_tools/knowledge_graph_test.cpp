// The knowledge-graph document: ids, scope test, file text and its reader.

#include "mcp/graph_tools/knowledge_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/u128.h"

namespace qv {
namespace {

// True only when id is prefix followed by exactly 16 characters, each 0-9 or a-f, so uppercase hex
// fails; with "kgf_" that means a total size of 20.
bool is_id(const std::string& id, const std::string& prefix) {
  // The size test runs first, so the compare and the loop never read past the end, and a shorter
  // or longer id is refused before any character is read.
  if (id.size() != prefix.size() + 16 || id.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both id makers are checked for form only here; the digits themselves are not pinned.
TEST(KnowledgeGraphIds, HavePrefixAndSixteenLowerHexDigits) {
  EXPECT_TRUE(is_id(stable_kg_fact_id("Alice", "knows", "Bob", 1000, 0), "kgf_"));
  EXPECT_TRUE(is_id(stable_kg_event_id("add", "kgf_x", 1000, 0), "kge_"));
}

// Each inequality changes one argument of the same call, so the id depends on every field passed
// to the maker.
TEST(KnowledgeGraphIds, DependOnEveryHashedField) {
  const std::string base = stable_kg_fact_id("Alice", "knows", "Bob", 1000, 0);
  EXPECT_EQ(base, stable_kg_fact_id("Alice", "knows", "Bob", 1000, 0));
  EXPECT_NE(base, stable_kg_fact_id("Alice", "knows", "Bob", 1000, 1));
  EXPECT_NE(base, stable_kg_fact_id("Alice", "knows", "Bob", 1001, 0));
  EXPECT_NE(base, stable_kg_fact_id("Alice", "knowsBob", "", 1000, 0));  // separators count
  // Lowering one letter of the first text gives a new id, so text is hashed with its case kept.
  EXPECT_NE(base, stable_kg_fact_id("alice", "knows", "Bob", 1000, 0));
  // The add and invalidate events of one fact at one millisecond differ.
  EXPECT_NE(stable_kg_event_id("add", base, 1000, 0), stable_kg_event_id("invalidate", base, 1000, 1));
  // Same action, fact and time with only the final argument changed still gives a different event
  // id.
  EXPECT_NE(stable_kg_event_id("add", base, 1000, 0), stable_kg_event_id("add", base, 1000, 1));
}

// Builds a default fact with only tenant and room set; std::nullopt stands for an absent field,
// which the scope cases treat as different from an empty string.
KnowledgeGraphFact fact_in(std::optional<std::string> tenant, std::optional<std::string> room) {
  KnowledgeGraphFact fact;
  fact.tenant_id = std::move(tenant);
  fact.room = std::move(room);
  return fact;
}

// Each case pairs one Scope with one fact, and a failing case is named in the message through
// c.name.
TEST(KnowledgeGraphScope, MatchesExactFieldsTheScopeHolds) {
  struct Case {
    const char* name;
    Scope scope;
    KnowledgeGraphFact fact;
    bool matches;
  };
  Scope empty_tenant;
  empty_tenant.tenant_id = "";
  Scope room_only;
  room_only.room = "r";
  Scope tenant_t;
  tenant_t.tenant_id = "t";
  Scope workspace;
  workspace.workspace_id = "ws";
  workspace.group_ids = {"g"};
  Scope user;
  user.user_id = "u";
  // Read together, the cases show that a Scope field limits the fact only when set: a set field
  // needs a byte-equal value, an empty tenant differs from an absent one, workspace_id and
  // group_ids change nothing, and a set user_id fails against a fact with no user.
  const Case cases[] = {
      {"empty scope matches anything", Scope{}, fact_in(std::nullopt, std::nullopt), true},
      {"empty tenant matches the empty tenant", empty_tenant, fact_in("", std::nullopt), true},
      {"empty tenant does not match no tenant", empty_tenant, fact_in(std::nullopt, std::nullopt), false},
      {"room only ignores the tenant", room_only, fact_in("anyone", "r"), true},
      {"room must be equal", room_only, fact_in("anyone", "R"), false},
      {"tenant is case-sensitive", tenant_t, fact_in("T", std::nullopt), false},
      {"workspace and groups are not consulted", workspace, fact_in(std::nullopt, std::nullopt), true},
      {"user needs the same user", user, fact_in(std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_matches_kg_fact(c.scope, c.fact), c.matches) << c.name;
}

// The fixture sets tenant, both times and the reason but leaves the other optional fields unset,
// so the written text shows null for them; a fresh snapshot is built on each call, so tests can
// change their copy.
KnowledgeGraphSnapshot one_fact_snapshot() {
  KnowledgeGraphSnapshot snapshot;
  snapshot.version = 7;
  KnowledgeGraphFact fact;
  fact.id = "kgf_1";
  fact.subject = "Alice";
  fact.predicate = "knows";
  fact.object = "Bob";
  fact.tenant_id = "t";
  fact.created_at_unix_ms = 1000;
  fact.invalidated_at_unix_ms = 2000;
  fact.invalidated_reason = "moved";
  snapshot.facts.push_back(fact);
  KnowledgeGraphEvent event;
  event.id = "kge_1";
  event.fact_id = "kgf_1";
  event.action = "add";
  event.at_unix_ms = 1000;
  event.actor = "me";
  snapshot.events.push_back(event);
  return snapshot;
}

// Exact writer output: two-space indent, keys in declaration order, and unset optionals written as
// null rather than left out; metadata_json is never set in the fixture, so its default is the text
// {}.
constexpr const char* kOneFactText = R"({
  "version": 7,
  "facts": [
    {
      "id": "kgf_1",
      "subject": "Alice",
      "predicate": "knows",
      "object": "Bob",
      "tenant_id": "t",
      "user_id": null,
      "agent_id": null,
      "wing": null,
      "room": null,
      "evidence_record_id": null,
      "metadata_json": "{}",
      "created_at_unix_ms": 1000,
      "invalidated_at_unix_ms": 2000,
      "invalidated_reason": "moved"
    }
  ],
  "events": [
    {
      "id": "kge_1",
      "fact_id": "kgf_1",
      "action": "add",
      "at_unix_ms": 1000,
      "actor": "me",
      "reason": null
    }
  ]
})";

// Text equality checks the writer byte for byte, and comparing the read snapshot with == checks
// that the reader fills every field the writer wrote.
TEST(KnowledgeGraphFile, WritesEveryKeyInDeclarationOrderAndReadsItBack) {
  EXPECT_EQ(knowledge_graph_text(one_fact_snapshot()), kOneFactText);
  auto read = knowledge_graph_from_text(kOneFactText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, one_fact_snapshot());
}

TEST(KnowledgeGraphFile, EmptyDocumentWritesEmptyLists) {
  // An empty snapshot is written with version 1, so the default version is 1, and empty lists stay
  // on one line as [].
  EXPECT_EQ(knowledge_graph_text(KnowledgeGraphSnapshot{}), "{\n  \"version\": 1,\n  \"facts\": [],\n  \"events\": []\n}");
}

TEST(KnowledgeGraphFile, TimesBeyondSixtyFourBitsSurviveARoundTrip) {
  KnowledgeGraphSnapshot snapshot = one_fact_snapshot();
  // 2^64 + 5, which is 18446744073709551621, does not fit in 64 bits; the file form keeps it
  // exactly, but kg_fact_value gives no value for the fact.
  snapshot.facts[0].created_at_unix_ms = (static_cast<u128>(1) << 64) + 5;
  auto read = knowledge_graph_from_text(knowledge_graph_text(snapshot));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, snapshot);
  EXPECT_FALSE(kg_fact_value(snapshot.facts[0]).has_value());
}

// A missing version reads as 1 and missing lists as empty; 4294967295, the largest uint32, reads
// unchanged; unknown keys at either level are skipped even with nested values; metadata_json need
// not hold valid JSON; and a null tenant_id is accepted along with optional fields that are left
// out.
TEST(KnowledgeGraphFile, ReadsMissingKeysAsDefaultsAndSkipsUnknownOnes) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t version;
    size_t facts;
  };
  const Case cases[] = {
      {"empty object", "{}", 1, 0},
      {"version only", R"({"version":4294967295})", 4294967295u, 0},
      {"unknown keys", R"({"extra":[1,{"x":2}],"facts":[{"id":"f","subject":"s","predicate":"p","object":"o",
         "metadata_json":"not json","created_at_unix_ms":3,"colour":"red","tenant_id":null}]})",
       1, 1},
  };
  for (const Case& c : cases) {
    auto read = knowledge_graph_from_text(c.text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(read->version, c.version) << c.name;
    EXPECT_EQ(read->facts.size(), c.facts) << c.name;
    EXPECT_TRUE(read->events.empty()) << c.name;
  }
}

// Each case needs a failed read whose message holds the given fragment and " at line "; an empty
// fragment is found in any message, so those cases check only that reading fails and reports a
// position.
TEST(KnowledgeGraphFile, RefusesTheWholeDocumentOnOneBadRecord) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;  // a part of the reader's message
  };
  const Case cases[] = {
      {"fact without subject",
       R"({"facts":[{"id":"f","predicate":"p","object":"o","metadata_json":"{}","created_at_unix_ms":1}]})",
       "missing field `subject`"},
      {"event without action", R"({"events":[{"id":"e","fact_id":"f","at_unix_ms":1}]})", "missing field `action`"},
      {"fact of the wrong type", R"({"facts":[5]})", "struct KnowledgeGraphFact"},
      {"event of the wrong type", R"({"events":["e"]})", "struct KnowledgeGraphEvent"},
      {"document of the wrong type", R"([1,2,3,4])", ""},
      {"document a string", R"("x")", "struct KnowledgeGraphSnapshot"},
      {"repeated key", R"({"version":1,"version":1})", "duplicate field `version`"},
      {"negative time",
       R"({"facts":[{"id":"f","subject":"s","predicate":"p","object":"o","metadata_json":"{}","created_at_unix_ms":-1}]})",
       ""},
      {"fractional time", R"({"events":[{"id":"e","fact_id":"f","action":"add","at_unix_ms":1.5}]})", ""},
      {"version beyond 32 bits", R"({"version":4294967296})", ""},
  };
  // Negative or fractional times and a version of 2^32 are refused rather than clamped or
  // truncated, and a repeated key fails instead of letting the last value win.
  for (const Case& c : cases) {
    auto read = knowledge_graph_from_text(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().find(c.fault), std::string::npos) << c.name << ": " << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name << ": " << read.error();
  }
}

// Facts sort by created_at_unix_ms, then id: "z" at time 4 comes first, then at time 5 the two "a"
// facts (subjects 2 and 4), then "b", then the id é, stored in UTF-8 as 0xC3 0xA9; events x and y
// at time 9 sort by id ahead of w at 10.
TEST(KnowledgeGraphFile, ReadingSortsFactsByTimeThenIdAndEventsLikewise) {
  auto read = knowledge_graph_from_text(R"({"facts":[
    {"id":"b","subject":"1","predicate":"","object":"","metadata_json":"","created_at_unix_ms":5},
    {"id":"a","subject":"2","predicate":"","object":"","metadata_json":"","created_at_unix_ms":5},
    {"id":"z","subject":"3","predicate":"","object":"","metadata_json":"","created_at_unix_ms":4},
    {"id":"a","subject":"4","predicate":"","object":"","metadata_json":"","created_at_unix_ms":5},
    {"id":"\u00e9","subject":"5","predicate":"","object":"","metadata_json":"","created_at_unix_ms":5}],
    "events":[{"id":"y","fact_id":"","action":"","at_unix_ms":9},{"id":"x","fact_id":"","action":"","at_unix_ms":9},
              {"id":"w","fact_id":"","action":"","at_unix_ms":10}]})");
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> subjects;
  for (const auto& fact : read->facts) subjects.push_back(fact.subject);
  // Equal keys keep their order; a byte above 0x7f sorts after ASCII.
  EXPECT_EQ(subjects, (std::vector<std::string>{"3", "2", "4", "1", "5"}));
  std::vector<std::string> events;
  for (const auto& event : read->events) events.push_back(event.id);
  EXPECT_EQ(events, (std::vector<std::string>{"x", "y", "w"}));
}

// The value form sorts its keys by bytes rather than by declaration order and keeps all 14 keys,
// with the five unset optionals shown as null.
TEST(KnowledgeGraphValue, ShowsTheFourteenKeysInByteOrder) {
  auto value = kg_fact_value(one_fact_snapshot().facts[0]);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_compact(*value),
            R"({"agent_id":null,"created_at_unix_ms":1000,"evidence_record_id":null,"id":"kgf_1",)"
            R"("invalidated_at_unix_ms":2000,"invalidated_reason":"moved","metadata_json":"{}","object":"Bob",)"
            R"("predicate":"knows","room":null,"subject":"Alice","tenant_id":"t","user_id":null,"wing":null})");
  KnowledgeGraphFact late = one_fact_snapshot().facts[0];
  // A time beyond 64 bits in any field, here invalidated_at_unix_ms at the u128 maximum, also
  // leaves the value empty.
  late.invalidated_at_unix_ms = kU128Max;
  EXPECT_FALSE(kg_fact_value(late).has_value());
}

}  // namespace
}  // namespace qv
