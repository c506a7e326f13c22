// End-to-end tests of one home shared by several real quorvalent-mcp
// processes, of crashed writes, and of what a purge leaves behind.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::read_text;

// Each server makes this many adds. Results are checked as sets of distinct drawer ids, so every
// add must yield a new id.
constexpr int kAddsPerServer = 200;
// A search runs after every tenth add, 20 per server, so reads of the shared store overlap the
// other process's writes.
constexpr int kSearchEvery = 10;
// Search request ids start here to stay clear of the add ids 1 to kAddsPerServer.
constexpr int kSearchIdBase = 100000;

// Builds one JSON-RPC tools/call line with tool and arguments spliced in raw. The arguments must
// already be JSON text, and the tool name must need no escaping.
std::string call_line(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         tool + R"(","arguments":)" + arguments + "}}";
}

// The content goes inside a JSON string without escaping, so callers pass plain words only.
std::string add_line(int id, const std::string& content) {
  return call_line(id, "quorvalent_add_drawer", R"({"content":")" + content + R"(","wing":"w","room":"r"})");
}

// `kAddsPerServer` adds of "<tag> drawer <i>" (request id i), with a search
// (request id kSearchIdBase + i) after every `kSearchEvery` of them.
std::string pipelined_input(const std::string& tag) {
  std::string input;
  for (int i = 1; i <= kAddsPerServer; ++i) {
    input += add_line(i, tag + " drawer " + std::to_string(i)) + "\n";
    if (i % kSearchEvery == 0) {
      input += call_line(kSearchIdBase + i, "quorvalent_search", R"({"query":"drawer )" + std::to_string(i) + R"("})") +
               "\n";
    }
  }
  return input;
}

struct Answers {
  std::set<std::string> added_ids;  // drawer ids of acknowledged adds
  int failures = 0;                 // answers without a result
  std::string first_failure;
};

// Reads the answer lines of a pipelined run.
void take_answer(const std::string& line, Answers& answers) {
  // A line that does not parse or has no result counts as a failure, and only the first such line
  // is kept for the message. Search answers have a result but no drawer_id, so they count as
  // neither.
  auto parsed = json::parse(line);
  const json::Value* result = parsed.ok() ? parsed->find("result") : nullptr;
  if (result == nullptr) {
    if (answers.failures++ == 0) answers.first_failure = line;
    return;
  }
  const json::Value* structured = result->find("structuredContent");
  const json::Value* id = structured ? structured->find("drawer_id") : nullptr;
  if (id != nullptr && id->is_string()) answers.added_ids.insert(*id->as_string());
}

// Splits stdout into lines and reads each one as an answer.
Answers answers_of(const std::string& stdout_text) {
  Answers answers;
  std::stringstream in(stdout_text);
  for (std::string line; std::getline(in, line);) take_answer(line, answers);
  return answers;
}

// A fresh home directory, in memory when the system offers a tmpfs: these
// tests make hundreds of synced writes, and what they check does not depend
// on the disk.
class MemoryTempDir {
 public:
  MemoryTempDir() {
    std::error_code ec;
    // Falls back to the system temporary directory when /dev/shm is absent or cannot be checked.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qv-shared-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, hence the mutable string.
    // Without a directory the fixture cannot run, so failure throws.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // Copying is deleted so that only one object removes the directory.
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  ~MemoryTempDir() {
    // Removal errors are ignored so the destructor never throws.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class SharedHome : public ::testing::Test {
 protected:
  // Every process the fixture starts shares this home, and nothing creates the home beforehand.
  Environment env() const { return {{"QUORVALENT_HOME", home().string()}}; }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path store_dir() const { return home() / "store"; }

  // The structured result of one call in a fresh process.
  json::Value result(const std::string& tool, const std::string& arguments = "{}") {
    McpSession session(env());
    const std::string line = session.request(call_line(1, tool, arguments));
    auto parsed = json::parse(line);
    const json::Value* result = parsed.ok() ? parsed->find("result") : nullptr;
    const json::Value* structured = result ? result->find("structuredContent") : nullptr;
    EXPECT_NE(structured, nullptr) << tool << " answered " << line;
    return structured ? *structured : json::Value();
  }

  std::set<std::string> stored_ids() {
    std::set<std::string> ids;
    const json::Value listed = result("quorvalent_list_drawers");
    const json::Value* records = listed.find("records");
    if (records == nullptr || !records->is_array()) return ids;
    // Assumes each listed record carries a string id.
    for (const json::Value& record : *records->as_array()) ids.insert(*record.find("id")->as_string());
    return ids;
  }

  void expect_wal_valid_with(std::uint64_t events) {
    // Compact output lists keys alphabetically, so the expected text fixes that order.
    EXPECT_EQ(json::to_compact(result("quorvalent_wal_verify")),
              R"({"events":)" + std::to_string(events) + R"(,"first_error":null,"valid":true})");
  }

  // Relative paths of the temporary files left in the store.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    // Matches ".tmp" anywhere in a name, which covers plain ".tmp" suffixes as well as dotted
    // names with more after ".tmp".
    for (const auto& entry : fs::recursive_directory_iterator(store_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) out.push_back(fs::relative(entry.path(), store_dir()).string());
    }
    return out;
  }

  MemoryTempDir temp_;
};

// The first session runs on another thread while this thread drives the second, so both processes
// write the one home at once.
TEST_F(SharedHome, TwoServersPipeliningAddsKeepEveryDrawerAndOneChain) {
  McpSession first(env());
  McpSession second(env());
  const std::string first_input = pipelined_input("first");
  const std::string second_input = pipelined_input("second");
  testing::McpExit first_exit;
  // finish takes the whole pipelined input and returns the process's output and exit.
  std::thread other([&] { first_exit = first.finish(first_input); });
  const testing::McpExit second_exit = second.finish(second_input);
  other.join();

  const Answers a = answers_of(first_exit.stdout_text);
  const Answers b = answers_of(second_exit.stdout_text);
  EXPECT_EQ(a.failures, 0) << a.first_failure;
  EXPECT_EQ(b.failures, 0) << b.first_failure;
  ASSERT_EQ(a.added_ids.size(), static_cast<size_t>(kAddsPerServer));
  ASSERT_EQ(b.added_ids.size(), static_cast<size_t>(kAddsPerServer));

  // The union of both servers' ids must equal the stored ids exactly: nothing acknowledged is lost
  // and nothing extra appears. The log must be one valid chain with one event per add, since
  // searches add none.
  std::set<std::string> acknowledged = a.added_ids;
  acknowledged.insert(b.added_ids.begin(), b.added_ids.end());
  EXPECT_EQ(stored_ids(), acknowledged);
  expect_wal_valid_with(2 * kAddsPerServer);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(SharedHome, AServerKilledMidwayLosesNoAcknowledgedDrawerAndTheOtherGoesOn) {
  McpSession survivor(env());
  McpSession victim(env());
  const std::string survivor_input = pipelined_input("survivor");
  testing::McpExit survivor_exit;
  std::thread other([&] { survivor_exit = survivor.finish(survivor_input); });

  // The victim's adds are sent one after another and killed after half of
  // them were answered, while its next add is on its way.
  Answers victim_answers;
  // Sends adds one at a time and reads each answer except the last. That add is sent and left
  // unanswered when the process is killed, so exactly kAddsPerServer/2 - 1 = 99 adds are
  // acknowledged.
  for (int i = 1; i <= kAddsPerServer / 2; ++i) {
    victim.send(add_line(i, "victim drawer " + std::to_string(i)));
    if (i == kAddsPerServer / 2) break;
    auto line = victim.read_line();
    ASSERT_TRUE(line.has_value());
    take_answer(*line, victim_answers);
  }
  victim.kill_now();
  other.join();

  const Answers survivor_answers = answers_of(survivor_exit.stdout_text);
  EXPECT_EQ(survivor_exit.exit_code, 0) << survivor_exit.stderr_text;
  EXPECT_EQ(survivor_answers.failures, 0) << survivor_answers.first_failure;
  EXPECT_EQ(survivor_answers.added_ids.size(), static_cast<size_t>(kAddsPerServer));
  EXPECT_EQ(victim_answers.failures, 0) << victim_answers.first_failure;
  EXPECT_EQ(victim_answers.added_ids.size(), static_cast<size_t>(kAddsPerServer / 2 - 1));

  // The home keeps working for a new process too.
  const json::Value added = result("quorvalent_add_drawer", R"({"content":"after the crash","wing":"w","room":"r"})");
  ASSERT_NE(added.find("drawer_id"), nullptr);

  // This checks containment, not equality, since the unanswered add may or may not have been
  // stored.
  const std::set<std::string> stored = stored_ids();
  for (const Answers* answers : std::vector<const Answers*>{&survivor_answers, &victim_answers}) {
    for (const std::string& id : answers->added_ids) EXPECT_EQ(stored.count(id), 1u) << id;
  }
  EXPECT_EQ(stored.count(*added.find("drawer_id")->as_string()), 1u);
  // Only validity is checked here, not the event count, for the same reason.
  const json::Value verified = result("quorvalent_wal_verify");
  EXPECT_EQ(json::to_compact(*verified.find("valid")), "true") << json::to_compact(verified);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(SharedHome, LeftoversOfCrashedWritesGoAtTheNextWriteAndAPurgeLeavesNoTrace) {
  // Three distinct words, each scanned for separately at the end, so any trace of the secret left
  // in a file is caught.
  const std::string secret = "zebra quartz marmalade";
  std::string secret_id;
  {
    McpSession session(env());
    for (const std::string& content : {secret, std::string("plain other words")}) {
      const std::string line = session.request(add_line(1, content));
      auto parsed = json::parse(line);
      ASSERT_TRUE(parsed.ok()) << line;
      if (content == secret) {
        // Unchecked chain of lookups: the add answer is assumed to carry a string drawer_id.
        secret_id = *parsed->find("result")->find("structuredContent")->find("drawer_id")->as_string();
      }
    }
    // Builds index files over both drawers.
    session.request(call_line(2, "quorvalent_search", R"({"query":"zebra"})"));
  }
  std::vector<fs::path> indexes;
  for (const auto& entry : fs::directory_iterator(store_dir() / "search-indexes")) indexes.push_back(entry.path());
  // At least one index file is needed for the copies below.
  ASSERT_FALSE(indexes.empty());

  // A crash between the temporary write and the rename, in today's naming
  // and in the naming of earlier versions, of every kind of file.
  const std::string records = read_text(store_dir() / "records.json");
  ASSERT_NE(records.find(secret), std::string::npos);
  // Every copy holds the secret, so a leftover would also fail the final scan.
  for (const char* name : {"records.json.tmp", "records.bin.tmp", "telemetry.json.tmp", ".records.json.tmp-4242-7",
                           ".records.bin.tmp-4242-8"}) {
    fs::copy_file(store_dir() / "records.json", store_dir() / name);
  }
  fs::copy_file(indexes.front(), indexes.front().string() + ".tmp");
  fs::copy_file(indexes.front(), store_dir() / "search-indexes" / ("." + indexes.front().filename().string() + ".tmp-4242-9"));

  {
    McpSession session(env());
    const std::string line = session.request(add_line(1, "the next write"));
    ASSERT_NE(line.find("\"result\""), std::string::npos) << line;
    // The add alone must already have swept every leftover, before any other tool runs.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    // Searches run before the delete, between the delete and the purge, and after the purge. Every
    // answer must be a result, not an error.
    for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
             {"quorvalent_search", R"({"query":"zebra"})"},
             {"quorvalent_delete_drawer", R"({"id":")" + secret_id + R"("})"},
             {"quorvalent_search", R"({"query":"plain"})"},
             {"quorvalent_purge_tombstone", R"({"id":")" + secret_id + R"("})"},
             {"quorvalent_search", R"({"query":"words"})"},
         }) {
      // Reusing a request id is harmless because each request returns its answer line before the
      // next one is sent.
      const std::string answer = session.request(call_line(3, tool, arguments));
      ASSERT_NE(answer.find("\"result\""), std::string::npos) << tool << " answered " << answer;
    }
  }

  // After the purge, every regular file under home, not only the store, must be free of all three
  // words.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_text(entry.path());
    for (const char* word : {"zebra", "quartz", "marmalade"}) {
      EXPECT_EQ(bytes.find(word), std::string::npos) << word << " in " << entry.path();
    }
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
