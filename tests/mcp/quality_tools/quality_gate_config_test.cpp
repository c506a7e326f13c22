// The quality gate configuration over a temporary store directory: argument
// rules, the order and version of the stored file, and broken files.

#include "mcp/quality_tools/quality_gate_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/store/store_lock.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_text;
using qv::testing::TempDir;

// Each test gets a fresh TempDir. The store directory below it is created only by a write, so a
// test can check that nothing was ever saved.
class QualityGateConfigTool : public ::testing::Test {
 protected:
  fs::path store() const { return temp_.path() / "store"; }
  fs::path file() const { return store() / "quality_gate_config.json"; }

  // If the argument text fails to parse, the test is marked failed and a default json::Value is
  // passed on, so the payload still runs and its result can be checked.
  Result<json::Value, std::string> call(const std::string& arguments) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed.ok()) << arguments;
    return quality_gate_config_payload(store(), parsed.ok() ? *parsed : json::Value());
  }

  // A refused call is recorded as a failure with its error text, and a default json::Value is
  // returned in place of the answer.
  json::Value ok(const std::string& arguments) {
    auto answer = call(arguments);
    EXPECT_TRUE(answer.ok()) << arguments << ": " << (answer.ok() ? "" : answer.error());
    return answer.ok() ? *answer : json::Value();
  }

  // The store directory is created first so the file can be opened. Binary mode writes the text
  // byte for byte, which the unchanged-file check in the broken-file test relies on.
  void write_file(const std::string& text) {
    fs::create_directories(store());
    std::ofstream(file(), std::ios::binary) << text;
  }

  // The tenants of the stored entries, in file order ("<default>" for null).
  std::vector<std::string> stored_tenants() {
    // If the file does not parse, the list is empty. A parsed file is assumed to have a "configs"
    // array.
    std::vector<std::string> tenants;
    auto parsed = json::parse(read_text(file()));
    if (!parsed.ok()) return tenants;
    for (const json::Value& entry : *parsed->find("configs")->as_array()) {
      const json::Value& tenant = *entry.find("tenant_id");
      tenants.push_back(tenant.is_null() ? "<default>" : *tenant.as_string());
    }
    return tenants;
  }

  TempDir temp_;
};

// Out-of-range thresholds are refused even alongside a reset. Thresholds of any other JSON type
// are ignored, not refused. With 0.5, 7 and -1 the reported name is hit_at_k_min: 0.5 is in range,
// and the error names 7 rather than -1.
TEST_F(QualityGateConfigTool, ChecksThresholdsAndIgnoresOtherTypes) {
  struct Case {
    const char* arguments;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"hit_at_1_min":-0.1})", "hit_at_1_min must be between 0.0 and 1.0"},
      {R"({"hit_at_k_min":2})", "hit_at_k_min must be between 0.0 and 1.0"},
      {R"({"mean_reciprocal_rank_min":1.0000001})", "mean_reciprocal_rank_min must be between 0.0 and 1.0"},
      {R"({"hit_at_1_min":0.5,"hit_at_k_min":7,"mean_reciprocal_rank_min":-1})",
       "hit_at_k_min must be between 0.0 and 1.0"},
      {R"({"reset":true,"hit_at_1_min":1.5})", "hit_at_1_min must be between 0.0 and 1.0"},
      {R"({"mean_reciprocal_rank_min":1})", ""},
      {R"({"mean_reciprocal_rank_min":0})", ""},
      {R"({"hit_at_1_min":"5"})", ""},
      {R"({"hit_at_1_min":null,"hit_at_k_min":[2],"mean_reciprocal_rank_min":{}})", ""},
  };
  for (const Case& c : cases) {
    auto answer = call(c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok()) << c.arguments;
    } else {
      ASSERT_FALSE(answer.ok()) << c.arguments;
      EXPECT_EQ(answer.error(), c.error) << c.arguments;
    }
  }
  // Refused calls stored nothing; the accepted integer thresholds did.
  EXPECT_EQ(stored_tenants(), std::vector<std::string>{"<default>"});
  // The last accepted number, 0, replaced the earlier 1 for mean_reciprocal_rank_min and reads
  // back as 0.0. The two untouched thresholds show their 1.0 defaults.
  EXPECT_EQ(json::to_compact(*ok("{}").find("thresholds")),
            R"({"hit_at_1_min":1.0,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":0.0})");
}

// Each of these is ignored rather than refused, even a bare array. Since nothing changes, nothing
// is saved and the store directory is never created.
TEST_F(QualityGateConfigTool, ArgumentsOfTheWrongTypeChangeNothing) {
  for (const char* arguments : {R"({"reset":"true"})", R"({"require_wal_valid":1})", R"({"hit_at_1_min":"0.5"})",
                                R"({"tenant_id":7,"reset":null})", R"([true])"}) {
    EXPECT_EQ(*ok(arguments).find("saved"), json::Value(false)) << arguments;
  }
  EXPECT_FALSE(fs::exists(store()));
  // A tenant that is not a string is the default tenant.
  EXPECT_EQ(json::to_compact(*ok(R"({"tenant_id":7})").find("scope")), R"({"tenant_id":null})");
}

// The cases run in order on the default tenant, so each sees the switches left by the one before.
// The second case still has require_wal_valid false, leaving two checks. The third turns the WAL
// check on while telemetry redaction stays off, so "wal verification" replaces "telemetry
// redaction".
TEST_F(QualityGateConfigTool, SwitchesDecideTheRequiredChecks) {
  struct Case {
    const char* arguments;
    const char* checks;
  };
  const Case cases[] = {
      {R"({"require_wal_valid":false})", R"(["scripts/test","retrieval cleanroom smoke","telemetry redaction"])"},
      {R"({"require_telemetry_redaction":false})", R"(["scripts/test","retrieval cleanroom smoke"])"},
      {R"({"require_wal_valid":true})", R"(["scripts/test","retrieval cleanroom smoke","wal verification"])"},
  };
  for (const Case& c : cases) {
    json::Value answer = ok(c.arguments);
    EXPECT_EQ(json::to_compact(*answer.find("required_checks")), c.checks) << c.arguments;
    EXPECT_EQ(*answer.find("saved"), json::Value(true)) << c.arguments;
  }
}

// The file keeps one entry per tenant, and the second call for "a" updates its existing entry. The
// default tenant comes first, then the strings in order, with the empty string ahead of "a".
TEST_F(QualityGateConfigTool, StoresOneEntryPerTenantInTenantOrder) {
  ok(R"({"tenant_id":"b","hit_at_1_min":0.1})");
  ok(R"({"tenant_id":"a","hit_at_1_min":0.2})");
  ok(R"({"hit_at_1_min":0.3})");
  ok(R"({"tenant_id":"","hit_at_1_min":0.4})");
  ok(R"({"tenant_id":"a","hit_at_k_min":0.5})");
  EXPECT_EQ(stored_tenants(), (std::vector<std::string>{"<default>", "", "a", "b"}));
  // A second change of one tenant keeps its other values.
  EXPECT_EQ(json::to_compact(*ok(R"({"tenant_id":"a"})").find("thresholds")),
            R"({"hit_at_1_min":0.2,"hit_at_k_min":0.5,"mean_reciprocal_rank_min":1.0})");
  // Reset of a tenant without an entry still writes the file.
  EXPECT_EQ(*ok(R"({"tenant_id":"z","reset":true})").find("saved"), json::Value(true));
  // The reset of "z" adds no entry. The reset of "b" below removes its entry.
  EXPECT_EQ(stored_tenants(), (std::vector<std::string>{"<default>", "", "a", "b"}));
  ok(R"({"tenant_id":"b","reset":true})");
  EXPECT_EQ(stored_tenants(), (std::vector<std::string>{"<default>", "", "a"}));
}

// The file is read in four shapes: an object with a version, one without (read as version 1), an
// array of version and entries, and entries as plain arrays. On rewrite the version is kept, the
// unknown "extra" field is dropped, and the integer 1 comes back as 1.0.
TEST_F(QualityGateConfigTool, KeepsTheVersionItRead) {
  const std::string entry =
      R"({"tenant_id":"q","hit_at_1_min":0.5,"hit_at_k_min":1,"mean_reciprocal_rank_min":1.0,)"
      R"("require_wal_valid":false,"require_telemetry_redaction":true,"updated_at_unix_ms":5,"extra":[1]})";
  struct Case {
    std::string file;
    const char* version_line;
  };
  const Case cases[] = {
      {R"({"version":3,"configs":[)" + entry + "]}", "\"version\": 3"},
      {R"({"configs":[)" + entry + "]}", "\"version\": 1"},
      {"[3,[" + entry + "]]", "\"version\": 3"},
      {R"([7,[["q",0.5,1,1.0,false,true,5]]])", "\"version\": 7"},
  };
  for (const Case& c : cases) {
    write_file(c.file);
    json::Value read = ok(R"({"tenant_id":"q"})");
    // The returned config lists its keys in sorted order, not in the file's order.
    EXPECT_EQ(json::to_compact(*read.find("config")),
              R"({"hit_at_1_min":0.5,"hit_at_k_min":1.0,"mean_reciprocal_rank_min":1.0,)"
              R"("require_telemetry_redaction":true,"require_wal_valid":false,"tenant_id":"q","updated_at_unix_ms":5})")
        << c.file;
    ok(R"({"tenant_id":"r","require_wal_valid":true})");
    const std::string text = read_text(file());
    // rfind at position 0 is a prefix test. It checks that the rewritten file opens with the
    // version line, indented by two spaces.
    EXPECT_EQ(text.rfind("{\n  " + std::string(c.version_line) + ",\n", 0), 0u) << text;
    EXPECT_EQ(stored_tenants(), (std::vector<std::string>{"q", "r"})) << c.file;
    EXPECT_EQ(text.find("extra"), std::string::npos);
  }
}

// All four calls fail with the parse error, including a threshold of 9, which would otherwise be
// refused as out of range. The stored file is therefore read before the arguments are judged. No
// call rewrites the file, not even a reset.
TEST_F(QualityGateConfigTool, ABrokenFileFailsEveryCallAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"an empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"an entry without a switch",
       R"({"configs":[{"hit_at_1_min":1,"hit_at_k_min":1,"mean_reciprocal_rank_min":1,)"
       R"("require_telemetry_redaction":true,"updated_at_unix_ms":0}]})",
       "missing field `require_wal_valid` at line 1 column 134"},
      {"a repeated key", R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {"a list for the snapshot's list", R"({"configs":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {"a number for the snapshot", R"(5)", "invalid type: integer `5`, expected struct QualityGateSnapshot at line 1 column 1"},
  };
  for (const Case& c : cases) {
    write_file(c.file);
    for (const char* arguments : {R"({})", R"({"reset":true})", R"({"hit_at_1_min":0.5})", R"({"hit_at_1_min":9})"}) {
      auto answer = call(arguments);
      ASSERT_FALSE(answer.ok()) << c.name << " " << arguments;
      EXPECT_EQ(answer.error(), c.error) << c.name << " " << arguments;
    }
    EXPECT_EQ(read_text(file()), c.file) << c.name;
  }
}

TEST_F(QualityGateConfigTool, ADirectoryInPlaceOfTheFileIsAnErrorNamingIt) {
  fs::create_directories(file());  // a directory where the file should be
  auto answer = call(R"({"hit_at_1_min":0.5})");
  ASSERT_FALSE(answer.ok());
  // The error names the full path of the file.
  EXPECT_EQ(answer.error(), file().string() + " is not a regular file");
}

// The holder thread takes the store lock and keeps it until the read has finished. It then sleeps
// 100 ms and sets released before its lock goes out of scope. A change that did not wait for the
// lock would finish during that sleep, while released is still false.
TEST_F(QualityGateConfigTool, OnlyAChangingCallWaitsForTheStoreLock) {
  fs::create_directories(store());
  std::promise<void> locked, read_done;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto lock = lock_store(store());
    ASSERT_TRUE(lock.ok());
    locked.set_value();
    read_done.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
  });
  locked.get_future().wait();
  // The read must finish while the lock is still held. Otherwise it would block until the thread
  // ends, and released would already be true.
  EXPECT_EQ(*ok(R"({"tenant_id":"a"})").find("saved"), json::Value(false));
  EXPECT_FALSE(released) << "a read takes no lock";
  read_done.set_value();
  EXPECT_EQ(*ok(R"({"tenant_id":"a","hit_at_1_min":0.5})").find("saved"), json::Value(true));
  EXPECT_TRUE(released) << "the change waited for the lock";
  holder.join();
}

}  // namespace
}  // namespace qv
