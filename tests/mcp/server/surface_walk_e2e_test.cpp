// Walks every tool, resource and prompt the server lists, each called with
// empty arguments on a fresh home, and checks that each one answers with its
// own result or error: nothing is left as a placeholder.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// Builds one JSON-RPC request line from the id, method and params and parses the single answer
// line. An answer that is not JSON fails the test without stopping it and comes back as a default
// Value, so the walk goes on to the next item.
json::Value request(McpSession& session, int id, const std::string& method, json::Value params) {
  json::Object line{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string answer = session.request(json::to_compact(json::Value(std::move(line))));
  auto parsed = json::parse(answer);
  EXPECT_TRUE(parsed.ok()) << answer;
  return parsed.ok() ? std::move(parsed.value()) : json::Value();
}

// Returns the array under result.<member> of a list answer. It returns an empty array when there
// is no result, the member is missing or it is not an array, and the size assertions below then
// catch the empty list.
json::Array listed(const json::Value& answer, const char* member) {
  const json::Value* result = answer.find("result");
  const json::Value* items = result ? result->find(member) : nullptr;
  return items && items->as_array() ? *items->as_array() : json::Array();
}

TEST(SurfaceWalk, EveryToolResourceAndPromptAnswersWithoutAPlaceholder) {
  TempDir temp;
  // A fresh home has no peers, so no tool posts anywhere.
  Environment env{{"QUORVALENT_HOME", (temp.path() / "home").string()}};
  McpSession session(env);
  int id = 1;

  // Each request takes the next id, so no two requests share one. The tool and resource counts are
  // floors, not exact sizes.
  const json::Array tools = listed(request(session, id++, "tools/list", json::Object{}), "tools");
  ASSERT_GT(tools.size(), 100u);
  for (const json::Value& tool : tools) {
    const std::string name = tool.find("name")->as_string()->str();
    json::Value answer =
        request(session, id++, "tools/call", json::Object{{"name", name}, {"arguments", json::Object{}}});
    // A tool may reject empty arguments with an error; only the placeholder text appearing
    // anywhere in the answer fails it.
    EXPECT_EQ(json::to_compact(answer).find("not built yet"), std::string::npos) << name;
  }

  const json::Array resources = listed(request(session, id++, "resources/list", json::Object{}), "resources");
  ASSERT_GT(resources.size(), 40u);
  for (const json::Value& resource : resources) {
    const std::string uri = resource.find("uri")->as_string()->str();
    json::Value answer = request(session, id++, "resources/read", json::Object{{"uri", uri}});
    // Unlike tools and prompts, a resource read must succeed with a result member, not an error.
    EXPECT_NE(answer.find("result"), nullptr) << uri;
    EXPECT_EQ(json::to_compact(answer).find("not built yet"), std::string::npos) << uri;
  }

  const json::Array prompts = listed(request(session, id++, "prompts/list", json::Object{}), "prompts");
  // Prompts must number exactly ten, so adding or removing one means changing this count.
  ASSERT_EQ(prompts.size(), 10u);
  for (const json::Value& prompt : prompts) {
    const std::string name = prompt.find("name")->as_string()->str();
    json::Value answer =
        request(session, id++, "prompts/get", json::Object{{"name", name}, {"arguments", json::Object{}}});
    EXPECT_EQ(json::to_compact(answer).find("not built yet"), std::string::npos) << name;
  }
  EXPECT_EQ(session.finish().exit_code, 0);
}

}  // namespace
}  // namespace qv
