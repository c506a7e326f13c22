// End-to-end tests of store files changed behind the server's back: a log
// whose last line lost its line feed, and a binary copy of the drawers with a
// changed byte. The real quorvalent-mcp runs on a fresh temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::call_line;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::read_text;
using qv::testing::TempDir;

class DamagedStore : public ::testing::Test {
 protected:
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }
  fs::path store_dir() const { return temp_.path() / "home" / "store"; }

  // The structured result of a call that must succeed.
  json::Value result(McpSession& session, const std::string& tool, const std::string& arguments = "{}") {
    const std::string line = session.request(call_line(tool, arguments));
    auto parsed = json::parse(line);
    const json::Value* answer = parsed.ok() ? parsed->find("result") : nullptr;
    const json::Value* structured = answer ? answer->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << tool << " " << arguments << " answered " << line;
    return structured ? *structured : json::Value();
  }

  std::string compact(McpSession& session, const std::string& tool, const std::string& arguments = "{}") {
    return json::to_compact(result(session, tool, arguments));
  }

  // The same call in a process of its own.
  std::string fresh_compact(const std::string& tool, const std::string& arguments = "{}") {
    McpSession session(env());
    return compact(session, tool, arguments);
  }

  std::string add(McpSession& session, const std::string& content, const std::string& wing = "w") {
    const json::Value added = result(session, "quorvalent_add_drawer",
                                     R"({"content":")" + content + R"(","wing":")" + wing + R"(","room":"r"})");
    const json::Value* id = added.find("drawer_id");
    return id && id->is_string() ? *id->as_string() : std::string();
  }

  static std::string verified(int events) {
    return R"({"events":)" + std::to_string(events) + R"(,"first_error":null,"valid":true})";
  }

  TempDir temp_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fault seen from outside: the add went onto the last line, the server
// went on reporting a valid log, and every later process refused the log.
TEST_F(DamagedStore, AnAddAfterALogLineWithoutItsLineFeedStartsALineOfItsOwn) {
  McpSession session(env());
  for (const char* content : {"first drawer", "second drawer", "third drawer"}) ASSERT_NE(add(session, content), "");
  const fs::path wal = store_dir() / "audit.wal.jsonl";
  std::string text = read_text(wal);
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  std::ofstream(wal, std::ios::binary | std::ios::trunc) << text;

  EXPECT_EQ(compact(session, "quorvalent_wal_verify"), verified(3));
  ASSERT_NE(add(session, "fourth drawer"), "");
  EXPECT_EQ(compact(session, "quorvalent_wal_verify"), verified(4));
  EXPECT_EQ(fresh_compact("quorvalent_wal_verify"), verified(4));
  const std::string after = read_text(wal);
  EXPECT_EQ(after.substr(0, text.size() + 1), text + "\n");
  EXPECT_EQ(lines_of(after).size(), 4u);

  // Later processes go on changing the store.
  McpSession later(env());
  ASSERT_NE(add(later, "fifth drawer"), "");
  EXPECT_EQ(compact(later, "quorvalent_wal_verify"), verified(5));
  EXPECT_EQ(compact(session, "quorvalent_wal_verify"), verified(5));
}

// records.json counts: a changed byte in records.bin (records.json and its
// stamp kept) is never served, nor written back by the next change.
TEST_F(DamagedStore, AChangedByteOfTheBinaryCopyIsNeverServedNorKept) {
  std::string id;
  {
    McpSession session(env());
    ASSERT_NE(add(session, "alpha notes"), "");
    id = add(session, "beta notes", "wingA");
    ASSERT_NE(id, "");
    ASSERT_NE(add(session, "gamma notes"), "");
  }
  const std::string json_before = read_text(store_dir() / "records.json");
  const auto stamp_before = fs::last_write_time(store_dir() / "records.json");
  const std::string bin = read_text(store_dir() / "records.bin");
  const std::size_t at = bin.find("wingA");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bin.find("wingA", at + 1), std::string::npos);
  {
    std::fstream file(store_dir() / "records.bin", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at + 4));
    file.put('B');
  }
  ASSERT_NE(read_text(store_dir() / "records.bin").find("wingB"), std::string::npos);

  const std::string get = R"({"drawer_id":")" + id + R"("})";
  McpSession session(env());
  const json::Value got = result(session, "quorvalent_get_drawer", get);
  ASSERT_NE(got.find("record"), nullptr);
  EXPECT_EQ(json::to_compact(*got.find("record")->find("wing")), R"("wingA")");
  EXPECT_EQ(read_text(store_dir() / "records.json"), json_before);
  EXPECT_EQ(fs::last_write_time(store_dir() / "records.json"), stamp_before);
  EXPECT_EQ(read_text(store_dir() / "records.bin").find("wingB"), std::string::npos);

  ASSERT_NE(add(session, "delta notes"), "");
  EXPECT_EQ(read_text(store_dir() / "records.json").find("wingB"), std::string::npos);
  EXPECT_NE(read_text(store_dir() / "records.json").find("wingA"), std::string::npos);
  const json::Value fresh = json::parse(fresh_compact("quorvalent_get_drawer", get)).value();
  EXPECT_EQ(json::to_compact(*fresh.find("record")->find("wing")), R"("wingA")");
}

}  // namespace
}  // namespace qv
