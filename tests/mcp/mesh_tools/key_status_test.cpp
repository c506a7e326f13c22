// The key custody status called directly: the shape of its blocks, the
// legacy-key migration it observes, and the environment key cases.

#include "mcp/mesh_tools/key_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/digest.h"
#include "tests/mcp/tool_call.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv {
namespace {

using json::Value;
using qv::testing::at;
using mesh::testing::kFingerprint1;
using mesh::testing::kPublic2;
using mesh::testing::kSeed1;
using mesh::testing::TempDir;
using mesh::testing::write_all;

// Calls mesh_key_status_payload directly on temporary homes and checks the custody document:
// member counts per block, one readiness block repeated in three places, the move of a seed stored
// in the identity file, and how the device environment variables change the storage backend and
// the sign-verify probe. DeviceEnvironment clears all three device variables both before and after
// each use, so a test sees only the variables it lists and leaves none behind for the next. Each
// case makes its own TempDir, so no key file from one case reaches another.
constexpr const char* kKeyVariables[] = {"QUORVALENT_DEVICE_ID", "QUORVALENT_DEVICE_PUBLIC_KEY",
                                         "QUORVALENT_DEVICE_PRIVATE_KEY"};

// Sets the given device variables for one test and clears them after.
class DeviceEnvironment {
 public:
  // Clears all three names first, then sets only the given pairs, overwriting; an empty list
  // leaves every device variable unset.
  explicit DeviceEnvironment(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : kKeyVariables) ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }
  // Unsetting in the destructor keeps the process environment clean for the next case or test,
  // even after an EXPECT fails.
  ~DeviceEnvironment() {
    for (const char* name : kKeyVariables) ::unsetenv(name);
  }
};

// Any value that is not an object counts as zero, so a path that lands on a non-object gives a
// count mismatch instead of a crash.
std::size_t size_of(const Value& v) { return v.is_object() ? v.as_object()->size() : 0; }

TEST(KeyCustodyStatus, BlocksHaveTheirKeys) {
  DeviceEnvironment env({});
  TempDir home;
  const Value doc = mesh_key_status_payload(home.path());
  struct Case {
    std::initializer_list<const char*> path;
    std::size_t keys;
  } cases[] = {
      {{}, 16},
      {{"device"}, 9},
      {{"key_storage"}, 17},
      {{"key_storage", "identity_file_permissions"}, 5},
      {{"key_storage", "secure_storage_backend_readiness"}, 26},
      {{"local_sign_verify_probe"}, 19},
      {{"migration_contract"}, 6},
      {{"revocation_signing"}, 8},
      {{"future_secure_storage"}, 9},
      {{"privacy_contract"}, 7},
      {{"secure_storage_migration_plan"}, 27},
  };
  // The slash-joined path names the failing block in the message; the empty path means the root
  // document, which must have 16 members.
  for (const auto& c : cases) {
    std::string name;
    for (const char* key : c.path) name += std::string("/") + key;
    EXPECT_EQ(size_of(c.path.size() == 0 ? doc : at(doc, c.path)), c.keys) << name;
  }
  // The readiness block appears under key_storage, future_secure_storage and
  // secure_storage_migration_plan, and all three copies must be equal.
  const Value& readiness = at(doc, {"key_storage", "secure_storage_backend_readiness"});
  EXPECT_EQ(at(doc, {"future_secure_storage", "backend_readiness"}), readiness);
  EXPECT_EQ(at(doc, {"secure_storage_migration_plan", "backend_readiness"}), readiness);
  const json::Array& candidates = *at(readiness, {"target_backend_candidates"}).as_array();
  // Three candidates of seven members each; only the last one is required to be able to store now.
  ASSERT_EQ(candidates.size(), 3u);
  for (const Value& c : candidates) EXPECT_EQ(size_of(c), 7u);
  EXPECT_EQ(at(candidates[2], {"can_store_now"}), Value(true));
  // The challenge hash is the SHA-256 hex of a fixed probe string, so it does not depend on the
  // device or the home.
  EXPECT_EQ(at(doc, {"local_sign_verify_probe", "challenge_hash"}),
            Value(sha256_hex("quorvalent-mesh-key-status-local-signing-probe-v1")));
}

TEST(KeyCustodyStatus, LegacySeedMovedOutOfTheIdentityFileIsReported) {
  DeviceEnvironment env({});
  TempDir home;
  // The identity file carries the seed under the legacy field and no key file exists, so the
  // status read has to move the seed out.
  write_all(home.path() / "device_identity.json",
            std::string(R"({"id":"dev-legacy","local_signing_key_private_hex":")") + kSeed1 + "\"}");
  const Value doc = mesh_key_status_payload(home.path());
  // Before the read the seed was embedded; after it, it is gone. The identity keeps only metadata,
  // and the key file holds the private key.
  EXPECT_EQ(at(doc, {"migration_contract"}),
            Value(json::Object{{"identity_file_keeps_metadata_only", true},
                               {"legacy_embedded_private_key_migrated_on_read", true},
                               {"legacy_embedded_private_key_present_after_status_read", false},
                               {"legacy_embedded_private_key_present_before_status_read", true},
                               {"legacy_identity_private_key_field", "local_signing_key_private_hex"},
                               {"signing_key_file_keeps_private_key_material", true}}));
  EXPECT_EQ(at(doc, {"key_storage", "signing_key_file_created_or_migrated_on_read"}), Value(true));
  EXPECT_EQ(at(doc, {"device", "id"}), Value("dev-legacy"));
  // The fingerprint matching kFingerprint1 shows that the key in use is the seed that was written.
  EXPECT_EQ(at(doc, {"device", "public_key_fingerprint"}), Value(kFingerprint1));
  // The signed payload is a versioned header line followed by source_device_id,
  // source_public_key_fingerprint and challenge_hash as key=value lines; the test rebuilds it and
  // compares its SHA-256.
  const std::string payload = std::string("quorvalent-mesh-key-status-signing-probe-v1\nsource_device_id=dev-legacy\n") +
                              "source_public_key_fingerprint=" + kFingerprint1 + "\nchallenge_hash=" +
                              sha256_hex("quorvalent-mesh-key-status-local-signing-probe-v1");
  EXPECT_EQ(at(doc, {"local_sign_verify_probe", "signing_payload_hash"}), Value(sha256_hex(payload)));
  EXPECT_EQ(at(doc, {"local_sign_verify_probe", "signature_verified"}), Value(true));
}

TEST(KeyCustodyStatus, EnvironmentKeyCases) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> vars;
    const char* backend;
    bool probe_performed;
    bool signature_created;
    const char* reason;
  } cases[] = {
      {"public key only", {{"QUORVALENT_DEVICE_PUBLIC_KEY", kPublic2}}, "environment_public_key_only", false, false,
       "local_signing_key_unavailable"},
      {"seed that is not the identity's key",
       {{"QUORVALENT_DEVICE_PUBLIC_KEY", kPublic2}, {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}},
       "environment_private_key", true, false, "local_signing_key_fingerprint_mismatch"},
      {"seed of the identity", {{"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}}, "environment_private_key", true, true,
       nullptr},
  };
  // Each case sets its own variables on a new home, and the DeviceEnvironment destructor clears
  // them before the next case.
  for (const auto& c : cases) {
    DeviceEnvironment env(c.vars);
    TempDir home;
    const Value doc = mesh_key_status_payload(home.path());
    const Value& probe = at(doc, {"local_sign_verify_probe"});
    // A public key alone gives no signing key, so no probe runs. A seed whose key differs from the
    // configured public key runs the probe but signs nothing. A seed alone signs and verifies with
    // a null reason.
    EXPECT_EQ(at(doc, {"key_storage", "storage_backend"}), Value(c.backend)) << c.name;
    EXPECT_EQ(at(probe, {"probe_performed"}), Value(c.probe_performed)) << c.name;
    EXPECT_EQ(at(probe, {"signature_created"}), Value(c.signature_created)) << c.name;
    EXPECT_EQ(at(probe, {"unavailable_reason"}), c.reason ? Value(c.reason) : Value(nullptr)) << c.name;
    // The expectation is read from the live process environment that DeviceEnvironment has just
    // set.
    EXPECT_EQ(at(doc, {"key_storage", "env_public_key_configured"}),
              Value(std::getenv("QUORVALENT_DEVICE_PUBLIC_KEY") != nullptr))
        << c.name;
    // Without the bootstrap file the last blocking reason is not there; an
    // unverified probe adds its own after the first.
    json::Array reasons{"secure_storage_backend_not_implemented"};
    // The first two cases therefore expect five reasons, and the third expects four: the base
    // entry plus the three added below.
    if (c.reason) reasons.push_back("local_sign_verify_probe_not_verified");
    for (const char* r : {"operator_approval_required", "secure_backend_verified_import_required",
                          "post_import_revocation_signature_required"}) {
      reasons.push_back(r);
    }
    EXPECT_EQ(at(doc, {"key_storage", "secure_storage_backend_readiness", "blocking_reasons"}), Value(reasons))
        << c.name;
    // Environment keys never cause a key file to be written into the home, in any of the three
    // cases.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "device_signing_key.json")) << c.name;
  }
}

}  // namespace
}  // namespace qv
