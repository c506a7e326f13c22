// quorvalent_context_pack in process, on a temporary store, with a fixed
// local device document in place of the mesh identity.

#include "mcp/context_tools/context_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/logs/telemetry_log.h"
#include "core/records/telemetry.h"
#include "mcp/context_tools/vendor_adapter.h"
#include "mcp/memory_tools/drawers.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Ignores the store path and returns a fixed device document, so no device identity file is
// involved; its id is what every envelope should carry.
json::Value test_device(const fs::path&) { return json::Object{{"id", "qvdev_00000000000000aa"}, {"label", "t"}}; }
// A device document without an id, used to show that envelopes then carry a null source_device_id.
json::Value device_without_id(const fs::path&) { return json::Object{{"label", "t"}}; }

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

class ContextPack : public ::testing::Test {
 protected:
  // Drawers, the context pack and telemetry.json all live under this one directory inside the
  // test's temporary tree.
  fs::path store() const { return temp_.path() / "store"; }

  // Always files into wing "w" and room "r", overriding any such keys in extra; returns the new
  // drawer id, or an empty string after recording the failure.
  std::string add(const std::string& content, json::Object extra = {}) {
    extra["content"] = content;
    extra["wing"] = "w";
    extra["room"] = "r";
    auto added = add_drawer_payload(store(), json::Value(std::move(extra)));
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error());
    return added.ok() ? *added->find("drawer_id")->as_string() : std::string();
  }

  // value() assumes the argument text is valid JSON; a failed pack records the error and returns
  // null, so later lookups fail the test.
  json::Value pack(const std::string& arguments, LocalDeviceDocument device = test_device) {
    auto result = context_pack_with_device(store(), json::parse(arguments).value(), device);
    EXPECT_TRUE(result.ok()) << arguments << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : json::Value();
  }

  std::vector<TelemetryEvent> events() const {
    auto log = load_telemetry(store());
    // An empty list when the log cannot be loaded, so counts simply come out wrong rather than
    // throwing.
    return log.ok() ? log->events : std::vector<TelemetryEvent>{};
  }

  // One member from each envelope, in evidence order; every envelope must have the key, since the
  // lookup is dereferenced.
  static std::vector<json::Value> evidence_member(const json::Value& doc, std::string_view key) {
    std::vector<json::Value> out;
    for (const json::Value& envelope : *doc.find("evidence")->as_array()) out.push_back(*envelope.find(key));
    return out;
  }

  qv::testing::TempDir temp_;
};

TEST(ContextPackBudget, DefaultsAndClamps) {
  struct Case {
    const char* arguments;
    ContextPackBudget expected;
  };
  // Expected values are {limit, max_chars, max_chars_per_hit}. Defaults are 5/4000/4000; max_chars
  // 100 rises to 256 and the per-hit cap follows it; 50000 falls to 20000 with a per-hit cap of
  // 8000; a per-hit cap of 10 rises to 64 but never exceeds max_chars (1000 becomes 300); limit
  // runs 1..50; wrongly typed or negative values fall back to the defaults; the largest uint64
  // clamps without overflowing.
  const Case cases[] = {
      {R"({})", {5, 4000, 4000}},
      {R"({"max_chars":100})", {5, 256, 256}},
      {R"({"max_chars":50000})", {5, 20000, 8000}},
      {R"({"max_chars_per_hit":10})", {5, 4000, 64}},
      {R"({"max_chars":300,"max_chars_per_hit":1000})", {5, 300, 300}},
      {R"({"limit":0})", {1, 4000, 4000}},
      {R"({"limit":500})", {50, 4000, 4000}},
      {R"({"limit":5.0,"max_chars":-1,"max_chars_per_hit":"100"})", {5, 4000, 4000}},
      {R"({"limit":18446744073709551615,"max_chars":18446744073709551615})", {50, 20000, 8000}},
  };
  for (const Case& c : cases) {
    const ContextPackBudget got = context_pack_budget(json::parse(c.arguments).value());
    EXPECT_EQ(got.limit, c.expected.limit) << c.arguments;
    EXPECT_EQ(got.max_chars, c.expected.max_chars) << c.arguments;
    EXPECT_EQ(got.max_chars_per_hit, c.expected.max_chars_per_hit) << c.arguments;
  }
}

TEST(ContextPackEventTime, FirstBoundedStringOfTheKeyOrder) {
  struct Case {
    const char* name;
    std::string metadata;
    std::optional<std::string> expected;
  };
  // The metadata keys are tried in a fixed order and the first value that is a string, no longer
  // than 128 characters (129 is skipped) and free of control characters wins, trimmed;
  // session_date is tried before timestamp even though it comes later in the text.
  const Case cases[] = {
      {"number passes to a padded date", R"({"event_time":5,"date":" 2024-05-01 "})", "2024-05-01"},
      {"129 characters pass to the next key",
       R"({"event_time":")" + std::string(129, '1') + R"(","timestamp":"t"})", "t"},
      {"key order, not text order", R"({"timestamp":"late","session_date":"early"})", "early"},
      {"control character rejected", R"({"datetime":"a\tb","created_at":"c"})", "c"},
      {"no known key", R"({"when":"2024"})", std::nullopt},
      {"not valid JSON", "{event_time:", std::nullopt},
      {"not an object", R"(["2024-05-01"])", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(context_pack_event_time(c.metadata), c.expected) << c.name;
}

TEST_F(ContextPack, ThreeLongHitsFillTheBudgetAndStop) {
  // Each drawer is 300 copies of a 10-character unit ("shared ", the letter, "x "), so 3000
  // characters each.
  for (char c : std::string("abc")) add(repeat(std::string("shared ") + c + "x ", 300));
  const json::Value doc = pack(R"({"query":"shared"})");

  // Worked budget: 4000 characters take the first hit whole (3000), cut the second to the
  // remaining 1000 and leave nothing for the third, so only two envelopes appear.
  EXPECT_EQ(*doc.find("evidence_count"), json::Value(2));
  EXPECT_EQ(evidence_member(doc, "content_chars"), (std::vector<json::Value>{3000, 1000}));
  EXPECT_EQ(evidence_member(doc, "truncated"), (std::vector<json::Value>{false, true}));
  EXPECT_EQ(evidence_member(doc, "source_device_id"),
            (std::vector<json::Value>{"qvdev_00000000000000aa", "qvdev_00000000000000aa"}));
  EXPECT_EQ(*doc.find("budget"),
            json::parse(R"({"bounded":true,"full_history_replay_required":false,"hit_limit":5,)"
                        R"("max_chars_per_hit":4000,"requested_max_chars":4000,"summarization_used":false,)"
                        R"("used_chars":4000})")
                .value());
  EXPECT_EQ(*doc.find("local_device"), test_device({}));
  // Only a telemetry hash of the query is returned, never its text.
  EXPECT_EQ(*doc.find("query"),
            json::Value(json::Object{{"hash", telemetry_hash("shared")}, {"present", true}, {"raw_query_returned", false}}));
  // Exact member counts pin the shape of the pack and of every envelope.
  EXPECT_EQ(doc.as_object()->size(), 12u);
  for (const json::Value& envelope : *doc.find("evidence")->as_array()) EXPECT_EQ(envelope.as_object()->size(), 15u);

  const std::vector<TelemetryEvent> logged = events();
  // One successful pack writes exactly one telemetry event, whose id the pack reports.
  ASSERT_EQ(logged.size(), 1u);
  const TelemetryEvent& event = logged[0];
  EXPECT_EQ(event.id, *doc.find("telemetry_event_id")->as_string());
  EXPECT_EQ(event.kind, "context_pack");
  EXPECT_EQ(event.limit, std::optional<uint64_t>(5));
  EXPECT_EQ(event.result_count, 2u);
  EXPECT_EQ(event.query_hash, std::optional<std::string>(telemetry_hash("shared")));
  ASSERT_EQ(event.result_record_hashes.size(), 2u);
  // The digest is of the excerpt, not of the whole content.
  EXPECT_EQ(event.result_record_hashes[1],
            telemetry_hash(*doc.find("evidence")->as_array()->at(1).find("content")->as_string()));
  EXPECT_EQ(event.result_scores.size(), 2u);
}

TEST_F(ContextPack, MultiByteContentIsCutAfterWholeCharacters) {
  // "word " is 5 characters and each "\xC3\xA9" is one two-byte character.
  add("word " + repeat("\xC3\xA9", 300));
  const json::Value doc = pack(R"({"query":"word","max_chars":100})");
  const json::Value& envelope = doc.find("evidence")->as_array()->at(0);
  // max_chars 100 is raised to 256, so 5 + 251 = 256 characters are kept; the cut falls between
  // characters, never inside one.
  EXPECT_EQ(*envelope.find("content"), json::Value("word " + repeat("\xC3\xA9", 251)));
  EXPECT_EQ(*envelope.find("content_chars"), json::Value(256));
  EXPECT_EQ(*envelope.find("truncated"), json::Value(true));
}

TEST_F(ContextPack, EnvelopeCarriesProvenanceButNoMetadata) {
  // The numeric event_time is skipped and the padded date is trimmed, the same rule as the
  // event-time cases above.
  const std::string id = add("the ferry left at dawn",
                             json::Object{{"metadata", json::Object{{"event_time", 5}, {"date", " 2024-05-01 "}}},
                                          {"source_uri", "file:///notes.txt"},
                                          {"privacy_class", "pii_potential"},
                                          {"tenant_id", "t1"}});
  // The drawer is returned under ceiling "regulated" and tenant "t1", and both values are recorded
  // in the telemetry event.
  const json::Value doc = pack(R"({"query":"ferry","privacy_ceiling":"regulated","tenant_id":"t1"})");
  ASSERT_EQ(*doc.find("evidence_count"), json::Value(1));
  const json::Value& envelope = doc.find("evidence")->as_array()->at(0);
  EXPECT_EQ(*envelope.find("id"), json::Value(id));
  EXPECT_EQ(*envelope.find("event_time"), json::Value("2024-05-01"));
  EXPECT_EQ(*envelope.find("source_uri"), json::Value("file:///notes.txt"));
  // No source hash was given when the drawer was filed, so the envelope carries null.
  EXPECT_EQ(*envelope.find("source_hash"), json::Value(nullptr));
  EXPECT_EQ(*envelope.find("privacy_class"), json::Value("pii_potential"));
  // The metadata text itself never appears, only the event time read from it.
  EXPECT_EQ(json::to_compact(doc).find(" 2024-05-01 "), std::string::npos);
  EXPECT_EQ(*doc.find("product_surface_contract")->find("privacy_ceiling_filter_present"), json::Value(true));
  EXPECT_EQ(*doc.find("product_surface_contract")->find("tenant_scope_policy_present"), json::Value(true));
  EXPECT_EQ(events().at(0).privacy_ceiling, std::optional<std::string>("regulated"));
  EXPECT_EQ(events().at(0).tenant_id, std::optional<std::string>("t1"));
}

TEST_F(ContextPack, BlankQueryGivesAnEmptyPackWithItsContracts) {
  add("something filed");
  // An all-blank query returns no evidence, yet the pack still has its contract blocks and still
  // logs one event with zero results.
  const json::Value doc = pack(R"({"query":"  "})");
  EXPECT_EQ(*doc.find("evidence"), json::Value(json::Array{}));
  EXPECT_EQ(*doc.find("evidence_count"), json::Value(0));
  EXPECT_EQ(*doc.find("budget")->find("used_chars"), json::Value(0));
  EXPECT_EQ(*doc.find("answerability_policy"), context_pack_answerability_policy());
  EXPECT_EQ(*doc.find("product_surface_contract")->find("privacy_ceiling_filter_present"), json::Value(false));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].result_count, 0u);
}

TEST_F(ContextPack, DeviceWithoutIdStampsNull) {
  add("lonely lighthouse");
  const json::Value doc = pack(R"({"query":"lighthouse"})", device_without_id);
  EXPECT_EQ(evidence_member(doc, "source_device_id"), (std::vector<json::Value>{nullptr}));
}

TEST_F(ContextPack, FailuresLeaveNoEvent) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  // A missing or non-string query and an unknown privacy class (the name is matched with its case,
  // so "Public" fails) are all rejected.
  const Case cases[] = {
      {R"({})", "quorvalent_context_pack requires query"},
      {R"({"query":5})", "quorvalent_context_pack requires query"},
      {R"({"query":"x","privacy_ceiling":"Public"})", "unknown privacy class: Public"},
  };
  for (const Case& c : cases) {
    auto result = context_pack_with_device(store(), json::parse(c.arguments).value(), test_device);
    ASSERT_FALSE(result.ok()) << c.arguments;
    EXPECT_EQ(result.error(), c.error);
  }
  // No failed call creates the telemetry log.
  EXPECT_FALSE(fs::exists(store() / "telemetry.json"));
}

TEST_F(ContextPack, BrokenLogFailsBeforeTheDeviceIsRead) {
  add("anything");
  {
    std::ofstream(store() / "telemetry.json") << "{broken";
  }
  // Static so the capture-free lambda can set it; it is reset first because a static keeps its
  // value across repeated runs.
  static bool device_read = false;
  device_read = false;
  auto result = context_pack_with_device(store(), json::parse(R"({"query":"anything"})").value(),
                                     [](const fs::path&) {
                                       device_read = true;
                                       return json::Value(json::Object{{"id", "qvdev_1"}});
                                     });
  ASSERT_FALSE(result.ok());
  // The error names the log file and gives a line and column for the parse failure.
  EXPECT_EQ(result.error().rfind("telemetry.json: ", 0), 0u) << result.error();
  EXPECT_NE(result.error().find(" at line 1 column "), std::string::npos) << result.error();
  // The log is checked before the device document is asked for, and the broken file is left
  // exactly as it was.
  EXPECT_FALSE(device_read);
  EXPECT_EQ(qv::testing::read_text(store() / "telemetry.json"), "{broken");
}

TEST_F(ContextPack, PackPassesTheAdapterWithEveryProfile) {
  // Seven drawers of growing length, all matching both query words, so the budget rather than the
  // matches decides how much is returned.
  for (int i = 0; i < 7; ++i) add("harbor note " + std::to_string(i) + " " + repeat("tide ", 20 * (i + 1)));
  // The limit of 6 and the per-hit cap of 300 still fill the 1000-character budget exactly, as the
  // next line checks.
  const json::Value doc = pack(R"({"query":"harbor tide","limit":6,"max_chars":1000,"max_chars_per_hit":300})");
  EXPECT_EQ(*doc.find("budget")->find("used_chars"), json::Value(1000));
  // The pack as built must pass every vendor profile's adapter without changes.
  for (std::string_view profile : kVendorProfiles) {
    json::Value arguments = json::Object{{"agent_memory_prompt", "Be brief."},
                                         {"context_pack", doc},
                                         {"latency_budget_ms", 10},
                                         {"vendor_profile", profile}};
    auto rendered = model_vendor_context_adapter_payload(arguments);
    EXPECT_TRUE(rendered.ok()) << profile << ": " << (rendered.ok() ? "" : rendered.error());
  }
}

}  // namespace
}  // namespace qv
