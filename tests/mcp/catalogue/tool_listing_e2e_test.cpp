// tools/list through the real quorvalent-mcp: each profile lists its table's
// tools in the table's order, every descriptor whole as the catalogue builds it.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/server/profile.h"
#include "mcp/catalogue/tool_catalogue.h"
#include "tests/mcp/catalogue/core_profile_order.h"
#include "tests/mcp/mcp_process.h"

namespace qv {
namespace {

using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// The one request every listing test sends; each test starts its own server, so reusing id 1
// cannot clash.
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

class ToolListing : public ::testing::Test {
 protected:
  // Points QUORVALENT_HOME at a directory inside this test's temporary tree, so the server never
  // reads a real home, and picks the tool profile through the environment.
  Environment env(const std::string& profile) const {
    return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}, {"QUORVALENT_MCP_TOOL_PROFILE", profile}};
  }

  // The answer to one tools/list under `profile`, parsed.
  json::Value list(const std::string& profile) const {
    // A fresh server process is started for every listing, so one profile's run cannot affect
    // another's.
    McpSession session(env(profile));
    std::string line = session.request(kList);
    // finish() ends the process; a non-zero exit fails the test even when the reply itself was
    // well formed.
    EXPECT_EQ(session.finish().exit_code, 0);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    // On a reply that is not JSON this returns a null value, so the lookups that follow find
    // nothing and the assertions fail instead of crashing.
    return parsed.ok() ? std::move(parsed.value()) : json::Value();
  }

  TempDir temp_;
};

// Falls back to a static empty array when result, tools or the array type is missing, so callers
// can always take a reference and fail on the size check.
const json::Array& tools_of(const json::Value& answer) {
  static const json::Array kNone;
  const json::Value* result = answer.find("result");
  const json::Value* tools = result ? result->find("tools") : nullptr;
  return tools && tools->is_array() ? *tools->as_array() : kNone;
}

std::string meta_of(const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* meta = result ? result->find("_meta") : nullptr;
  return meta ? json::to_compact(*meta) : "<none>";
}

TEST_F(ToolListing, CoreProfileListsItsTwentyTwoToolsInItsOwnOrder) {
  json::Value answer = list("core");
  EXPECT_EQ(meta_of(answer),
            R"({"quorvalent":{"exposedToolCount":22,"fullToolCount":128,"invocationEnforced":true,"toolProfile":"core"}})");
  const json::Array& tools = tools_of(answer);
  const std::vector<std::string> expected(std::begin(kCoreOrder), std::end(kCoreOrder));
  // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of the listed
  // tools.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each listed descriptor must equal, member for member, what the catalogue builds for the name
    // at the same position; the name is printed to show which position differs.
    EXPECT_EQ(json::to_compact(tools[i]), json::to_compact(tool_descriptor(expected[i]))) << expected[i];
  }
  // Pins the first descriptor as literal text, so a change inside tool_descriptor itself, which
  // the loop above would simply follow, still fails here.
  EXPECT_EQ(
      json::to_compact(tools.front()),
      R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"Status"},)"
      R"("description":"Report local store, WAL, search-cache, and acceleration readiness for this device without returning memory content.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"quorvalent_status"})");
}

TEST_F(ToolListing, FullProfileListsEveryDescriptorInTableOrder) {
  json::Value answer = list("full");
  EXPECT_EQ(meta_of(answer),
            R"({"quorvalent":{"exposedToolCount":128,"fullToolCount":128,"invocationEnforced":true,"toolProfile":"full"}})");
  const json::Array& tools = tools_of(answer);
  // full_tool_names gives the catalogue table's order, which the full profile must reproduce
  // exactly.
  auto names = full_tool_names();
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(json::to_compact(tools[i]), json::to_compact(tool_descriptor(names[i]))) << names[i];
  }
}

}  // namespace
}  // namespace qv
