// End-to-end tests of damaged, unreadable and hand-edited key files through
// the real quorvalent-mcp: key material is never written over, a damaged file
// is kept under a name of its own, and a legacy field without a seed does not
// stop the device from signing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/mcp/mcp_process.h"
#include "tests/mcp/mesh_tools/mesh_device.h"
#include "tests/mcp/tool_call.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qv::testing::at;
using qv::testing::entries_below;
using qv::testing::mode_of;
using qv::testing::kFingerprint1;
using qv::testing::kSeed1;
using qv::testing::kSeed2;
using qv::testing::read_text;

// Names of the two files in store() that the cases damage, link or replace.
constexpr const char* kKeyFile = "device_signing_key.json";
constexpr const char* kIdentityFile = "device_identity.json";
// Sixteen hex digits passed as the challenge to the pairing tools.
constexpr const char* kChallenge = "0123456789abcdef";

// Writes text as the whole file, creating parent directories first. The temporary stream closes at
// the end of its statement, so the mode is set on the complete file. The default mode is 0600.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// Splits on '\n'. A final newline adds no empty line, text after the last newline is kept, and
// empty text gives no lines. Example: "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A home with a server on it, started on demand; stderr() ends the server and
// gives what it wrote on standard error.
class KeyFiles : public ::testing::Test {
 protected:
  // The server's store directory under the temporary home, where the key and identity files live.
  fs::path store() const { return temp_.path() / "home" / "store"; }

  // Starts the server on first use with only QUORVALENT_HOME set, so the server creates its own
  // key and identity files. After stderr_text(), the next call starts a new process. Tests also
  // edit files between calls to one process, expecting them to be read on each call.
  Value call(const std::string& tool, const Value& arguments = json::Object{}) {
    if (!session_) {
      session_ = std::make_unique<qv::testing::McpSession>(
          qv::testing::Environment{{"QUORVALENT_HOME", (temp_.path() / "home").string()}});
    }
    const std::string line = session_->request(qv::testing::tool_call_line(tool, arguments));
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (!parsed.ok()) return Value();
    if (const Value* error = parsed->find("error")) return json::Object{{"error", *error->find("message")}};
    return *parsed->find("result")->find("structuredContent");
  }

  Value key_status() { return call("quorvalent_mesh_key_status"); }

  // Ends the process and expects exit code 0, returning everything it wrote on standard error.
  // Returns empty text when no process is running.
  std::string stderr_text() {
    if (!session_) return "";
    qv::testing::McpExit end = session_->finish();
    session_.reset();
    EXPECT_EQ(end.exit_code, 0) << end.stderr_text;
    return end.stderr_text;
  }

  qv::testing::TempDir temp_;
  std::unique_ptr<qv::testing::McpSession> session_;
};

std::string seed_of(const std::string& key_text) {
  auto parsed = json::parse(key_text);
  if (!parsed.ok() || at(*parsed, {"private_key_hex"}).as_string() == nullptr) return "<none>";
  return *at(*parsed, {"private_key_hex"}).as_string();
}

// Swaps the last character between 'x' and 'y'; the text must not be empty.
std::string with_last_byte_changed(std::string text) {
  text.back() = text.back() == 'x' ? 'y' : 'x';
  return text;
}

// The key file with the first hex digit of the string `member` changed:
// the file still decodes.
std::string with_digit_changed(std::string text, const std::string& member) {
  // The offset member.size() + 5 skips the opening quote, the name, the closing quote, the colon,
  // the space and the value's opening quote. For private_key_hex (15 letters) the digit sits 20
  // past the match. The local at hides qv::testing::at in this function.
  const std::size_t at = text.find("\"" + member + "\": \"");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return text;
  char& digit = text[at + member.size() + 5];
  digit = digit == '0' ? '1' : '0';
  return text;
}

// Each case starts from an empty store, lets the server make a key, damages the key file and asks
// again in the same process.
TEST_F(KeyFiles, KeyFileThatDoesNotDecodeIsKeptAsideBeforeANewKeyIsWritten) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string&);
  } cases[] = {
      {"last byte changed", [](const std::string& t) { return with_last_byte_changed(t); }},
      {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
      {"an array", [](const std::string&) { return std::string("[]"); }},
      {"no private_key_hex", [](const std::string&) { return std::string(R"({"version":1})"); }},
      // The seed still decodes, to another key than the one the file states.
      {"one digit of the seed changed", [](const std::string& t) { return with_digit_changed(t, "private_key_hex"); }},
      {"one digit of the stated fingerprint changed",
       [](const std::string& t) { return with_digit_changed(t, "public_key_fingerprint"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the store also removes earlier .damaged-N copies, so each case expects numbering to
    // start at 1.
    fs::remove_all(store());
    const Value first = key_status();
    const std::string original = read_text(store() / kKeyFile);
    const std::string damaged = c.damage(original);
    // Group read is added so the check below shows that the kept copy is set to 0600 rather than
    // keeping the damaged file's mode.
    write_file(store() / kKeyFile, damaged, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const Value second = key_status();
    const fs::path aside = store() / (std::string(kKeyFile) + ".damaged-1");
    EXPECT_EQ(read_text(aside), damaged);
    EXPECT_EQ(mode_of(aside), 0600u);
    // In these two cases the seed text survives the damage, so the kept copy still holds the key
    // that was replaced.
    if (std::string(c.name) == "last byte changed" ||
        std::string(c.name) == "one digit of the stated fingerprint changed") {
      EXPECT_NE(damaged.find(seed_of(original)), std::string::npos);
    }
    const std::string fresh = read_text(store() / kKeyFile);
    // A new 64-character seed replaces the old one and the device id stays, while the fingerprint
    // changes with the key.
    EXPECT_NE(seed_of(fresh), seed_of(original));
    EXPECT_EQ(seed_of(fresh).size(), 64u);
    EXPECT_EQ(at(second, {"device", "id"}), at(first, {"device", "id"}));
    EXPECT_NE(at(second, {"device", "public_key_fingerprint"}), at(first, {"device", "public_key_fingerprint"}));
    EXPECT_EQ(at(second, {"local_sign_verify_probe", "signature_verified"}), Value(true));

    // A later damaged file takes the next name; the first copy stays.
    write_file(store() / kKeyFile, "{");
    key_status();
    const fs::path aside2 = store() / (std::string(kKeyFile) + ".damaged-2");
    EXPECT_EQ(read_text(aside2), "{");
    EXPECT_EQ(read_text(aside), damaged);

    // Ending the server here also makes the next case start a new process. One notice is expected
    // per file moved aside.
    const std::vector<std::string> lines = lines_of(stderr_text());
    ASSERT_EQ(lines.size(), 2u);
    const std::string key_path = (store() / kKeyFile).string();
    // The trailing space makes the match the key path itself rather than the start of the
    // .damaged-1 name.
    EXPECT_NE(lines[0].find(key_path + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(aside.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(aside2.string()), std::string::npos) << lines[1];
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Changes the first digit ('0' to '1', anything else to '0'), giving 64 hex digits unlike the
// right fingerprint.
std::string other_fingerprint(std::string fingerprint) {
  fingerprint[0] = fingerprint[0] == '0' ? '1' : '0';
  return fingerprint;
}

// The stated fingerprint is a note: only 64 hex digits that name another key
// tell of a damaged seed. Whatever else it says, the device keeps its key.
TEST_F(KeyFiles, KeyFileIsJudgedOnlyOnAWellFormedStatedFingerprint) {
  // stated builds the replacement value from the right fingerprint, and kept says whether the
  // device keeps its key.
  struct Case {
    const char* name;
    Value (*stated)(const std::string& right);
    bool kept;
  } cases[] = {
      {"right value in upper case", [](const std::string& r) { return Value(upper(r)); }, true},
      {"right value with a trailing space", [](const std::string& r) { return Value(r + " "); }, true},
      {"right value less its last digit", [](const std::string& r) { return Value(r.substr(0, 63)); }, true},
      {"null", [](const std::string&) { return Value(nullptr); }, true},
      {"empty text", [](const std::string&) { return Value(""); }, true},
      {"a number", [](const std::string&) { return Value(7); }, true},
      {"an array holding the right value", [](const std::string& r) { return Value(json::Array{r}); }, true},
      {"an object", [](const std::string& r) { return Value(json::Object{{"sha256", r}}); }, true},
      {"another key's, lower case", [](const std::string& r) { return Value(other_fingerprint(r)); }, false},
      {"another key's, upper case", [](const std::string& r) { return Value(upper(other_fingerprint(r))); }, false},
  };
  // Only the last two cases are 64 hex digits naming another key. Upper case of the right value
  // still matches, and shortened, padded, empty or non-string values are ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    const Value first = key_status();
    const std::string original = read_text(store() / kKeyFile);
    auto file = json::parse(original);
    ASSERT_TRUE(file.ok());
    const Value* right = file->find("public_key_fingerprint");
    ASSERT_TRUE(right != nullptr && right->is_string());
    (*file->as_object())["public_key_fingerprint"] = c.stated(*right->as_string());
    const std::string edited = json::to_pretty(*file);
    write_file(store() / kKeyFile, edited);

    // This is the same process as the first call, so the edited file must be read on this call.
    const Value second = key_status();
    EXPECT_EQ(at(second, {"local_sign_verify_probe", "signature_verified"}), Value(true));
    const fs::path aside = store() / (std::string(kKeyFile) + ".damaged-1");
    const std::string notices = stderr_text();
    // When kept, the file is not rewritten, nothing is moved aside and no notice is printed.
    // Otherwise the edited text is kept as .damaged-1, and one notice names both paths.
    if (c.kept) {
      EXPECT_EQ(at(second, {"device"}), at(first, {"device"}));
      EXPECT_EQ(read_text(store() / kKeyFile), edited);
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(notices, "");
    } else {
      EXPECT_EQ(at(second, {"device", "id"}), at(first, {"device", "id"}));
      EXPECT_NE(at(second, {"device", "public_key_fingerprint"}), at(first, {"device", "public_key_fingerprint"}));
      EXPECT_EQ(read_text(aside), edited);
      EXPECT_NE(seed_of(read_text(store() / kKeyFile)), seed_of(original));
      const std::vector<std::string> lines = lines_of(notices);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find((store() / kKeyFile).string() + " "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(aside.string()), std::string::npos) << lines[0];
    }
  }
}

// "id not a string" parses as JSON but still counts as an identity that does not decode.
TEST_F(KeyFiles, IdentityFileThatDoesNotDecodeIsKeptAsideBeforeANewIdIsWritten) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string&);
  } cases[] = {
      {"last byte changed", [](const std::string& t) { return with_last_byte_changed(t); }},
      {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
      {"id not a string", [](const std::string&) { return std::string(R"({"id":5,"label":"kept"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    const Value first = key_status();
    const std::string key_text = read_text(store() / kKeyFile);
    const std::string damaged = c.damage(read_text(store() / kIdentityFile));
    write_file(store() / kIdentityFile, damaged);

    const Value second = key_status();
    const fs::path aside = store() / (std::string(kIdentityFile) + ".damaged-1");
    EXPECT_EQ(read_text(aside), damaged);
    EXPECT_EQ(mode_of(aside), 0600u);
    ASSERT_TRUE(at(second, {"device", "id"}).is_string());
    // A new device id is generated, while the key file stays byte for byte and the fingerprint is
    // unchanged.
    EXPECT_NE(at(second, {"device", "id"}), at(first, {"device", "id"}));
    // The key file was sound and stays the device's key.
    EXPECT_EQ(read_text(store() / kKeyFile), key_text);
    EXPECT_EQ(at(second, {"device", "public_key_fingerprint"}), at(first, {"device", "public_key_fingerprint"}));

    const std::vector<std::string> lines = lines_of(stderr_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find((store() / kIdentityFile).string() + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(aside.string()), std::string::npos) << lines[0];
  }
}

// Each case makes one file unreadable in its own way. The server must report it, sign nothing,
// move or write nothing, and print no notice, unlike the damaged regular files above.
TEST_F(KeyFiles, FileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* file;
    // "directory", "loop", "no permission", "fifo", "dangling link" or
    // "link to a damaged file"
    const char* kind;
    const char* system_text;  // for "cannot read <path>: <system text>"
  } cases[] = {
      {"key file is a directory", kKeyFile, "directory", "Is a directory (os error 21)"},
      {"key file is a link loop", kKeyFile, "loop", "Too many levels of symbolic links (os error 40)"},
      {"key file without read permission", kKeyFile, "no permission", "Permission denied (os error 13)"},
      {"key file is a fifo", kKeyFile, "fifo", "not a regular file"},
      {"key file links to a volume that is not mounted", kKeyFile, "dangling link",
       "No such file or directory (os error 2)"},
      {"key file links to a file that does not decode", kKeyFile, "link to a damaged file", nullptr},
      {"identity file is a directory", kIdentityFile, "directory", "Is a directory (os error 21)"},
      {"identity file is a link loop", kIdentityFile, "loop", "Too many levels of symbolic links (os error 40)"},
      {"identity file without read permission", kIdentityFile, "no permission", "Permission denied (os error 13)"},
      {"identity file is a fifo", kIdentityFile, "fifo", "not a regular file"},
      {"identity file links to a volume that is not mounted", kIdentityFile, "dangling link",
       "No such file or directory (os error 2)"},
      {"identity file links to a file that does not decode", kIdentityFile, "link to a damaged file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not stop the superuser.
    if (std::string(c.kind) == "no permission" && ::geteuid() == 0) continue;
    fs::remove_all(store());
    // The volume is removed so that the dangling link points at a path that does not exist.
    fs::remove_all(temp_.path() / "volume");
    // Starts a new server, since the previous case ended its own, and creates the files this case
    // then breaks.
    const Value first = key_status();
    const fs::path target = store() / c.file;
    const fs::path on_volume = temp_.path() / "volume" / c.file;
    const std::string kind = c.kind;
    if (kind == "directory") {
      fs::remove(target);
      fs::create_directory(target);
    } else if (kind == "loop") {
      fs::remove(target);
      // The link's relative target is its own name, resolved in the link's directory, so the link
      // names itself.
      fs::create_symlink(c.file, target);
    } else if (kind == "fifo") {
      fs::remove(target);
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    } else if (kind == "dangling link") {
      fs::remove(target);
      fs::create_symlink(on_volume, target);
    } else if (kind == "link to a damaged file") {
      write_file(on_volume, "{");
      fs::remove(target);
      fs::create_symlink(on_volume, target);
    } else {
      // fs::perms::none clears every read bit; superuser runs were skipped above.
      fs::permissions(target, fs::perms::none);
    }
    // A snapshot of the store, compared after all calls to show nothing was written, renamed or
    // removed.
    const std::map<std::string, std::string> before = entries_below(store());
    // A failed read gives "cannot read <path>: <system text>". A link whose target does not decode
    // gets a message saying that links are never moved or replaced.
    const std::string error =
        c.system_text != nullptr
            ? "cannot read " + target.string() + ": " + c.system_text
            : target.string() + " could not be decoded; it is a symbolic link, which is never moved or replaced";

    const Value status = key_status();
    EXPECT_EQ(at(status, {"device", "signing_key_valid"}), Value(false));
    EXPECT_EQ(at(status, {"local_sign_verify_probe", "signature_verified"}), Value(false));
    // Only an unreadable identity leaves the device id null.
    if (std::string(c.file) == kIdentityFile) {
      EXPECT_EQ(at(status, {"device", "id"}), Value(nullptr));
    }
    // Both pairing tools must fail with the same message, and the revocation manifest is answered
    // but unsigned.
    for (const char* tool : {"quorvalent_mesh_pairing_proof", "quorvalent_mesh_pairing_token"}) {
      EXPECT_EQ(call(tool, json::Object{{"challenge", kChallenge}}), Value(json::Object{{"error", error}})) << tool;
    }
    EXPECT_EQ(at(call("quorvalent_mesh_revocation_manifest"), {"signature"}), Value(nullptr));
    EXPECT_EQ(entries_below(store()), before);
    // The damaged file behind the link is left as it was.
    if (kind == "link to a damaged file") {
      EXPECT_EQ(read_text(on_volume), "{");
    }
    // No notices, because nothing was moved aside.
    EXPECT_EQ(stderr_text(), "");
  }
}

// Key and identity kept on another volume through links: used where they
// are while it is mounted (a change of the identity goes to the file the
// link names), an error while it is not, and the same key once it is back.
TEST_F(KeyFiles, LinkedKeyAndIdentityStayLinksAndKeepTheDevicesKey) {
  // The first call creates the files, which are then moved to the volume and replaced by absolute
  // links.
  const Value first = key_status();
  const fs::path volume = temp_.path() / "volume";
  fs::create_directories(volume);
  const std::string key_text = read_text(store() / kKeyFile);
  const std::string identity_text = read_text(store() / kIdentityFile);
  for (const char* file : {kKeyFile, kIdentityFile}) {
    fs::rename(store() / file, volume / file);
    fs::create_symlink(volume / file, store() / file);
  }
  // The identity lacks a field it records, so the next call rewrites it.
  auto identity = json::parse(identity_text);
  ASSERT_TRUE(identity.ok());
  // Erasing the member makes the server rewrite the identity on the next call, and that rewrite
  // must go through the link.
  identity->as_object()->erase("signing_key_valid");
  write_file(volume / kIdentityFile, json::to_pretty(*identity));

  const Value mounted = key_status();
  EXPECT_EQ(at(mounted, {"device"}), at(first, {"device"}));
  EXPECT_EQ(at(mounted, {"local_sign_verify_probe", "signature_verified"}), Value(true));
  EXPECT_EQ(read_text(volume / kKeyFile), key_text);
  // After the rewrite, the file on the volume matches the original text again.
  EXPECT_EQ(read_text(volume / kIdentityFile), identity_text);
  for (const char* file : {kKeyFile, kIdentityFile}) {
    // Both store paths remain links to the volume, not regular files.
    EXPECT_EQ(fs::read_symlink(store() / file), volume / file) << file;
  }

  // Renaming the volume makes both links dangle, as when it is not mounted.
  fs::rename(volume, temp_.path() / "unmounted");
  const std::map<std::string, std::string> before = entries_below(store());
  // The error names the identity path, and the unchanged store entries show that no new key or
  // identity replaced the links.
  EXPECT_EQ(call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}}),
            Value(json::Object{{"error", "cannot read " + (store() / kIdentityFile).string() +
                                             ": No such file or directory (os error 2)"}}));
  EXPECT_EQ(entries_below(store()), before);

  // With the volume back, the same device and key are used again.
  fs::rename(temp_.path() / "unmounted", volume);
  EXPECT_EQ(at(key_status(), {"device"}), at(first, {"device"}));
  EXPECT_EQ(read_text(volume / kKeyFile), key_text);
  EXPECT_EQ(stderr_text(), "");
}

// A legacy field beside a valid key file that holds no seed is dropped, and
// every signing tool signs with the key file's key.
TEST_F(KeyFiles, LegacyFieldWithoutASeedGivesWayToTheKeyFile) {
  // A key file holding only a seed, with no stated fingerprint.
  const std::string key_text = std::string(R"({"private_key_hex":")") + kSeed1 + "\"}";
  struct Tool {
    const char* name;
    Value arguments;
    const char* block;  // where the answer says it signed
    const char* flag;
  };
  const Tool tools[] = {
      {"quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}}, "proof", "available"},
      {"quorvalent_mesh_pairing_token", json::Object{{"challenge", kChallenge}}, "token_contract", "signed"},
      {"quorvalent_mesh_key_status", json::Object{}, "local_sign_verify_probe", "signature_verified"},
      {"quorvalent_mesh_revocation_manifest", json::Object{}, "signature_contract", "manifest_export_signed"},
  };
  // None of these legacy values is 64 hex digits: they are empty, short, 63 or 65 characters long,
  // or not hex.
  for (const std::string& legacy : {std::string(""), std::string("abc"), std::string(kSeed2).substr(0, 63),
                                   std::string(kSeed2) + "0", std::string("not hex at all")}) {
    for (const Tool& tool : tools) {
      SCOPED_TRACE(tool.name + std::string(" with legacy \"") + legacy + "\"");
      // Both files are rewritten before each tool, so every tool meets the legacy field itself.
      write_file(store() / kIdentityFile,
                 R"({"id":"dev-x","local_signing_key_private_hex":")" + legacy + "\"}");
      write_file(store() / kKeyFile, key_text);
      const Value answer = call(tool.name, tool.arguments);
      EXPECT_EQ(at(answer, {tool.block, tool.flag}), Value(true)) << json::to_compact(answer);
      auto identity = json::parse(read_text(store() / kIdentityFile));
      ASSERT_TRUE(identity.ok());
      // The identity is rewritten without the legacy field, keeps its id and gains the key's
      // fingerprint and signing_key_valid. The key file stays byte for byte.
      EXPECT_EQ(identity->find("local_signing_key_private_hex"), nullptr);
      EXPECT_EQ(at(*identity, {"id"}), Value("dev-x"));
      EXPECT_EQ(at(*identity, {"public_key_fingerprint"}), Value(kFingerprint1));
      EXPECT_EQ(at(*identity, {"signing_key_valid"}), Value(true));
      EXPECT_EQ(read_text(store() / kKeyFile), key_text);
    }
  }
  // Checked once after all combinations, which all ran in one process.
  EXPECT_EQ(stderr_text(), "");
}

// Two different valid seeds: the legacy one would be lost, so every tool that
// signs is refused or unsigned and both files stay as they are.
TEST_F(KeyFiles, LegacySeedOtherThanTheKeyFilesSeedIsStillRefused) {
  const std::string identity_text = std::string(R"({"id":"dev-x","local_signing_key_private_hex":")") + kSeed2 + "\"}";
  const std::string key_text = std::string(R"({"private_key_hex":")") + kSeed1 + "\"}";
  write_file(store() / kIdentityFile, identity_text);
  write_file(store() / kKeyFile, key_text);
  const Value conflict = json::Object{
      {"error", "local_signing_key_private_hex in device_identity.json differs from the key in "
                "device_signing_key.json; both files were left unchanged"}};
  // Each signing path is tried on one server: the proof is refused with the conflict message, the
  // status probe fails and the manifest has no signature.
  EXPECT_EQ(call("quorvalent_mesh_pairing_proof", json::Object{{"challenge", kChallenge}}), conflict);
  EXPECT_EQ(at(key_status(), {"local_sign_verify_probe", "signature_verified"}), Value(false));
  EXPECT_EQ(at(call("quorvalent_mesh_revocation_manifest"), {"signature"}), Value(nullptr));
  // Both files still hold exactly the text written above.
  EXPECT_EQ(read_text(store() / kIdentityFile), identity_text);
  EXPECT_EQ(read_text(store() / kKeyFile), key_text);
}

}  // namespace
}  // namespace qv
