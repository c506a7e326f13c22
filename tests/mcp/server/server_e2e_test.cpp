// End-to-end tests of the server: the real quorvalent-mcp on a
// temporary home, exact answer lines compared byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::run_mcp;
using qv::testing::TempDir;

// The initialize request shared by several tests; its protocolVersion is echoed back, while
// nothing of its clientInfo or capabilities appears in the expected answer.
const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Keys appear in sorted order at every level (id, jsonrpc, result; capabilities, protocolVersion,
// serverInfo), which is the order the server writes, so the whole line can be compared as a
// string.
const std::string kInitializeAnswer =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quorvalent-cleanroom","version":"0.1.0"}}})";
// The -32600 answer for a line that is valid JSON but not a single request object, such as a batch
// array or a bare scalar; no id can be taken from such a line, so the id is null.
const std::string kInvalidRequestNullId =
    R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":null,"jsonrpc":"2.0"})";
// A ping with a string id, sent after a case line; answers come back in order, so reading the
// marker's answer next proves the line before it wrote nothing.
const std::string kMarker = R"({"jsonrpc":"2.0","id":"marker","method":"ping"})";
const std::string kMarkerAnswer = R"({"id":"marker","jsonrpc":"2.0","result":{}})";

// Each test gets a fresh TempDir; the server's home is its "home" subdirectory, which the fixture
// never creates, and OpensNothingForFrameMethods relies on that.
class Frame : public ::testing::Test {
 protected:
  Environment home_env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  // The profile value is passed exactly as given, so tests can try blanks, padding, capitals and
  // bytes that are not UTF-8.
  Environment core_env(const std::string& profile) const {
    Environment env = home_env();
    env["QUORVALENT_MCP_TOOL_PROFILE"] = profile;
    return env;
  }
  TempDir temp_;
};

// A line that fails to parse records a non-fatal failure that shows the line and yields a default
// json::Value, so later lookups find nothing instead of ending the test.
json::Value parse_answer(const std::string& line) {
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed.ok()) << line;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

// After two answers the session is finished: the server must exit 0 with nothing more on standard
// output and nothing at all on standard error.
TEST_F(Frame, InitializeAnswersTheConstantLine) {
  McpSession session(home_env());
  EXPECT_EQ(session.request(kInitialize), kInitializeAnswer);
  // Stateless: a second initialize gets the same answer.
  EXPECT_EQ(session.request(kInitialize), kInitializeAnswer);
  auto end = session.finish();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.stdout_text, "");
  EXPECT_EQ(end.stderr_text, "");
}

// One input line, the label shown when it fails, and the exact line it must produce.
struct LineCase {
  const char* what;
  std::string line;
  std::string answer;  // empty: nothing may be written for this line
};

// Params become `arrays` nested empty arrays, e.g. nested_ping(2) ends in "params":[[]]}; with the
// outer object the nesting depth is arrays + 1, so 126 gives 127 levels.
std::string nested_ping(int arrays) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}

// All cases run in order through one server, so each one also checks that the lines before it left
// the server answering.
std::vector<LineCase> frame_cases() {
  // Only its length is used: the brackets start at column size + 1, so size + 127 is the column of
  // the 127th '[', which makes the 128th level counting the outer object.
  const std::string prefix_len = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  // Parse-error columns are 1-based and count leading blanks, e.g. "{}x" reports column 3 at the x
  // and "  {}x" column 5; every message text is matched exactly.
  return {
      {"batch is refused whole", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequestNullId},
      {"string message", R"("ping")", kInvalidRequestNullId},
      {"number message", "42", kInvalidRequestNullId},
      {"boolean message", "true", kInvalidRequestNullId},
      {"null message", "null", kInvalidRequestNullId},
      {"unterminated object", "{",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"trailing characters", "{}x",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 3"},"id":null,"jsonrpc":"2.0"})"},
      {"leading blanks count in the column", "  {}x",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 5"},"id":null,"jsonrpc":"2.0"})"},
      {"short hex escape", R"(["\u1"])",
       R"({"error":{"code":-32700,"message":"parse error: unexpected end of hex escape at line 1 column 7"},"id":null,"jsonrpc":"2.0"})"},
      {"hex escape cut by the end of the line", R"(["\u12)",
       R"({"error":{"code":-32700,"message":"parse error: unexpected end of hex escape at line 1 column 6"},"id":null,"jsonrpc":"2.0"})"},
      {"short hex escape with room after it", R"(["\u1"]   )",
       R"({"error":{"code":-32700,"message":"parse error: unexpected end of hex escape at line 1 column 6"},"id":null,"jsonrpc":"2.0"})"},
      {"broken line with an id answers id null", R"({"id":5,)",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 8"},"id":null,"jsonrpc":"2.0"})"},
      {"notification runs unanswered", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"null id is answered", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"missing jsonrpc", R"({"id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":7,"jsonrpc":"2.0"})"},
      {"numeric jsonrpc", R"({"jsonrpc":2.0,"id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":7,"jsonrpc":"2.0"})"},
      {"padded jsonrpc", R"({"jsonrpc":"2.0 ","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":7,"jsonrpc":"2.0"})"},
      {"extra members are ignored", R"({"jsonrpc":"2.0","id":7,"method":"ping","extra":1})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"missing method", R"({"jsonrpc":"2.0","id":7})",
       R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":7,"jsonrpc":"2.0"})"},
      {"numeric method", R"({"jsonrpc":"2.0","id":7,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid JSON-RPC request"},"id":7,"jsonrpc":"2.0"})"},
      {"bad method without id is still answered", R"({"jsonrpc":"2.0","method":5})", kInvalidRequestNullId},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":"a","method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"unknown method without id is dropped", R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {"cancelled notification is dropped", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", ""},
      {"initialized with an id is answered", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {"last duplicate member wins", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"templates list is empty", R"({"jsonrpc":"2.0","id":4,"method":"resources/templates/list","params":{"cursor":"x"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {"resources/read without params", R"({"jsonrpc":"2.0","id":6,"method":"resources/read"})",
       R"({"error":{"code":-32002,"message":"missing string field: uri"},"id":6,"jsonrpc":"2.0"})"},
      {"resources/read of a numeric uri", R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":41}})",
       R"({"error":{"code":-32002,"message":"missing string field: uri"},"id":6,"jsonrpc":"2.0"})"},
      {"resources/read of an unknown uri",
       R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"quorvalent://mesh/status/"}})",
       R"({"error":{"code":-32002,"message":"resource not found: quorvalent://mesh/status/"},"id":6,"jsonrpc":"2.0"})"},
      {"prompts/get without a name", R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"missing string field: name"},"id":8,"jsonrpc":"2.0"})"},
      {"prompts/get of an unknown prompt", R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"Nope "}})",
       R"({"error":{"code":-32602,"message":"unknown prompt: Nope "},"id":8,"jsonrpc":"2.0"})"},
      {"127 levels parse", nested_ping(126), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"128 levels are refused", nested_ping(127),
       R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column )" +
           std::to_string(prefix_len.size() + 127) + R"("},"id":null,"jsonrpc":"2.0"})"},
  };
}

// The case line and the marker are both sent before anything is read, so a stray answer would take
// the marker's place and fail the marker check; value_or turns a missing line into a mismatch.
TEST_F(Frame, AnswersEveryFrameErrorExactly) {
  McpSession session(home_env());
  for (const LineCase& c : frame_cases()) {
    session.send(c.line);
    // The marker's answer must come next when nothing is due for the line.
    session.send(kMarker);
    if (!c.answer.empty()) {
      EXPECT_EQ(session.read_line().value_or("<none>"), c.answer) << c.what;
    }
    EXPECT_EQ(session.read_line().value_or("<none>"), kMarkerAnswer) << c.what;
  }
  EXPECT_EQ(session.finish().exit_code, 0);
}

// The id is echoed as the JSON value it was: the largest 64-bit unsigned integer keeps every
// digit, 1.5 stays 1.5, and an object id is written again with its keys sorted at every level, as
// the last pair shows.
TEST_F(Frame, EchoesTheIdInEveryJsonType) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {R"("abc")", R"("abc")"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {R"([1,"a",null])", R"([1,"a",null])"},
      {R"({"z":1,"a":{"y":[],"b":{}}})", R"({"a":{"b":{},"y":[]},"z":1})"},
  };
  McpSession session(home_env());
  for (const auto& [id, echoed] : ids) {
    EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"id":)" + echoed + R"(,"jsonrpc":"2.0","result":{}})")
        << id;
    // An unknown method echoes the same id in its -32601 error, so the echo does not depend on
    // success.
    EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope"})"),
              R"({"error":{"code":-32601,"message":"method not found"},"id":)" + echoed + R"(,"jsonrpc":"2.0"})")
        << id;
  }
}

TEST_F(Frame, SkipsBlankLinesAndHandlesLineEndings) {
  // Spaces, tabs, a lone carriage return, an ideographic space and an empty
  // line give nothing; CRLF counts as a line end; the last line needs no line
  // feed and its answer gets one.
  std::string input = "   \n\t\t\n\r\n\xE3\x80\x80\n\n";
  input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  input += "\r\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // Runs the server on the whole input and returns once it has exited with its two streams and
  // exit code.
  auto end = run_mcp(home_env(), input);
  EXPECT_EQ(end.stdout_text,
            R"({"id":1,"jsonrpc":"2.0","result":{}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n");
  EXPECT_EQ(end.stderr_text, "");
  EXPECT_EQ(end.exit_code, 0);
}

// End of input before any line is a normal exit with nothing written.
TEST_F(Frame, EmptyInputEndsQuietly) {
  auto end = run_mcp(home_env(), "");
  EXPECT_EQ(end.stdout_text, "");
  EXPECT_EQ(end.stderr_text, "");
  EXPECT_EQ(end.exit_code, 0);
}

TEST_F(Frame, InvalidUtf8AfterGoodLinesIsFatal) {
  std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"p\xFFing\"}\n" +
                      R"({"jsonrpc":"2.0","id":4,"method":"ping"})" + "\n";
  auto end = run_mcp(home_env(), input);
  EXPECT_EQ(end.stdout_text,
            R"({"id":1,"jsonrpc":"2.0","result":{}})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{}})"
            "\n");
  EXPECT_EQ(end.stderr_text, "quorvalent-mcp error: stream did not contain valid UTF-8\n");
  EXPECT_EQ(end.exit_code, 1);
}

// `fatal` is the text expected after "quorvalent-mcp error: " on standard error.
struct StartCase {
  const char* what;
  Environment env;
  std::string fatal;
};

// Every case sends a valid initialize and still gets no output, so the environment is checked
// before input is read; a missing home is reported ahead of a bad profile, a blank QUORVALENT_HOME
// falls through to HOME, and the profile match is case-sensitive.
TEST_F(Frame, StartUpFailuresAreFatalBeforeAnyInput) {
  const std::vector<StartCase> cases = {
      {"no home at all", {}, "MissingHome"},
      {"no home wins over a bad profile", {{"QUORVALENT_MCP_TOOL_PROFILE", "Core"}}, "MissingHome"},
      {"blank home and HOME not UTF-8", {{"QUORVALENT_HOME", "  "}, {"HOME", "/tmp/\xFF"}}, "MissingHome"},
      {"profile in capitals", core_env("Core"), "QUORVALENT_MCP_TOOL_PROFILE must be one of: full, core"},
      {"profile FULL", core_env("FULL"), "QUORVALENT_MCP_TOOL_PROFILE must be one of: full, core"},
      {"profile not UTF-8", core_env("co\xFFre"), "QUORVALENT_MCP_TOOL_PROFILE must contain valid UTF-8"},
  };
  for (const StartCase& c : cases) {
    auto end = run_mcp(c.env, kInitialize + "\n");
    EXPECT_EQ(end.stdout_text, "") << c.what;
    EXPECT_EQ(end.stderr_text, "quorvalent-mcp error: " + c.fatal + "\n") << c.what;
    EXPECT_EQ(end.exit_code, 1) << c.what;
  }
}

// HOME or USERPROFILE can supply the home, and a QUORVALENT_HOME of a single space gives way to
// HOME; each case must answer initialize normally.
TEST_F(Frame, HomeFromHomeOrUserProfileStartsTheServer) {
  const std::vector<Environment> envs = {
      {{"HOME", temp_.path().string()}},
      {{"USERPROFILE", temp_.path().string()}},
      {{"QUORVALENT_HOME", " "}, {"HOME", temp_.path().string()}},
  };
  for (const Environment& env : envs) {
    auto end = run_mcp(env, kInitialize + "\n");
    EXPECT_EQ(end.stdout_text, kInitializeAnswer + "\n");
    EXPECT_EQ(end.exit_code, 0);
  }
}

// Arguments such as "--help" and "serve" are not acted on: the server still reads requests from
// standard input and exits 0.
TEST_F(Frame, CommandLineArgumentsChangeNothing) {
  McpSession session(home_env(), {"--help", "serve"});
  EXPECT_EQ(session.request(kInitialize), kInitializeAnswer);
  EXPECT_EQ(session.finish().exit_code, 0);
}

// Closing the server's standard output before the ping makes the write of its answer fail; the
// message carries the OS error text and number, and the exit code is 1.
TEST_F(Frame, ClosedOutputIsAFatalWriteError) {
  McpSession session(home_env());
  session.close_output();
  session.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto end = session.finish();
  EXPECT_EQ(end.stderr_text, "quorvalent-mcp error: Broken pipe (os error 32)\n");
  EXPECT_EQ(end.exit_code, 1);
}

// After answering every frame method, the temporary directory is still empty, so not even the home
// directory was created by them.
TEST_F(Frame, OpensNothingForFrameMethods) {
  McpSession session(home_env());
  for (const char* method : {"initialize", "ping", "tools/list", "resources/list", "resources/templates/list",
                             "prompts/list", "notifications/initialized"}) {
    std::string answer = session.request(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"}");
    EXPECT_NE(answer.find(R"("result":)"), std::string::npos) << method << ": " << answer;
  }
  EXPECT_EQ(session.finish().exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

// Tool names in list order; a missing or non-array result.tools gives an empty list, and an entry
// without a string name adds "<no name>" so the count still matches.
std::vector<std::string> listed_names(const json::Value& answer) {
  std::vector<std::string> names;
  const json::Value* tools = answer.find("result") ? answer.find("result")->find("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return names;
  for (const json::Value& tool : *tools->as_array()) {
    const json::Value* name = tool.find("name");
    names.push_back(name && name->is_string() ? *name->as_string() : "<no name>");
  }
  return names;
}

std::string meta_of(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* meta = result ? result->find("_meta") : nullptr;
  return meta ? json::to_compact(*meta) : "<none>";
}

TEST_F(Frame, ToolsListFollowsTheProfileTable) {
  // Params is a string here, and tools/list still answers with the full list.
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":"anything"})";
  {
    McpSession session(home_env());
    json::Value answer = parse_answer(session.request(list));
    EXPECT_EQ(meta_of(answer),
              R"({"quorvalent":{"exposedToolCount":128,"fullToolCount":128,"invocationEnforced":true,"toolProfile":"full"}})");
    auto names = listed_names(answer);
    // ASSERT so that the index lookups below stay in range.
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names.front(), "quorvalent_status");
    EXPECT_EQ(names[111], "quorvalent_delete_drawer");
    EXPECT_EQ(names[118], "quorvalent_get_drawer");
    EXPECT_EQ(names.back(), "quorvalent_wal_verify");
  }
  // An empty or all-blank profile selects the full list of 128 tools.
  for (const char* blank : {"", "   "}) {
    McpSession session(core_env(blank));
    EXPECT_EQ(listed_names(parse_answer(session.request(list))).size(), 128u) << "[" << blank << "]";
  }
  // Spaces and tabs around "core" are trimmed; the core list then has 22 tools while fullToolCount
  // stays 128.
  McpSession session(core_env(" \tcore\t "));
  json::Value answer = parse_answer(session.request(list));
  EXPECT_EQ(meta_of(answer),
            R"({"quorvalent":{"exposedToolCount":22,"fullToolCount":128,"invocationEnforced":true,"toolProfile":"core"}})");
  const std::vector<std::string> core = {
      "quorvalent_status",          "quorvalent_model_vendor_context_adapter",
      "quorvalent_memory_answer_finalize", "quorvalent_search",
      "quorvalent_context_pack",    "quorvalent_check_duplicate",
      "quorvalent_add_drawer",      "quorvalent_get_drawer",
      "quorvalent_list_drawers",    "quorvalent_update_drawer",
      "quorvalent_delete_drawer",   "quorvalent_restore_drawer",
      "quorvalent_list_tombstones", "quorvalent_propose_memory",
      "quorvalent_propose_session_memories", "quorvalent_list_memory_proposals",
      "quorvalent_review_memory_proposal",   "quorvalent_apply_memory_proposal",
      "quorvalent_memory_feedback", "quorvalent_tenant_export",
      "quorvalent_tenant_delete",   "quorvalent_wal_verify",
  };
  // Compared as a whole, so both the set of core tools and their order are fixed.
  EXPECT_EQ(listed_names(answer), core);
}

// Params is inserted as raw text, so cases can pass arrays, strings or bad objects as well as
// objects.
std::string call(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}";
}

// The one answer for any name that is not in the catalogue, whatever shape params has.
const std::string kUnknownTool = R"({"error":{"code":-32602,"message":"unknown tool"},"id":9,"jsonrpc":"2.0"})";
const std::string kNotInProfile =
    R"({"error":{"code":-32601,"message":"tool is not available in the selected MCP tool profile"},"id":9,"jsonrpc":"2.0"})";

// Both profiles must give the same answer; name matching is exact, so capitals, a trailing space,
// a cut name and an extended name are all unknown.
TEST_F(Frame, UnknownToolsGetTheDispatcherAnswer) {
  for (const Environment& env : {home_env(), core_env("core")}) {
    McpSession session(env);
    for (const std::string params : {R"({})", R"({"name":5})", R"({"name":null})", R"([1])", R"("x")",
                                     R"({"name":""})", R"({"name":"QUORVALENT_STATUS"})",
                                     R"({"name":"quorvalent_status "})", R"({"name":"quorvalent_statu"})",
                                     R"({"name":"quorvalent_kg_addx","arguments":{}})"}) {
      EXPECT_EQ(session.request(call(params)), kUnknownTool) << params;
    }
    // A tools/call with no params at all gets the unknown-tool answer too.
    EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})"), kUnknownTool);
  }
}

// Catalogue tools outside the core profile get -32601, not the -32602 of an unknown name, so the
// code tells "exists but not exposed" apart from "does not exist".
TEST_F(Frame, CoreProfileRefusesCatalogueToolsOutsideIt) {
  McpSession session(core_env("core"));
  EXPECT_EQ(session.request(call(R"({"name":"quorvalent_kg_add","arguments":{"subject":"a"}})")), kNotInProfile);
  EXPECT_EQ(session.request(call(R"({"name":"quorvalent_production_readiness"})")), kNotInProfile);
  // A tool of the core table reaches the dispatcher.
  json::Value answer = parse_answer(session.request(call(R"({"name":"quorvalent_search","arguments":{}})")));
  // The search may fail on its empty arguments; the check only requires that any error it gives is
  // not the profile refusal.
  const json::Value* error = answer.find("error");
  if (error != nullptr) {
    EXPECT_NE(json::to_compact(*error->find("code")), "-32601");
  }
  // A refused call without an id is refused silently.
  session.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"quorvalent_kg_add"}})");
  // The marker's answer coming first proves nothing was written for the refused notification.
  EXPECT_EQ(session.request(kMarker), kMarkerAnswer);
  EXPECT_EQ(session.finish().exit_code, 0);
}

// Every tool answers either an error envelope or a tool result whose text is
// exactly the compact form of its structured content.
TEST_F(Frame, EveryToolResultCarriesItsValueTwice) {
  McpSession session(home_env());
  json::Value list = parse_answer(session.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  auto names = listed_names(list);
  // ASSERT, because the loop below must run over the whole catalogue to mean anything.
  ASSERT_EQ(names.size(), 128u);
  for (const std::string& name : names) {
    // Every tool is called with empty arguments, so many give errors; an error only has to carry a
    // string message and the request's id 9.
    std::string line = session.request(call(R"({"name":")" + name + R"(","arguments":{}})"));
    json::Value answer = parse_answer(line);
    ASSERT_TRUE(answer.is_object()) << name;
    if (const json::Value* error = answer.find("error")) {
      const json::Value* message = error->find("message");
      EXPECT_TRUE(message != nullptr && message->is_string()) << line;
      EXPECT_EQ(json::to_compact(*answer.find("id")), "9") << line;
      continue;
    }
    const json::Value* result = answer.find("result");
    ASSERT_TRUE(result != nullptr) << line;
    const json::Value* structured = result->find("structuredContent");
    const json::Value* content = result->find("content");
    // A successful call must give structuredContent together with a content array holding exactly
    // one text item.
    ASSERT_TRUE(structured != nullptr && content != nullptr && content->is_array()) << line;
    ASSERT_EQ(content->as_array()->size(), 1u) << line;
    const json::Value& item = (*content->as_array())[0];
    // An item with no type compares a null value against "text" and fails rather than
    // dereferencing a null pointer.
    EXPECT_EQ(json::to_compact(item.find("type") ? *item.find("type") : json::Value()), R"("text")") << line;
    const json::Value* text = item.find("text");
    ASSERT_TRUE(text != nullptr && text->is_string()) << line;
    // The text must be byte for byte the compact form of structuredContent, so the two copies of
    // the value cannot drift apart.
    EXPECT_EQ(*text->as_string(), json::to_compact(*structured)) << name;
  }
}

}  // namespace
}  // namespace qv
