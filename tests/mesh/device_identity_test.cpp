/*
 * Exercises how a device identity is found or made for a store directory: an id from the
 * environment, an identity file read back or created, and a signing key file beside it. Each test
 * builds a store under a temporary home and calls device_identity_payload or device_identity with
 * a fixed environment. It then checks the view's members together with which files exist and what
 * bytes they hold. The cases cover a fresh store, environment combinations, unusable, unreadable
 * and non-JSON identity files, a store that cannot be made, and a seed conflict between the two
 * files.
 */
#include "mesh/device_identity.h"

#include <gtest/gtest.h>

#include "mesh/signing_key.h"
#include "tests/mesh/device_id_shape.h"
#include "tests/mesh/mesh_test_home.h"

namespace qv::mesh {
namespace {

using namespace qv::mesh::testing;
using json::Value;

TEST(DeviceIdentity, IdOfTheWorkedExample) {
  // The middle part, 18bcfe56800, is the second argument 1700000000000 written in lower-case hex;
  // the 16-digit tail is pinned as given.
  EXPECT_EQ(new_device_id("/data/store", 1700000000000, 4242), "qvdev_18bcfe56800_aab788d03c81262a");
}

TEST(DeviceIdentity, FreshStoreCreatesBothFilesAndKeepsTheIdentity) {
  TempDir home;
  const auto store = home.path() / "store";
  const Environment env = Environment::fixed({});
  // A first call on a missing store creates it with both files, each with mode 0600, and returns a
  // view of 13 members.
  Value first = device_identity_payload(store, env);
  EXPECT_EQ(*first.find("source"), Value("created_local_store_file"));
  ASSERT_TRUE(first.find("id")->is_string());
  EXPECT_TRUE(is_device_id(first.find("id")->as_string()->str()));
  EXPECT_EQ(*first.find("public_key_configured"), Value(true));
  EXPECT_EQ(*first.find("public_key_source"), Value("local_device_identity_file"));
  EXPECT_EQ(*first.find("signing_key_valid"), Value(true));
  EXPECT_EQ(first.find("public_key_fingerprint")->as_string()->size(), 64u);
  EXPECT_EQ(first.as_object()->size(), 13u);
  EXPECT_EQ(mode_of(store / kIdentityFileName), 0600u);
  EXPECT_EQ(mode_of(store / kSigningKeyFileName), 0600u);

  // The mtime and bytes are taken before a 20 ms sleep, so a rewrite by the second call would show
  // a different stamp.
  const auto stamp = mtime_of(store / kIdentityFileName);
  const std::string identity_text = read_all(store / kIdentityFileName);
  ::usleep(20000);
  // The second call reads the stored file back: same id, fingerprint and creation time, with the
  // source now local_store_file.
  Value second = device_identity_payload(store, env);
  EXPECT_EQ(*second.find("source"), Value("local_store_file"));
  EXPECT_EQ(*second.find("id"), *first.find("id"));
  EXPECT_EQ(*second.find("public_key_fingerprint"), *first.find("public_key_fingerprint"));
  EXPECT_EQ(*second.find("created_at_unix_ms"), *first.find("created_at_unix_ms"));
  EXPECT_EQ(read_all(store / kIdentityFileName), identity_text);
  EXPECT_EQ(mtime_of(store / kIdentityFileName).tv_nsec, stamp.tv_nsec);
  EXPECT_EQ(mtime_of(store / kIdentityFileName).tv_sec, stamp.tv_sec);
}

TEST(DeviceIdentity, EnvironmentCases) {
  // key_file and identity_file say which files must exist after the call; expected lists only the
  // members checked, not the whole view.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, Value> expected;
    bool key_file;
    bool identity_file;
  } cases[] = {
      {"environment id and seed: nothing written",
       {{"QUORVALENT_DEVICE_ID", "  dev-a  "}, {"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}},
       {{"id", "dev-a"},
        {"source", "environment"},
        {"created_at_unix_ms", nullptr},
        {"label", nullptr},
        {"public_key_fingerprint", kFingerprint1},
        {"public_key_source", "environment_private_key_derived_public_key"},
        {"signing_key_source", "environment_private_key"},
        {"signing_key_valid", true}},
       false,
       false},
      {"public key only, no identity: only the identity file",
       {{"QUORVALENT_DEVICE_PUBLIC_KEY", "not hex at all"}, {"QUORVALENT_DEVICE_LABEL", " laptop "}},
       {{"source", "created_local_store_file"},
        {"label", "laptop"},
        {"public_key_configured", true},
        {"public_key_fingerprint", "0e9c8d28cc8844e7a6b7f985673fd9bc77030c2cca7531acd453672cd85a3883"},
        {"public_key_source", "environment_public_key"},
        {"signing_key_configured", false},
        {"signing_key_source", "absent"}},
       false,
       true},
      {"malformed seed: the key file still comes",
       {{"QUORVALENT_DEVICE_ID", "dev-b"}, {"QUORVALENT_DEVICE_PRIVATE_KEY", "zz"}},
       {{"signing_key_configured", true},
        {"signing_key_valid", false},
        {"signing_key_source", "environment_private_key"},
        {"public_key_source", "local_device_identity_file"}},
       true,
       true},
  };
  // Each case gets its own temporary home, so files written by one case never show in another.
  for (const auto& c : cases) {
    TempDir home;
    const auto store = home.path() / "store";
    Value view = device_identity_payload(store, Environment::fixed(c.env));
    for (const auto& [key, value] : c.expected) {
      const Value* got = view.find(key);
      ASSERT_NE(got, nullptr) << c.name << " " << key;
      EXPECT_EQ(*got, value) << c.name << " " << key;
    }
    EXPECT_EQ(std::filesystem::exists(store / kSigningKeyFileName), c.key_file) << c.name;
    EXPECT_EQ(std::filesystem::exists(store / kIdentityFileName), c.identity_file) << c.name;
    // The lock file exists exactly when either file was written, so the environment id and seed
    // case, which writes nothing, leaves no lock.
    EXPECT_EQ(std::filesystem::exists(store / "store.lock"), c.key_file || c.identity_file) << c.name;
  }
}

TEST(DeviceIdentity, UnusableIdentityIsReplacedUsableOneKept) {
  TempDir home;
  const auto store = home.path();
  // An identity whose id is not a string is unusable and is replaced by a newly created one.
  write_all(store / kIdentityFileName, R"({"id":5})");
  Value replaced = device_identity_payload(store, Environment::fixed({}));
  EXPECT_EQ(*replaced.find("source"), Value("created_local_store_file"));

  write_all(store / kIdentityFileName, R"({"id":"dev-7","extra":[1]})");
  // An identity with a string id is kept as written: the environment label does not fill its
  // missing label or creation time, and its extra member stays in the file.
  Value kept = device_identity_payload(store, Environment::fixed({{"QUORVALENT_DEVICE_LABEL", "x"}}));
  EXPECT_EQ(*kept.find("id"), Value("dev-7"));
  EXPECT_EQ(*kept.find("label"), Value(nullptr));
  EXPECT_EQ(*kept.find("created_at_unix_ms"), Value(nullptr));
  auto file = json::parse(read_all(store / kIdentityFileName));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->find("extra"), Value(json::Array{1}));
  EXPECT_EQ(*file->find("id"), Value("dev-7"));
}

TEST(DeviceIdentity, NewIdentityThatCannotBeSavedGivesTheErrorView) {
  TempDir home;
  write_all(home.path() / "blocker", "x");
  // The store path runs through a regular file, so the store cannot be made and a new identity
  // cannot be saved, with or without an environment public key.
  const auto store = home.path() / "blocker" / "store";
  for (const auto& env : {std::map<std::string, std::string>{{"QUORVALENT_DEVICE_PUBLIC_KEY", kPublic1}},
                          std::map<std::string, std::string>{}}) {
    Value view = device_identity_payload(store, Environment::fixed(env));
    EXPECT_EQ(*view.find("available"), Value(false));
    EXPECT_EQ(view.find("id"), nullptr);
    // The error view has 11 members, against 13 for a created view, and no id.
    EXPECT_EQ(view.as_object()->size(), 11u);
    ASSERT_TRUE(view.find("error")->is_string());
  }
}

TEST(DeviceIdentity, LegacySeedConflictIsReportedAndNothingChanges) {
  TempDir home;
  const std::string identity_text =
      std::string(R"({"id":"dev-1","local_signing_key_private_hex":")") + kSeed2 + "\"}";
  const std::string key_text = std::string(R"({"private_key_hex":")") + kSeed1 + "\"}";
  write_all(home.path() / kIdentityFileName, identity_text);
  write_all(home.path() / kSigningKeyFileName, key_text);
  // The identity file's local_signing_key_private_hex seed differs from the key file's seed. The
  // conflict comes back in key_files_error, and the signing key counts as invalid.
  DeviceIdentity identity = device_identity(home.path(), Environment::fixed({}));
  EXPECT_EQ(identity.key_files_error, std::optional<std::string>(kLegacySeedConflict));
  EXPECT_EQ(*identity.view.find("id"), Value("dev-1"));
  EXPECT_EQ(*identity.view.find("signing_key_valid"), Value(false));
  // Neither file is rewritten to settle the conflict.
  EXPECT_EQ(read_all(home.path() / kIdentityFileName), identity_text);
  EXPECT_EQ(read_all(home.path() / kSigningKeyFileName), key_text);
}

TEST(DeviceIdentity, IdentityFileThatCannotBeReadIsNeverReplaced) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, Value> expected;
  } cases[] = {
      {"no environment: the error view", {}, {{"available", false}, {"signing_key_valid", false}}},
      {"environment id: its view, no key step",
       {{"QUORVALENT_DEVICE_ID", "dev-env"}},
       {{"id", "dev-env"}, {"source", "environment"}, {"signing_key_valid", false}}},
  };
  for (const auto& c : cases) {
    TempDir home;
    const auto identity_path = home.path() / kIdentityFileName;
    // A directory at the identity path makes reading fail with the OS error text, which
    // key_files_error carries word for word.
    std::filesystem::create_directory(identity_path);
    const std::string error = "cannot read " + identity_path.string() + ": Is a directory (os error 21)";
    DeviceIdentity identity = device_identity(home.path(), Environment::fixed(c.env));
    EXPECT_EQ(identity.key_files_error, std::optional<std::string>(error)) << c.name;
    for (const auto& [key, value] : c.expected) EXPECT_EQ(*identity.view.find(key), value) << c.name << " " << key;
    // Only without an environment id does the view become the error view holding that same text.
    if (c.env.empty()) {
      EXPECT_EQ(*identity.view.find("error"), Value(error)) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(identity_path)) << c.name;
    // No signing key file is written in either case, and the directory stays in place.
    EXPECT_FALSE(std::filesystem::exists(home.path() / kSigningKeyFileName)) << c.name;
  }
}

TEST(DeviceIdentity, IdentityTextThatIsNotJsonIsMovedAsideUnderAnEnvironmentId) {
  TempDir home;
  // Truncated JSON, so the text cannot be parsed at all, unlike the wrong-typed id above.
  write_all(home.path() / kIdentityFileName, R"({"id":"dev-old")");
  Value view = device_identity_payload(home.path(), Environment::fixed({{"QUORVALENT_DEVICE_ID", "dev-env"}}));
  EXPECT_EQ(*view.find("id"), Value("dev-env"));
  EXPECT_EQ(*view.find("signing_key_valid"), Value(true));
  // The unparsable text is kept under the .damaged-1 suffix, and a new identity file holding the
  // environment id takes its place.
  EXPECT_EQ(read_all(home.path() / (std::string(kIdentityFileName) + ".damaged-1")), R"({"id":"dev-old")");
  auto file = json::parse(read_all(home.path() / kIdentityFileName));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->find("id"), Value("dev-env"));
}

}  // namespace
}  // namespace qv::mesh
