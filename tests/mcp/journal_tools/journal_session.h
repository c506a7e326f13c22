#pragma once
// The fixture of the journal tool end-to-end tests: the real quorvalent-mcp
// on a fresh temporary home, one call per request line, with the exact
// answer lines a result or an error text gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv::testing {

class JournalSession : public ::testing::Test {
 protected:
  JournalSession() : session_(std::make_unique<McpSession>(env())) {}

  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  std::filesystem::path store_dir() const { return temp_.path() / "home" / "store"; }

  // A new server on an empty home, for a case that needs a store of its own.
  void start_on_a_fresh_home() {
    session_.reset();
    std::filesystem::remove_all(temp_.path() / "home");
    session_ = std::make_unique<McpSession>(env());
  }

  std::string call(const std::string& tool, const std::string& arguments = "{}") {
    return session_->request(call_line(tool, arguments));
  }

  // The structured result of a call that must succeed.
  json::Value result(const std::string& tool, const std::string& arguments = "{}") {
    std::string line = call(tool, arguments);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return json::Value();
    const json::Value* answer = parsed->find("result");
    const json::Value* structured = answer ? answer->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << tool << " " << arguments << " answered " << line;
    return structured ? *structured : json::Value();
  }

  std::string compact(const std::string& tool, const std::string& arguments = "{}") {
    return json::to_compact(result(tool, arguments));
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
};

}  // namespace qv::testing
