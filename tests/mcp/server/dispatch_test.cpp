// The dispatch table, the profile gate and the answer envelopes, in process.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "mcp/frame/envelopes.h"
#include "mcp/server/messages.h"
#include "mcp/server/profile.h"
#include "mcp/server/tool_table.h"

namespace qv {
namespace {

// On a parse failure, records a non-fatal failure and returns a null Value so the test can go on.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

TEST(ToolTable, HoldsEachOfTheFullNamesOnce) {
  auto rows = tool_table();
  ASSERT_EQ(rows.size(), kToolCount);
  std::set<std::string_view> names;
  for (const ToolRow& row : rows) {
    EXPECT_TRUE(row.name.starts_with("quorvalent_")) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // find_tool must return the address of this very row, not an equal copy.
    EXPECT_EQ(find_tool(row.name), &row) << row.name;
    // Only the governance audit summary row answers its handler errors with kInternalError.
    EXPECT_EQ(row.error_code, row.name == "quorvalent_governance_audit_summary" ? kInternalError : kToolError)
        << row.name;
  }
  auto core = core_tool_names();
  ASSERT_EQ(core.size(), 22u);
  for (std::string_view name : core) EXPECT_EQ(names.count(name), 1u) << name;
  // Lookup is exact: a trailing space or an empty name finds nothing.
  EXPECT_EQ(find_tool("quorvalent_status "), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
}

TEST(Envelopes, WriteKeysInByteOrderAndNullForNoId) {
  // The keys come out in byte order, and a missing id is written as null.
  EXPECT_EQ(json::to_compact(ok_response(json::Value("abc"), json::Object{})),
            R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::to_compact(error_response(std::nullopt, -32601, "method not found")),
            R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::to_compact(tool_result(json::Value(1), parse(R"({"ok":true})"))),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}],"structuredContent":{"ok":true}}})");
  // A null value still gets a text item, containing null.
  EXPECT_EQ(json::to_compact(tool_result(json::Value(1), json::Value())),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}],"structuredContent":null}})");
  EXPECT_EQ(json::to_compact(tool_result(json::Value(1), json::Value("x"))),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"\"x\"","type":"text"}],"structuredContent":"x"}})");
}

TEST(Envelopes, ToolResultTextIsTheCompactValue) {
  // The text item must be the compact form of the value, so keys are reordered and escapes are
  // normalised. structuredContent must equal the parsed value.
  for (const char* value : {R"({"z":[1,-2,1.5,"\u00e9\n"],"a":{"y":null,"b":false}})", "[]", "0", "\"\""}) {
    json::Value parsed = parse(value);
    json::Value answer = tool_result(std::nullopt, parsed);
    const json::Value* result = answer.find("result");
    ASSERT_NE(result, nullptr);
    const json::Value& text = (*result->find("content")->as_array())[0];
    EXPECT_EQ(*text.find("text")->as_string(), json::to_compact(parsed)) << value;
    EXPECT_EQ(*result->find("structuredContent"), parsed) << value;
  }
}

// The answer text built from the value's compact text alone is the compact
// text of the whole envelope: ids of every kind, escapes, non-finite numbers.
TEST(Envelopes, ToolResultTextIsTheCompactEnvelope) {
  const std::vector<std::optional<json::Value>> ids = {std::nullopt, json::Value(7), json::Value("a\"b"),
                                                       json::Value(-2), json::Value(1.5)};
  // JSON text cannot spell NaN, so this value is built directly to cover a non-finite number.
  json::Value nan_score = json::Object{{"score", std::numeric_limits<double>::quiet_NaN()}};
  std::vector<json::Value> values = {nan_score};
  for (const char* value : {R"({"z":[1,-2,1.5,"\u00e9\n\\ \"q\" \u0001"],"a":{"y":null,"b":false}})", "[]",
                            "0", "\"\"", R"("{\"metadata\":\"x\"}")", "null"}) {
    values.push_back(parse(value));
  }
  for (const auto& id : ids) {
    for (const json::Value& value : values) {
      // Every id is paired with every value: the text of tool_result_text must equal the compact
      // form of the envelope tool_result builds.
      EXPECT_EQ(tool_result_text(id, value), json::to_compact(tool_result(id, value)))
          << json::to_compact(value);
    }
  }
}

TEST(Envelopes, EncodedRecordIsNullWithoutAJsonForm) {
  MemoryRecord record;
  record.id = "drawer_1";
  record.content = "c";
  json::Value value = encoded(record);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(json::to_compact(*value.find("id")), R"("drawer_1")");
  EXPECT_EQ(json::to_compact(value).substr(0, 12), R"({"agent_id":)");
  // A time stamp beyond 64 bits has no JSON form, so encoding the whole record gives null instead
  // of an error.
  record.lifecycle.last_used_unix_ms = static_cast<u128>(UINT64_MAX) + 1;
  EXPECT_TRUE(encoded(record).is_null());
}

// A handler that answers the arguments it was given, so that the test sees
// what the dispatcher passed on.
ToolOutcome echo_arguments(const std::filesystem::path&, const json::Value& arguments) {
  return json::Value(json::Object{{"arguments", arguments}});
}

// Fails every call with a fixed message, so only the row's error code varies.
ToolOutcome always_fails(const std::filesystem::path&, const json::Value&) {
  return err(std::string("drawer not found: d1"));
}

json::Value takes_both_sample(const std::filesystem::path& store_dir, const json::Value& arguments) {
  return json::Object{{"store", store_dir.string()}, {"arguments", arguments}};
}
json::Value takes_nothing_sample() { return json::Value("constant"); }

TEST(Dispatch, PassesTheArgumentsMemberAsItIs) {
  const ToolRow row{"quorvalent_echo", echo_arguments, kToolError};
  struct Case {
    const char* params;
    const char* structured;
  };
  // Missing arguments arrive as an empty object. Any present arguments, even null, an array or a
  // string, are passed on unchanged.
  const std::vector<Case> cases = {
      {R"({"name":"quorvalent_echo"})", R"({"arguments":{}})"},
      {R"({"name":"quorvalent_echo","arguments":null})", R"({"arguments":null})"},
      {R"({"name":"quorvalent_echo","arguments":[1,2]})", R"({"arguments":[1,2]})"},
      {R"({"name":"quorvalent_echo","arguments":"s"})", R"({"arguments":"s"})"},
      {R"({"name":"quorvalent_echo","arguments":{"limit":3}})", R"({"arguments":{"limit":3}})"},
  };
  for (const Case& c : cases) {
    json::Value answer = parse(call_tool_row(row, json::Value(2), parse(c.params), "/nowhere/store"));
    EXPECT_EQ(json::to_compact(*answer.find("result")->find("structuredContent")), c.structured) << c.params;
  }
}

TEST(Dispatch, AnswersHandlerErrorsWithTheRowCode) {
  // The same handler error takes the code of the row that dispatched it.
  for (int64_t code : {kToolError, kInternalError}) {
    const ToolRow row{"quorvalent_fails", always_fails, code};
    EXPECT_EQ(call_tool_row(row, json::Value(3), json::Object{}, "/s"),
              R"({"error":{"code":)" + std::to_string(code) +
                  R"(,"message":"drawer not found: d1"},"id":3,"jsonrpc":"2.0"})");
  }
}

TEST(Dispatch, AdaptersHandEachToolItsOwnInputs) {
  // takes_store_dir_and_arguments hands the sample both the store path and the arguments.
  // takes_nothing ignores both, so the array [7] does not reach the sample.
  const ToolRow both{"quorvalent_both", takes_store_dir_and_arguments<takes_both_sample>, kToolError};
  EXPECT_EQ(json::to_compact(*parse(call_tool_row(both, std::nullopt, parse(R"({"arguments":{"a":1}})"), "/h/store"))
                                  .find("result")
                                  ->find("structuredContent")),
            R"({"arguments":{"a":1},"store":"/h/store"})");
  const ToolRow nothing{"quorvalent_doc", takes_nothing<takes_nothing_sample>, kToolError};
  EXPECT_EQ(json::to_compact(*parse(call_tool_row(nothing, std::nullopt, parse(R"({"arguments":[7]})"), "/h/store"))
                                  .find("result")
                                  ->find("structuredContent")),
            R"("constant")");
}

TEST(Profile, ReadsTheVariableStrictly) {
  struct Case {
    std::optional<std::string> raw;
    const char* outcome;
  };
  const char* kOneOf = "QUORVALENT_MCP_TOOL_PROFILE must be one of: full, core";
  // Unset, empty or blank values mean full. Surrounding white space, Unicode white space included,
  // is trimmed. Names are case-sensitive, and inner spaces are refused. A byte that is not valid
  // UTF-8 gets its own message.
  const std::vector<Case> cases = {
      {std::nullopt, "full"},
      {"", "full"},
      {"  \t ", "full"},
      {"full", "full"},
      {"core", "core"},
      {" \tcore\n", "core"},
      {"\xE2\x80\x83" "core", "core"},  // an em space is Unicode white space
      {"Core", kOneOf},
      {"FULL", kOneOf},
      {"co re", kOneOf},
      {"\xFF", "QUORVALENT_MCP_TOOL_PROFILE must contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto profile = McpToolProfile::from_value(c.raw);
    EXPECT_EQ(profile.ok() ? std::string(profile->name()) : profile.error(), c.outcome) << c.raw.value_or("<unset>");
  }
}

TEST(Profile, GateRefusesOnlyCatalogueToolsOutsideTheProfile) {
  const std::string refused =
      R"({"error":{"code":-32601,"message":"tool is not available in the selected MCP tool profile"},"id":1,"jsonrpc":"2.0"})";
  const std::string unknown = R"({"error":{"code":-32602,"message":"unknown tool"},"id":1,"jsonrpc":"2.0"})";
  auto gate = [](const McpToolProfile& profile, const char* params) {
    return handle_profiled_tool_call(json::Value(1), parse(params), "/nowhere/store", profile);
  };
  // The core profile refuses a catalogue tool it lacks with -32601, and full lets the same tool
  // through. A misspelled name or a missing name is an unknown tool (-32602) rather than a
  // refusal.
  EXPECT_EQ(gate(McpToolProfile::core(), R"({"name":"quorvalent_kg_add"})"), refused);
  EXPECT_NE(gate(McpToolProfile::full(), R"({"name":"quorvalent_kg_add"})"), refused);
  EXPECT_NE(gate(McpToolProfile::core(), R"({"name":"quorvalent_search"})"), refused);
  EXPECT_EQ(gate(McpToolProfile::core(), R"({"name":"quorvalent_kg_add "})"), unknown);
  EXPECT_EQ(gate(McpToolProfile::core(), R"({"arguments":{}})"), unknown);
}

TEST(Messages, ToolsListCountsTheProfile) {
  for (const McpToolProfile& profile : {McpToolProfile::full(), McpToolProfile::core()}) {
    json::Value list = tools_list_result(profile);
    // Core lists 22 tools and full lists 128, and _meta reports the full count under both
    // profiles.
    size_t expected = profile == McpToolProfile::core() ? 22 : 128;
    EXPECT_EQ(list.find("tools")->as_array()->size(), expected);
    EXPECT_EQ(json::to_compact(*list.find("_meta")),
              R"({"quorvalent":{"exposedToolCount":)" + std::to_string(expected) +
                  R"(,"fullToolCount":128,"invocationEnforced":true,"toolProfile":")" + std::string(profile.name()) +
                  R"("}})");
  }
}

TEST(Messages, NotificationsRunButAreNotAnswered) {
  const std::filesystem::path store = "/nowhere/store";
  // A message without an id is a notification: it is handled but gets no answer.
  EXPECT_FALSE(handle_json_message_with_profile_and_scope(R"({"jsonrpc":"2.0","method":"ping"})", store,
                                                          McpToolProfile::full()));
  // An explicit null id is not a notification, so the ping is answered with a null id.
  auto answered = handle_json_message_with_profile_and_scope(R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                                                             store, McpToolProfile::full());
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, R"({"id":null,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace qv
