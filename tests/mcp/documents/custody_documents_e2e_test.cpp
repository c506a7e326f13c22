// End-to-end tests of the secure-storage, pairing and revocation documents:
// the real quorvalent-mcp serves each as a resource and, in the full profile,
// as a tool; the secure-storage documents follow the secret-tool lookup on the
// PATH and in the working directory the program was started in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/documents/document_calls.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::parse;
using qv::testing::resource_text;
using qv::testing::Served;
using qv::testing::TempDir;
using qv::testing::tool_text;

// Walks `path` one key at a time from `value` and throws std::out_of_range naming the first
// missing key, so an absent field ends the test with its name; for example
// {"host_capability_probe", "recommended_backend"} first finds the probe object, then the field
// inside it.
const json::Value& at(const json::Value& value, std::initializer_list<const char*> path) {
  const json::Value* at = &value;
  for (const char* key : path) {
    at = at->find(key);
    if (at == nullptr) throw std::out_of_range(std::string("no key ") + key);
  }
  return *at;
}

// Each entry gives a tool name, its resource URI and the number of top-level keys the served
// document must have; both shared checks, expect_served_alike and expect_core_profile_reads_only,
// walk this whole list of nine documents.
const std::vector<Served> kServed = {
    {"quorvalent_mesh_secure_storage_readiness", "quorvalent://mesh/secure-storage-readiness", 53},
    {"quorvalent_mesh_secure_storage_backend_contract", "quorvalent://mesh/secure-storage-backend-contract", 55},
    {"quorvalent_mesh_secure_storage_migration_contract", "quorvalent://mesh/secure-storage-migration-contract", 72},
    {"quorvalent_mesh_pairing_enrollment_contract", "quorvalent://mesh/pairing-enrollment-contract", 97},
    {"quorvalent_mesh_device_revoke_contract", "quorvalent://mesh/device-revoke-contract", 63},
    {"quorvalent_mesh_pairing_proof_token_contract", "quorvalent://mesh/pairing-proof-token-contract", 91},
    {"quorvalent_mesh_revocation_sync_contract", "quorvalent://mesh/revocation-sync-contract", 64},
    {"quorvalent_mesh_revocation_manifest_contract", "quorvalent://mesh/revocation-manifest-contract", 75},
    {"quorvalent_mesh_revocation_import_contract", "quorvalent://mesh/revocation-import-contract", 70},
};

class CustodyDocuments : public ::testing::Test {
 protected:
  // Sets only QUORVALENT_HOME, inside the scratch directory, so the environment starts with no
  // PATH entry; the unset-PATH test relies on that.
  Environment env() const { return {{"QUORVALENT_HOME", (temp_.path() / "home").string()}}; }

  // create_directories does nothing when the folder already exists, so asking twice for one name
  // returns the same path without failing.
  fs::path folder(const std::string& name) const {
    fs::create_directories(temp_.path() / name);
    return temp_.path() / name;
  }

  // An empty regular file `secret-tool` of mode 0644 in `dir`.
  static void place_secret_tool(const fs::path& dir) {
    // The file is empty and not executable, yet the tests below expect it to count as found, while
    // a directory of the same name does not.
    std::ofstream(dir / "secret-tool") << "";
    // ASSERT_EQ in this void helper ends only the helper on failure; the calling test carries on.
    ASSERT_EQ(::chmod((dir / "secret-tool").c_str(), 0644), 0);
  }

  // recommended_backend of the backend contract's probe, by tool, for the
  // given PATH (unset when empty optional) and working directory.
  std::string recommended(const std::optional<std::string>& path, const fs::path& working_dir) {
    Environment environment = env();
    // An empty optional leaves PATH out altogether, while an empty string sets PATH to "", and the
    // case table tells these two apart.
    if (path) environment["PATH"] = *path;
    // The third argument is the directory the server is started in, which is where an empty PATH
    // entry is looked up.
    McpSession session(environment, {}, working_dir);
    json::Value contract = parse(tool_text(session, "quorvalent_mesh_secure_storage_backend_contract"));
    const json::Value& probe = at(contract, {"host_capability_probe"});
    // The probe counts as having found the tool exactly when it recommends os_keychain.
    const bool found = at(probe, {"recommended_backend"}) == json::Value("os_keychain");
    // Both flags must agree with the recommendation, so each probe is also checked for being
    // consistent with itself, whatever the case expects.
    EXPECT_EQ(at(probe, {"linux_secret_tool_available"}), json::Value(found));
    EXPECT_EQ(at(probe, {"os_keychain_candidate"}), json::Value(found));
    return *at(probe, {"recommended_backend"}).as_string();
  }

  // gtest builds a fresh fixture for each test, so each test gets its own TempDir under env() and
  // folder().
  TempDir temp_;
};

TEST_F(CustodyDocuments, ToolAndResourceServeOneValueWhateverTheArguments) {
  McpSession session(env());
  // For all nine documents this checks the pretty resource text and the key count, and checks that
  // the compact tool text does not change with junk arguments.
  qv::testing::expect_served_alike(session, kServed);
}

TEST_F(CustodyDocuments, WithPathUnsetTheBackendContractRecommendsTheBootstrapFile) {
  Environment environment = env();
  // Guards the premise: if env() ever added PATH, this test would no longer cover the unset case.
  ASSERT_EQ(environment.count("PATH"), 0u);
  McpSession session(environment);
  json::Value contract = parse(tool_text(session, "quorvalent_mesh_secure_storage_backend_contract"));
  EXPECT_EQ(contract.as_object()->size(), 55u);
  // With no PATH there is nowhere to search, so the probe falls back to bootstrap_file.
  EXPECT_EQ(at(contract, {"host_capability_probe", "recommended_backend"}), json::Value("bootstrap_file"));
  EXPECT_EQ(at(contract, {"host_capability_probe", "linux_secret_tool_available"}), json::Value(false));
  // Comparing the compact text "[]" checks for an empty array, not merely a missing or falsy
  // value.
  EXPECT_EQ(json::to_compact(at(contract, {"target_backend_contract", "secure_backend_write_paths_implemented"})),
            "[]");
}

TEST_F(CustodyDocuments, AFolderNamedSecretToolIsPassedOverForTheFileInTheNextEntry) {
  const fs::path first = folder("first");
  // PATH becomes "first:second", and the first entry holds a directory named secret-tool, which
  // the lookup must pass over in favour of the regular file in `second`.
  fs::create_directories(first / "secret-tool");
  const fs::path second = folder("second");
  place_secret_tool(second);
  Environment environment = env();
  environment["PATH"] = first.string() + ":" + second.string();
  McpSession session(environment);
  const std::string text = resource_text(session, "quorvalent://mesh/secure-storage-readiness");
  json::Value readiness = parse(text);
  EXPECT_EQ(readiness.as_object()->size(), 53u);
  // The readiness document carries the probe only nested inside its migration contract; the next
  // check confirms there is no top-level copy.
  EXPECT_EQ(at(readiness, {"migration_contract", "host_capability_probe", "recommended_backend"}),
            json::Value("os_keychain"));
  EXPECT_EQ(readiness.find("host_capability_probe"), nullptr);
  // Where it was found is not told.
  EXPECT_EQ(text.find(temp_.path().string()), std::string::npos);
  // The folder's name must not appear either, so no part of the found location leaks into the
  // text.
  EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST_F(CustodyDocuments, AnEmptyPathEntryLooksInTheWorkingDirectory) {
  const fs::path holder = folder("holder");
  place_secret_tool(holder);
  const fs::path elsewhere = folder("elsewhere");
  // The `nowhere` folder is never created, so any entry pointing there finds nothing.
  const std::string nowhere = (temp_.path() / "nowhere").string();
  struct Case {
    const char* what;
    std::optional<std::string> path;
    fs::path working_dir;
    const char* expected;
  };
  // "" is a single empty entry, "nowhere:" ends with one and ":nowhere" starts with one, and each
  // empty entry stands for the working directory; plain "nowhere" has no empty entry and an unset
  // PATH searches nothing, so both give bootstrap_file even when run from `holder`.
  const std::vector<Case> cases = {
      {"empty PATH, from the folder holding the file", "", holder, "os_keychain"},
      {"empty PATH, from a folder without it", "", elsewhere, "bootstrap_file"},
      {"final colon, from the folder holding the file", nowhere + ":", holder, "os_keychain"},
      {"final colon, from a folder without it", nowhere + ":", elsewhere, "bootstrap_file"},
      {"leading colon, from the folder holding the file", ":" + nowhere, holder, "os_keychain"},
      {"no empty entry, from the folder holding the file", nowhere, holder, "bootstrap_file"},
      {"PATH unset, from the folder holding the file", std::nullopt, holder, "bootstrap_file"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case description, since every case runs inside one test.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recommended(c.path, c.working_dir), c.expected);
  }
}

TEST_F(CustodyDocuments, CoreProfileRefusesTheToolsButStillReadsTheResources) {
  Environment core = env();
  // The tool profile is chosen through the environment, and this session uses the same home as the
  // others.
  core["QUORVALENT_MCP_TOOL_PROFILE"] = "core";
  McpSession session(core);
  // Each tool call must answer exactly the kNotInCoreProfile error line, while each resource still
  // reads with its full key count.
  qv::testing::expect_core_profile_reads_only(session, kServed);
}

}  // namespace
}  // namespace qv
