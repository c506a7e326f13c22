// Resources and prompts through the real quorvalent-mcp: the answer lines as
// a client reads them.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// Parses one answer line. A line that is not JSON records a non-fatal failure that shows the line,
// and a default-constructed value comes back, so the test still reaches its later checks.
json::Value parse_answer(const std::string& line) {
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed.ok()) << line;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

// Each test gets a fresh TempDir, so every server session starts from its own empty directory.
class ResourcesAndPrompts : public ::testing::Test {
 protected:
  // The spawned server's QUORVALENT_HOME points to a "home" path inside this test's own TempDir.
  Environment home_env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  TempDir temp_;
};

TEST_F(ResourcesAndPrompts, ResourcesListPrintsPrioritiesAsFloatingPointNumbers) {
  McpSession session(home_env());
  // The cursor "c" is sent only to show that the listing ignores it: the request at the end of the
  // test has no params and must return these very bytes.
  std::string line = session.request(R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":"c"}})");
  // Top-level members come out in sorted order (id, jsonrpc, result). Priority 1.0 keeps its ".0",
  // so it reads as a floating-point number and not as an integer.
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"resources":[{"annotations":{"audience":["assistant","user"],"priority":1.0},)"))
      << line.substr(0, 200);
  EXPECT_NE(line.find(R"("priority":0.868475},"description":"Contract-only read-only peer-RPC response display)"),
            std::string::npos);
  json::Value answer = parse_answer(line);
  // 45 is the catalogue size that resources_test also checks in process.
  EXPECT_EQ(answer.find("result")->find("resources")->as_array()->size(), 45u);
  // The id is reused on purpose, so only a difference caused by the cursor could make the two
  // lines differ.
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"), line);
}

TEST_F(ResourcesAndPrompts, ResourcesReadAnswersTheTextOrError32002) {
  McpSession session(home_env());
  std::string contract = session.request(
      R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quorvalent://agent-memory/contract"}})");
  EXPECT_TRUE(contract.starts_with(
      R"({"id":2,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"text/markdown","text":"# Quorvalent Agent Memory Contract\n\n- Retrieval is local-first and no-LLM.\n- )"))
      << contract.substr(0, 200);
  EXPECT_TRUE(contract.ends_with(R"(without changing retrieval.","uri":"quorvalent://agent-memory/contract"}]}})"));
  json::Value answer = parse_answer(contract);
  // 1119 is the size of the unescaped text after parsing, not of the escaped bytes on the line.
  EXPECT_EQ((*answer.find("result")->find("contents")->as_array())[0].find("text")->as_string()->size(), 1119u);

  // URI lookup is case-sensitive. "Mesh" is not the catalogue's "mesh", so this URI is unknown and
  // gets code -32002.
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"quorvalent://Mesh/status"}})"),
            R"({"error":{"code":-32002,"message":"resource not found: quorvalent://Mesh/status"},"id":3,"jsonrpc":"2.0"})");
  // Null params get the same -32002 code as an unknown URI. Only the message changes, and it names
  // the missing uri field.
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":null})"),
            R"({"error":{"code":-32002,"message":"missing string field: uri"},"id":4,"jsonrpc":"2.0"})");
  // finish ends the session. A zero exit code and empty stderr show that the two error answers
  // left the process running normally.
  auto end = session.finish();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.stderr_text, "");
}

TEST_F(ResourcesAndPrompts, PromptsGetAnswersTheMessageOrError32602) {
  McpSession session(home_env());
  json::Value list = parse_answer(session.request(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"));
  EXPECT_EQ(list.find("result")->find("prompts")->as_array()->size(), 10u);

  // A known prompt that lacks its required argument answers -32602. So does an unknown prompt name
  // in the next request, whereas resources/read used -32002.
  EXPECT_EQ(session.request(
                R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"quorvalent_agent_memory_context"}})"),
            R"({"error":{"code":-32602,"message":"missing string field: task"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(session.request(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"quorvalent_mesh_pairing"}})"),
            R"({"error":{"code":-32602,"message":"unknown prompt: quorvalent_mesh_pairing"},"id":3,"jsonrpc":"2.0"})");

  // The argument text goes into the user message verbatim. The source URI and modality hint were
  // not passed, so they appear as "not provided" and "text_or_unknown".
  std::string line = session.request(
      R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"quorvalent_memory_capture_review","arguments":{"session_context":"We moved to Oslo."}}})");
  EXPECT_TRUE(line.starts_with(
      R"({"id":4,"jsonrpc":"2.0","result":{"description":"Review candidate memories before saving them to the local Quorvalent store.","messages":[{"content":{"text":"Review this context for possible local Quorvalent memory proposals:\n\nWe moved to Oslo.\n\nSource URI: not provided\nModality hint: text_or_unknown\n\nOnly propose memories)"))
      << line.substr(0, 400);
  // Checking only the start and the end pins the framing of the answer: one user message whose
  // content is of type text.
  EXPECT_TRUE(line.ends_with(R"(ambiguous personal material.","type":"text"},"role":"user"}]}})"));
}

}  // namespace
}  // namespace qv
