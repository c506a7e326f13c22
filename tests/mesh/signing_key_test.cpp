/*
 * These tests cover how the device signing key is found, created and kept, and the private-file
 * helpers under it. local_signing_key checks a seed in the environment first, then the key file,
 * then a seed left in the identity file. ensure_identity_local_signing_key also writes what it
 * resolves: it creates or migrates the key file, strips the legacy seed from the identity
 * document, and moves an undecodable key file aside before it writes a new key. It refuses, and
 * marks blocks_signing, when a different valid legacy seed conflicts with the key file or when the
 * key file cannot be read. Every file it writes gets mode 0600.
 */
#include "mesh/signing_key.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/mesh/mesh_test_home.h"
#include "mesh/private_files.h"

namespace qv::mesh {
namespace {

using namespace qv::mesh::testing;

// With no variables set, resolution can only use files in the home directory.
const Environment kNoKeys = Environment::fixed({});

// Missing parent directories are created with mode 0700. The second, shorter write must leave none
// of the first write's 100 'x' characters behind, and its keys come out in byte order.
TEST(PrivateFiles, WritesPrettyByteOrderedPrivateFileReplacingALongerOne) {
  TempDir home;
  const auto path = home.path() / "deep" / "dir" / "f.json";
  ASSERT_TRUE(write_private_json_file(path, json::Object{{"b", std::string(100, 'x')}, {"a", 1}}).ok());
  ASSERT_TRUE(write_private_json_file(path, json::Object{{"b", 2}, {"a", 1}}).ok());
  EXPECT_EQ(read_all(path), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.path() / "deep"), 0700u);
}

// The 20 ms sleep makes sure a rewrite would change the modification time. Identical text leaves
// the time untouched, yet the mode is still narrowed from 0644 to 0600.
TEST(PrivateFiles, UnchangedContentKeepsTheFileButNarrowsItsMode) {
  TempDir home;
  const auto path = home.path() / "f.json";
  write_all(path, "{\n  \"a\": 1\n}", 0644);
  const auto before = mtime_of(path);
  ::usleep(20000);
  ASSERT_TRUE(write_private_json_file_if_changed(path, json::Object{{"a", 1}}).ok());
  const auto after = mtime_of(path);
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  EXPECT_EQ(mode_of(path), 0600u);
  // Changed content is written out.
  ASSERT_TRUE(write_private_json_file_if_changed(path, json::Object{{"a", 2}}).ok());
  EXPECT_EQ(read_all(path), "{\n  \"a\": 2\n}");
}

// A missing file, invalid JSON, a non-object, or a missing or non-string private_key_hex all mean
// "no key", not an error. Only a string that is not 64 hex characters is an error.
TEST(SigningKey, KeyFileStates) {
  struct Case {
    const char* name;
    std::string file;
    const char* outcome;  // "absent", "key" or an error text
  } cases[] = {
      {"no file", "", "absent"},
      {"not json", "{", "absent"},
      {"array", "[]", "absent"},
      {"no private_key_hex", "{}", "absent"},
      {"number there", R"({"private_key_hex":5})", "absent"},
      {"three letters", R"({"private_key_hex":"abc"})", "private_key_hex must be a 64-character hex string"},
      {"valid", std::string(R"({"private_key_hex":")") + kSeed1 + "\"}", "key"},
  };
  for (const auto& c : cases) {
    TempDir home;
    // An empty file text means no file is written for that case.
    if (!c.file.empty()) write_all(home.path() / kSigningKeyFileName, c.file);
    LocalKey r = local_signing_key_from_store_file(home.path());
    if (std::string(c.outcome) == "absent") {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_FALSE(r->has_value()) << c.name;
    } else if (std::string(c.outcome) == "key") {
      ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
      EXPECT_EQ(encode_hex((*r)->public_key()), kPublic1);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.outcome) << c.name;
    }
  }
}

// Loading a file that others can read narrows its mode to 0600 without changing its bytes.
TEST(SigningKey, KeyFileOpenToOthersIsNarrowedOnLoad) {
  TempDir home;
  const auto path = home.path() / kSigningKeyFileName;
  write_all(path, std::string(R"({"private_key_hex":")") + kSeed1 + "\"}", 0644);
  const std::string before = read_all(path);
  LocalKey r = local_signing_key(home.path(), kNoKeys);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_all(path), before);
}

// The environment seed is trimmed of spaces and wins over the key file. A malformed seed is an
// error, with no fallback to the file. A seed made only of spaces falls back to the file. Setting
// only the public key variable gives no local key even though the key file exists.
TEST(SigningKey, ResolutionOrder) {
  TempDir home;
  write_all(home.path() / kSigningKeyFileName, std::string(R"({"private_key_hex":")") + kSeed2 + "\"}");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* public_key;  // nullptr: absent
    const char* error;
  } cases[] = {
      {"environment seed wins over the file", {{"QUORVALENT_DEVICE_PRIVATE_KEY", std::string(" ") + kSeed1 + " "}},
       kPublic1, nullptr},
      {"malformed environment seed is reported", {{"QUORVALENT_DEVICE_PRIVATE_KEY", "zz"}}, nullptr,
       "QUORVALENT_DEVICE_PRIVATE_KEY must be a 64-character hex string"},
      {"both variables: the seed wins",
       {{"QUORVALENT_DEVICE_PRIVATE_KEY", kSeed1}, {"QUORVALENT_DEVICE_PUBLIC_KEY", kPublic2}}, kPublic1, nullptr},
      {"public key only: no local key", {{"QUORVALENT_DEVICE_PUBLIC_KEY", "anything"}}, nullptr, nullptr},
      {"blank seed: the file", {{"QUORVALENT_DEVICE_PRIVATE_KEY", "  "}}, kPublic2, nullptr},
  };
  // All cases share one home directory whose key file holds kSeed2, so kPublic2 shows that the
  // file was used.
  for (const auto& c : cases) {
    LocalKey r = local_signing_key(home.path(), Environment::fixed(c.env));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else if (c.public_key) {
      ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
      EXPECT_EQ(encode_hex((*r)->public_key()), c.public_key) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_FALSE(r->has_value()) << c.name;
    }
  }
}

// With no key file, the seed stored under the legacy identity field is used.
TEST(SigningKey, LegacySeedInTheIdentityFileIsUsedWithoutAKeyFile) {
  TempDir home;
  write_all(home.path() / kIdentityFileName,
            std::string(R"({"id":"dev-1","local_signing_key_private_hex":")") + kSeed1 + "\"}");
  LocalKey r = local_signing_key(home.path(), kNoKeys);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(encode_hex((*r)->public_key()), kPublic1);
  EXPECT_TRUE(identity_has_legacy_embedded_signing_key(home.path() / kIdentityFileName));
}

// The first call creates the store directory, a key file with six keys in byte order and mode
// 0600, and the identity file, also at 0600. It adds the fingerprint and key source to the
// caller's document.
TEST(SigningKey, EnsureCreatesThenKeepsTheKey) {
  TempDir home;
  const auto store = home.path() / "store";
  json::Value doc = json::Object{{"id", "dev-1"}};
  auto first = ensure_identity_local_signing_key(store, store / kIdentityFileName, doc);
  ASSERT_TRUE(first.ok()) << first.error().text;
  const std::string key_file = read_all(store / kSigningKeyFileName);
  auto parsed = json::parse(key_file);
  ASSERT_TRUE(parsed.ok());
  const json::Object& obj = *parsed->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "private_key_hex", "private_key_material_returned",
                                            "public_key_fingerprint", "public_key_fingerprint_algorithm",
                                            "version"}));
  // The key file text equals the pretty form of its own parse, so it is written pretty-printed.
  EXPECT_EQ(key_file, json::to_pretty(*parsed));
  EXPECT_EQ(mode_of(store / kSigningKeyFileName), 0600u);
  EXPECT_EQ(mode_of(store / kIdentityFileName), 0600u);
  EXPECT_EQ(*doc.find("public_key_fingerprint"), json::Value(public_key_fingerprint(first->public_key())));
  EXPECT_EQ(*doc.find("signing_key_source"), json::Value("local_device_signing_key_file"));

  // The identity document is read back from disk, so the second call sees only what the first one
  // saved. The key file must stay byte-identical.
  json::Value again = *json::parse(read_all(store / kIdentityFileName));
  auto second = ensure_identity_local_signing_key(store, store / kIdentityFileName, again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read_all(store / kSigningKeyFileName), key_file);
}

// The legacy seed becomes the key. The field is removed from the document and the identity file,
// and the key can then be loaded from the key file alone.
TEST(SigningKey, EnsureMigratesTheLegacySeed) {
  TempDir home;
  const auto identity = home.path() / kIdentityFileName;
  json::Value doc = json::Object{{"id", "dev-1"}, {kLegacySeedKey, kSeed1}};
  auto key = ensure_identity_local_signing_key(home.path(), identity, doc);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(encode_hex(key->public_key()), kPublic1);
  EXPECT_EQ(doc.find(kLegacySeedKey), nullptr);
  EXPECT_FALSE(identity_has_legacy_embedded_signing_key(identity));
  LocalKey from_file = local_signing_key(home.path(), kNoKeys);
  ASSERT_TRUE(from_file.ok() && from_file->has_value());
  EXPECT_EQ(encode_hex((*from_file)->public_key()), kPublic1);
}

// The key file holds kSeed1. Only a legacy field holding a different valid seed is a conflict: it
// returns kLegacySeedConflict with blocks_signing and leaves the identity file as it was. An
// uppercase copy, an empty text, "abc" or 63 digits are accepted, and the field is cleared. In
// every case the key file is never rewritten.
TEST(SigningKey, EnsureKeepsALegacySeedOnlyWhenItIsAnotherValidSeed) {
  struct Case {
    const char* name;
    std::string legacy;
    bool ok;
  } cases[] = {
      {"same seed, other case", "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60", true},
      {"different seed", kSeed2, false},
      {"empty text", "", true},
      {"three letters", "abc", true},
      {"63 hex digits", std::string(kSeed2).substr(0, 63), true},
  };
  for (const auto& c : cases) {
    TempDir home;
    const auto identity = home.path() / kIdentityFileName;
    const std::string key_text = std::string(R"({"private_key_hex":")") + kSeed1 + "\"}";
    const std::string identity_text = R"({"id":"dev-1","local_signing_key_private_hex":")" + c.legacy + "\"}";
    write_all(home.path() / kSigningKeyFileName, key_text);
    write_all(identity, identity_text);
    json::Value doc = *json::parse(identity_text);
    auto key = ensure_identity_local_signing_key(home.path(), identity, doc);
    ASSERT_EQ(key.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_FALSE(identity_has_legacy_embedded_signing_key(identity)) << c.name;
      EXPECT_EQ(encode_hex(key->public_key()), kPublic1) << c.name;
    } else {
      EXPECT_EQ(key.error().text, kLegacySeedConflict) << c.name;
      EXPECT_TRUE(key.error().blocks_signing) << c.name;
      EXPECT_EQ(read_all(identity), identity_text) << c.name;
    }
    EXPECT_EQ(read_all(home.path() / kSigningKeyFileName), key_text) << c.name;
  }
}

// A key file that parses but holds bad hex is reported without blocking signing. It is neither
// replaced nor moved, and no identity file is written.
TEST(SigningKey, BrokenKeyFileBlocksAndIsNotReplaced) {
  TempDir home;
  write_all(home.path() / kSigningKeyFileName, R"({"private_key_hex":"abc"})");
  json::Value doc = json::Object{{"id", "dev-1"}};
  auto key = ensure_identity_local_signing_key(home.path(), home.path() / kIdentityFileName, doc);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, "private_key_hex must be a 64-character hex string");
  EXPECT_FALSE(key.error().blocks_signing);
  EXPECT_EQ(read_all(home.path() / kSigningKeyFileName), R"({"private_key_hex":"abc"})");
  EXPECT_FALSE(std::filesystem::exists(home.path() / kIdentityFileName));
}

// A directory at the key path gives a read error that includes the OS error. All three calls
// return that same text, and ensure sets blocks_signing even though a legacy seed was offered.
TEST(SigningKey, KeyFileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  TempDir home;
  const auto key_path = home.path() / kSigningKeyFileName;
  std::filesystem::create_directory(key_path);
  const std::string error = "cannot read " + key_path.string() + ": Is a directory (os error 21)";
  LocalKey from_file = local_signing_key_from_store_file(home.path());
  ASSERT_FALSE(from_file.ok());
  EXPECT_EQ(from_file.error(), error);
  LocalKey resolved = local_signing_key(home.path(), kNoKeys);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), error);

  json::Value doc = json::Object{{"id", "dev-1"}, {kLegacySeedKey, kSeed1}};
  auto key = ensure_identity_local_signing_key(home.path(), home.path() / kIdentityFileName, doc);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, error);
  EXPECT_TRUE(key.error().blocks_signing);
  EXPECT_TRUE(std::filesystem::is_directory(key_path));
  EXPECT_FALSE(std::filesystem::exists(home.path() / kIdentityFileName));
  // The home directory still holds only that directory, so nothing was written or moved.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

// The key file text is missing its closing brace, so it cannot be decoded. Ensure renames it to
// .damaged-1 and then writes a fresh key or the legacy seed. The result never equals kPublic2, so
// the damaged seed is not recovered. A malformed legacy seed fails before anything is moved.
TEST(SigningKey, EnsureMovesAnUndecodableKeyFileAsideBeforeWritingTheNewKey) {
  struct Case {
    const char* name;
    const char* legacy;  // nullptr: none
    const char* public_key;  // the expected key; nullptr: a fresh one
    const char* error;
  } cases[] = {
      {"fresh seed", nullptr, nullptr, nullptr},
      {"legacy seed", kSeed1, kPublic1, nullptr},
      {"malformed legacy seed: nothing moved", "abc", nullptr,
       "local_signing_key_private_hex must be a 64-character hex string"},
  };
  for (const auto& c : cases) {
    TempDir home;
    const auto key_path = home.path() / kSigningKeyFileName;
    const std::string damaged = std::string(R"({"private_key_hex":")") + kSeed2 + "\"";
    write_all(key_path, damaged);
    json::Value doc = json::Object{{"id", "dev-1"}};
    if (c.legacy) doc[kLegacySeedKey] = c.legacy;
    auto key = ensure_identity_local_signing_key(home.path(), home.path() / kIdentityFileName, doc);
    const auto aside = home.path() / (std::string(kSigningKeyFileName) + ".damaged-1");
    if (c.error) {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().text, c.error) << c.name;
      EXPECT_EQ(read_all(key_path), damaged) << c.name;
      EXPECT_FALSE(std::filesystem::exists(aside)) << c.name;
      continue;
    }
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().text;
    if (c.public_key) {
      EXPECT_EQ(encode_hex(key->public_key()), c.public_key) << c.name;
    }
    EXPECT_NE(encode_hex(key->public_key()), kPublic2) << c.name;
    EXPECT_EQ(read_all(aside), damaged) << c.name;
    LocalKey from_file = local_signing_key_from_store_file(home.path());
    ASSERT_TRUE(from_file.ok() && from_file->has_value()) << c.name;
    EXPECT_EQ((*from_file)->public_key(), key->public_key()) << c.name;
  }
}

// The name .damaged-1 is already taken, so the next number, 2, is used. The moved file gets mode
// 0600 and the older file is left alone. Moving a file that does not exist reports the OS error.
TEST(PrivateFiles, MoveAsideTakesTheFirstFreeNameAndNarrowsTheMode) {
  TempDir home;
  const auto path = home.path() / "f.json";
  write_all(home.path() / "f.json.damaged-1", "older");
  write_all(path, "damaged", 0644);
  auto moved = move_aside_undecodable_file(path);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, home.path() / "f.json.damaged-2");
  EXPECT_EQ(read_all(*moved), "damaged");
  EXPECT_EQ(mode_of(*moved), 0600u);
  EXPECT_EQ(read_all(home.path() / "f.json.damaged-1"), "older");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto missing = move_aside_undecodable_file(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot move " + path.string() + " aside: No such file or directory (os error 2)");
}

// The flag is set only when the field is a string, even an empty one. A missing file or a number
// leaves it false.
TEST(SigningKey, LegacyFlagNeedsAStringField) {
  TempDir home;
  const auto identity = home.path() / kIdentityFileName;
  EXPECT_FALSE(identity_has_legacy_embedded_signing_key(identity));
  write_all(identity, R"({"local_signing_key_private_hex":""})");
  EXPECT_TRUE(identity_has_legacy_embedded_signing_key(identity));
  write_all(identity, R"({"local_signing_key_private_hex":5})");
  EXPECT_FALSE(identity_has_legacy_embedded_signing_key(identity));
}

TEST(PrivateFilePermissions, ReportsWhatTheStatusSays) {
  TempDir home;
  write_all(home.path() / "open.json", "{}", 0644);
  std::filesystem::create_directory(home.path() / "dir");
  ::chmod((home.path() / "dir").c_str(), 0700);
  // Mode 0644 reports restricted as false and 0700 as true, and a directory reports is_file as
  // false. A missing path reports the OS error text, nulls for mode and restricted, and no
  // platform key.
  struct Case {
    const char* name;
    json::Value report;
  } cases[] = {
      {"open.json", json::Object{{"exists", true},
                                 {"is_file", true},
                                 {"mode_octal", "0644"},
                                 {"platform", "unix"},
                                 {"restricted", false}}},
      {"dir", json::Object{{"exists", true},
                           {"is_file", false},
                           {"mode_octal", "0700"},
                           {"platform", "unix"},
                           {"restricted", true}}},
      {"missing.json", json::Object{{"error", "No such file or directory (os error 2)"},
                                    {"exists", false},
                                    {"is_file", false},
                                    {"mode_octal", nullptr},
                                    {"restricted", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_json_file_permissions_status(home.path() / c.name), c.report) << c.name;
  }
}

}  // namespace
}  // namespace qv::mesh
