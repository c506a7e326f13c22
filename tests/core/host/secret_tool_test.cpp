/*
 * Tests how the secret-tool executable is located. secret_tool_candidates turns a PATH value into
 * the exact list of paths to examine, and secret_tool_on_path reports whether any of them is a
 * regular file once links are followed. The lookup fixture creates temporary folders and passes
 * PATH through a fixed Environment, so the real PATH never matters.
 */
#include "core/host/secret_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Each colon-separated entry is kept as is and joined with "secret-tool". An empty entry yields
// the bare name, which stands for the working directory, and a final slash is not doubled.
TEST(SecretToolCandidates, FollowPathEntryByEntry) {
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"unset PATH examines nothing", std::nullopt, {}},
      {"empty PATH is one empty entry", "", {"secret-tool"}},
      {"one directory", "/usr/bin", {"/usr/bin/secret-tool"}},
      {"a final slash is not doubled", "/usr/bin/", {"/usr/bin/secret-tool"}},
      {"a final colon adds the working directory", "/usr/bin:", {"/usr/bin/secret-tool", "secret-tool"}},
      {"a leading colon adds it first", ":/bin", {"secret-tool", "/bin/secret-tool"}},
      {"adjacent colons hold an empty entry", "/a::/b", {"/a/secret-tool", "secret-tool", "/b/secret-tool"}},
      {"entries are neither trimmed nor merged", " /a:/a:rel", {" /a/secret-tool", "/a/secret-tool", "rel/secret-tool"}},
      {"bytes that are not text stay", "/x\xff\xfe", {"/x\xff\xfe/secret-tool"}},
      {"the root directory", "/", {"/secret-tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(secret_tool_candidates(c.path), c.candidates);
  }
}

class SecretToolLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-secret-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }
  // The environment holds only PATH, so the result reflects just the given directories.
  bool found(const std::string& path) const {
    return secret_tool_on_path(Environment::fixed({{"PATH", path}}));
  }

  fs::path dir_;
};

// Mode 0644 and then mode 0 both count as found, so only the file type is checked, never the
// execute or read permission.
TEST_F(SecretToolLookup, ARegularFileIsFoundWhateverItsPermissions) {
  fs::path bin = folder("bin");
  std::ofstream(bin / "secret-tool") << "";
  ASSERT_EQ(::chmod((bin / "secret-tool").c_str(), 0644), 0);
  EXPECT_TRUE(found(bin.string()));
  EXPECT_TRUE(found(bin.string() + "/"));
  ASSERT_EQ(::chmod((bin / "secret-tool").c_str(), 0), 0);
  EXPECT_TRUE(found(bin.string()));
}

// A directory named secret-tool is not a match, and the search moves on to the next PATH entry.
TEST_F(SecretToolLookup, AFolderOfThatNameIsPassedOverForALaterEntry) {
  fs::path first = folder("first");
  fs::create_directories(first / "secret-tool");
  EXPECT_FALSE(found(first.string()));
  fs::path second = folder("second");
  std::ofstream(second / "secret-tool") << "";
  EXPECT_TRUE(found(first.string() + ":" + second.string()));
}

// A link is judged by its target: a link to a file counts, while a dangling link or a link to a
// directory does not.
TEST_F(SecretToolLookup, LinksAreFollowed) {
  fs::path real = folder("real");
  std::ofstream(real / "tool") << "";
  fs::path to_file = folder("to-file");
  fs::create_symlink(real / "tool", to_file / "secret-tool");
  fs::path dangling = folder("dangling");
  fs::create_symlink(real / "gone", dangling / "secret-tool");
  fs::path to_dir = folder("to-dir");
  fs::create_symlink(real, to_dir / "secret-tool");
  EXPECT_TRUE(found(to_file.string()));
  EXPECT_FALSE(found(dangling.string()));
  EXPECT_FALSE(found(to_dir.string()));
}

TEST_F(SecretToolLookup, MissingDirectoriesAndUnsetPathFindNothing) {
  EXPECT_FALSE(found((dir_ / "nowhere").string()));
  EXPECT_FALSE(secret_tool_on_path(Environment::fixed({})));
}

}  // namespace
}  // namespace qv
