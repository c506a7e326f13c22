// The store status tool through the real binary: a fresh home, the counts
// after changes, an acceleration setting that does not parse, a store
// directory that is a regular file, and the discovery bundle it embeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/journal_tools/journal_session.h"

namespace qv::testing {
namespace {

// The twelve discovery documents embedded in the status; together with its six store keys they
// make eighteen.
const std::vector<std::string> kBundleKeys = {
    "benchmark_gates",        "daemon_worker_retention_sweep",
    "import_replay_policy_decision", "key_custody",
    "omni_modal_contract",    "omni_modal_extraction_readiness",
    "pairing_manifest",       "private_scorecard",
    "production_readiness",   "production_smoke",
    "production_smoke_contract_discovery", "secure_storage_readiness",
};

// Returns keys in the object's iteration order, or none for a non-object. The comparisons with
// sorted lists rely on that order being sorted.
std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  if (const json::Object* object = value.as_object()) {
    for (const auto& [key, _] : *object) keys.push_back(key);
  }
  return keys;
}

// The documents sit under their own keys.
void expect_bundle_modes(const json::Value& status) {
  EXPECT_EQ(*status.find("production_readiness")->find("mode"), json::Value("quorvalent_production_readiness"));
  EXPECT_EQ(*status.find("key_custody")->find("mode"), json::Value("local_mesh_key_custody_discovery"));
  EXPECT_EQ(*status.find("secure_storage_readiness")->find("mode"),
            json::Value("local_mesh_secure_storage_readiness_discovery"));
  EXPECT_EQ(*status.find("daemon_worker_retention_sweep")->find("mode"),
            json::Value("local_mesh_peer_rpc_worker_retention_sweep_discovery"));
  // benchmark_gates is present but has no mode key.
  EXPECT_EQ(status.find("benchmark_gates")->find("mode"), nullptr);
}

// Takes result, compact and store_dir from JournalSession.
class StatusTool : public JournalSession {};

TEST_F(StatusTool, FreshHomeHasEighteenKeysAndAnEmptyValidStore) {
  const json::Value status = result("quorvalent_status");
  std::vector<std::string> expected = {"acceleration", "records", "search_cache", "tombstones", "wal_events",
                                       "wal_valid"};
  expected.insert(expected.end(), kBundleKeys.begin(), kBundleKeys.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(status), expected);
  EXPECT_EQ(*status.find("records"), json::Value(uint64_t{0}));
  EXPECT_EQ(*status.find("tombstones"), json::Value(uint64_t{0}));
  EXPECT_EQ(*status.find("wal_valid"), json::Value(true));
  EXPECT_EQ(*status.find("wal_events"), json::Value(uint64_t{0}));
  EXPECT_EQ(json::to_compact(*status.find("search_cache")), R"({"entries":0,"hits":0,"misses":0})");
  // Only the number of acceleration settings is checked, not their values.
  EXPECT_EQ(keys_of(*status.find("acceleration")).size(), 23u);
  expect_bundle_modes(status);
  // The bundle documents are those their own tools serve.
  EXPECT_EQ(json::to_compact(*status.find("production_readiness")), compact("quorvalent_production_readiness"));
  // Nothing changed between two calls, so the whole document is the same.
  EXPECT_EQ(json::to_compact(status), compact("quorvalent_status"));
}

// The two adds are two log events and the delete is a third. The deleted drawer moves from the
// record count to the tombstone count.
TEST_F(StatusTool, CountsEachKindAndTheLogOfChanges) {
  result("quorvalent_add_drawer", R"({"content":"kept","wing":"w","room":"r"})");
  const json::Value added = result("quorvalent_add_drawer", R"({"content":"gone","wing":"w","room":"r"})");
  const std::string id = *added.find("drawer_id")->as_string();
  // Verified once before the delete, so the remembered verification must
  // follow the appended event.
  EXPECT_EQ(*result("quorvalent_status").find("wal_events"), json::Value(uint64_t{2}));
  result("quorvalent_delete_drawer", R"({"id":")" + id + R"("})");
  const json::Value status = result("quorvalent_status");
  EXPECT_EQ(*status.find("records"), json::Value(uint64_t{1}));
  EXPECT_EQ(*status.find("tombstones"), json::Value(uint64_t{1}));
  EXPECT_EQ(*status.find("wal_valid"), json::Value(true));
  EXPECT_EQ(*status.find("wal_events"), json::Value(uint64_t{3}));
}

// Appends an event whose seq 7 breaks the sequence. Status, governance status and wal_verify then
// all report valid false with 2 events. A further line that is not JSON drops the event count to
// 0, while the record count stays 1.
TEST_F(StatusTool, LogEditedByAnotherHandIsVerifiedAfresh) {
  result("quorvalent_add_drawer", R"({"content":"one","wing":"w","room":"r"})");
  EXPECT_EQ(*result("quorvalent_status").find("wal_valid"), json::Value(true));
  {
    std::ofstream log(store_dir() / "audit.wal.jsonl", std::ios::app);
    log << R"({"seq":7,"action":"add","record_id":"x","timestamp_unix_ms":1,"previous_hash":"p","event_hash":"h"})"
        << "\n";
  }
  json::Value status = result("quorvalent_status");
  EXPECT_EQ(*status.find("wal_valid"), json::Value(false));
  EXPECT_EQ(*status.find("wal_events"), json::Value(uint64_t{2}));
  EXPECT_EQ(*result("quorvalent_governance_status").find("wal_valid"), json::Value(false));
  EXPECT_EQ(compact("quorvalent_wal_verify"),
            R"({"events":2,"first_error":"sequence mismatch at event 2: expected 2, got 7","valid":false})");
  {
    std::ofstream log(store_dir() / "audit.wal.jsonl", std::ios::app);
    log << "garbage\n";
  }
  status = result("quorvalent_status");
  EXPECT_EQ(*status.find("wal_valid"), json::Value(false));
  EXPECT_EQ(*status.find("wal_events"), json::Value(uint64_t{0}));
  EXPECT_EQ(*status.find("records"), json::Value(uint64_t{1}));
}

// An acceleration setting that does not parse becomes an error object under its own key. The other
// seventeen keys and the store checks still appear.
TEST(StatusToolEnvironment, UnknownAccelerationModeIsReportedInside) {
  TempDir temp;
  McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()}, {"QUORVALENT_ACCELERATION", "bogus"}});
  auto parsed = json::parse(session.request(call_line("quorvalent_status", "{}")));
  ASSERT_TRUE(parsed.ok());
  const json::Value& status = *parsed->find("result")->find("structuredContent");
  EXPECT_EQ(json::to_compact(*status.find("acceleration")),
            R"({"error":"unsupported acceleration mode: bogus; expected auto, off, or coreml"})");
  EXPECT_EQ(keys_of(status).size(), 18u);
  EXPECT_EQ(*status.find("wal_valid"), json::Value(true));
}

// With the store path a regular file, status still answers with a result. That result holds only
// the bundle and an error whose text begins "Io(".
TEST(StatusToolEnvironment, StoreThatIsAFileGivesErrorAndBundleOnly) {
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "home");
  { std::ofstream(temp.path() / "home" / "store") << "not a directory"; }
  McpSession session({{"QUORVALENT_HOME", (temp.path() / "home").string()}});
  auto parsed = json::parse(session.request(call_line("quorvalent_status", "{}")));
  ASSERT_TRUE(parsed.ok());
  const json::Value* answer = parsed->find("result");
  ASSERT_NE(answer, nullptr);
  const json::Value& status = *answer->find("structuredContent");
  std::vector<std::string> expected = kBundleKeys;
  expected.push_back("error");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(status), expected);
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(status.find("error")->as_string()->rfind("Io(", 0), 0u) << json::to_compact(status);
}

}  // namespace
}  // namespace qv::testing
