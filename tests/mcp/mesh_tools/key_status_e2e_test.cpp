// End-to-end tests of the key custody status through the real quorvalent-mcp
// on a fresh home whose PATH is a folder of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::at;
using qv::testing::mode_of;
using qv::testing::Environment;
using qv::testing::McpSession;
using qv::testing::TempDir;

// Runs quorvalent-mcp as a child process through McpSession, with QUORVALENT_HOME pointed at a
// temporary home and PATH at a temporary bin folder, then calls the quorvalent_mesh_key_status
// tool and inspects its structuredContent. Files meant for PATH must be put into bin() before
// start(), because the session's environment is fixed when it starts. status() reads from
// session_, so start() must come first. Each TEST_F gets a fresh TempDir, so every server starts
// on an empty home, and the first status call there is the one that creates the key files.
class KeyStatus : public ::testing::Test {
 protected:
  // Only bin is made here; the test never creates the home or its store itself, so their creation
  // happens during the server's status reads.
  KeyStatus() { fs::create_directories(bin()); }

  fs::path bin() const { return temp_.path() / "bin"; }
  // The key files live under home/store; the tests read and chmod them through this path.
  fs::path store() const { return temp_.path() / "home" / "store"; }

  // PATH holds nothing but the bin folder, so the server sees only what a test has placed there,
  // such as secret-tool.
  void start() {
    session_ = std::make_unique<McpSession>(
        Environment{{"QUORVALENT_HOME", (temp_.path() / "home").string()}, {"PATH", bin().string()}});
  }

  // Sends a tools/call with empty arguments and returns result.structuredContent; a line that is
  // not JSON, or one with no result, records a failure and yields a default Value.
  Value status() {
    const std::string line = session_->request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quorvalent_mesh_key_status","arguments":{}}})");
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    const Value* result = parsed.ok() ? parsed->find("result") : nullptr;
    EXPECT_NE(result, nullptr) << line;
    return result != nullptr ? *result->find("structuredContent") : Value();
  }

  TempDir temp_;
  std::unique_ptr<McpSession> session_;
};

// The permission block expected for both key files: present, a regular file, mode 0600, and
// reported as restricted.
const Value kPrivateFile = json::Object{
    {"exists", true}, {"is_file", true}, {"mode_octal", "0600"}, {"platform", "unix"}, {"restricted", true}};

TEST_F(KeyStatus, FreshHomeCreatesTheKeyFilesAndTheProbeVerifies) {
  start();
  const Value first = status();
  EXPECT_TRUE(fs::exists(store() / "device_identity.json"));
  EXPECT_TRUE(fs::exists(store() / "device_signing_key.json"));
  // Only the first read on a fresh home reports the key file as created; the second read below
  // expects false.
  EXPECT_EQ(at(first, {"key_storage", "signing_key_file_created_or_migrated_on_read"}), Value(true));
  EXPECT_EQ(at(first, {"key_storage", "signing_key_file_present"}), Value(true));
  EXPECT_EQ(at(first, {"key_storage", "identity_file_present"}), Value(true));
  EXPECT_EQ(at(first, {"key_storage", "storage_backend"}), Value("local_device_signing_key_file"));
  EXPECT_EQ(at(first, {"key_storage", "identity_file_permissions"}), kPrivateFile);
  EXPECT_EQ(at(first, {"key_storage", "signing_key_file_permissions"}), kPrivateFile);
  EXPECT_EQ(at(first, {"local_sign_verify_probe", "signature_verified"}), Value(true));
  EXPECT_EQ(at(first, {"local_sign_verify_probe", "probe_performed"}), Value(true));
  EXPECT_EQ(at(first, {"local_sign_verify_probe", "unavailable_reason"}), Value(nullptr));
  // The revocation block embeds the whole probe block, so the two must compare equal.
  EXPECT_EQ(at(first, {"revocation_signing", "local_sign_verify_probe"}), at(first, {"local_sign_verify_probe"}));
  // All five reasons appear here, where the bootstrap key file exists; the direct test without
  // that file expects the last one to be absent.
  EXPECT_EQ(at(first, {"key_storage", "secure_storage_backend_readiness", "blocking_reasons"}),
            Value(json::Array{"secure_storage_backend_not_implemented", "operator_approval_required",
                              "secure_backend_verified_import_required", "post_import_revocation_signature_required",
                              "bootstrap_key_delete_requires_verified_secure_import"}));
  // With an empty bin on PATH the host recommends the bootstrap file, unlike the secret-tool test.
  EXPECT_EQ(at(first, {"future_secure_storage", "host_recommended_backend"}), Value("bootstrap_file"));
  EXPECT_EQ(at(first, {"migration_contract", "legacy_embedded_private_key_migrated_on_read"}), Value(false));
  // Fingerprints and hashes only: the seed of the key file appears nowhere.
  auto key_file = json::parse(qv::testing::read_text(store() / "device_signing_key.json"));
  ASSERT_TRUE(key_file.ok());
  // The seed is taken from the key file itself, so the check covers whatever seed this home
  // actually got.
  const std::string& seed = *key_file->find("private_key_hex")->as_string();
  EXPECT_EQ(json::to_compact(first).find(seed), std::string::npos);

  // A second read must differ from the first only in the created flag; setting that flag back to
  // true makes the two documents equal.
  Value second = status();
  EXPECT_EQ(at(second, {"key_storage", "signing_key_file_created_or_migrated_on_read"}), Value(false));
  second["key_storage"]["signing_key_file_created_or_migrated_on_read"] = true;
  EXPECT_EQ(second, first);
}

TEST_F(KeyStatus, KeyFileOpenToOthersIsNarrowedByTheRead) {
  start();
  status();
  const fs::path key = store() / "device_signing_key.json";
  // 0644 lets group and others read the key; the next status read must bring it back to 0600 and
  // still sign.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const Value after = status();
  EXPECT_EQ(at(after, {"key_storage", "signing_key_file_permissions"}), kPrivateFile);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(at(after, {"local_sign_verify_probe", "signature_verified"}), Value(true));
}

TEST_F(KeyStatus, SecretToolOnPathRecommendsTheKeychain) {
  // An empty file named secret-tool is enough; the test writes it and does not change its mode.
  std::ofstream(bin() / "secret-tool") << "";
  start();
  const Value doc = status();
  const Value& readiness = at(doc, {"secure_storage_migration_plan", "backend_readiness"});
  EXPECT_EQ(at(readiness, {"recommended_backend"}), Value("os_keychain"));
  EXPECT_EQ(at(readiness, {"recommended_backend_is_secure_target"}), Value(true));
  // With secret-tool present, the second of the target candidates is expected to be marked as a
  // candidate.
  EXPECT_EQ(at((*at(readiness, {"target_backend_candidates"}).as_array())[1], {"candidate"}), Value(true));
  EXPECT_EQ(at(doc, {"future_secure_storage", "host_recommended_backend"}), Value("os_keychain"));
}

TEST_F(KeyStatus, ResourceServesTheSameDocumentPretty) {
  start();
  const Value tool = status();
  // Same session, request id 2, reading the key-custody resource rather than calling the tool.
  const std::string line = session_->request(
      R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quorvalent://mesh/key-custody"}})");
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed.ok()) << line;
  const Value& item = (*at(*parsed, {"result", "contents"}).as_array())[0];
  EXPECT_EQ(at(item, {"mimeType"}), Value("application/json"));
  auto doc = json::parse(*at(item, {"text"}).as_string());
  ASSERT_TRUE(doc.ok());
  // The resource text must be exactly the pretty form of its own parse, so any other formatting
  // fails.
  EXPECT_EQ(*at(item, {"text"}).as_string(), json::to_pretty(*doc));
  // The resource is the home's second read, so its created flag is false where the tool call, the
  // first read, reported true.
  Value expected = tool;
  expected["key_storage"]["signing_key_file_created_or_migrated_on_read"] = false;
  EXPECT_EQ(*doc, expected);
}

}  // namespace
}  // namespace qv
