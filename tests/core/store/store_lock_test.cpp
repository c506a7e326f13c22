/*
 * Tests lock_store, which creates the store directory and a store.lock file, waits up to a timeout
 * for the lock, and releases it when the returned hold goes out of scope. Within one process holds
 * nest on the holding thread, and other threads stay blocked until the outermost hold is released.
 * A forked child stands for another process holding the lock, coordinated through two pipes. The
 * first hold taken in a process also removes leftover temporary files from the store.
 */
#include "core/store/store_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store_ = root_ / "home" / "store";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs a child process that takes the lock, writes one byte to `ready`
  // and holds the lock until `release` becomes readable.
  pid_t hold_in_child(int ready, int release) {
    // The child exits with 3 if it cannot lock and 4 if it cannot signal, so the parent can tell
    // these apart from a clean 0.
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = lock_store(store_, 1000ms);
      if (!lock) ::_exit(3);
      char byte = 'x';
      if (::write(ready, &byte, 1) != 1) ::_exit(4);
      (void)::read(release, &byte, 1);
      ::_exit(0);
    }
    return pid;
  }

  fs::path root_;
  fs::path store_;
};

TEST_F(StoreLockTest, CreatesThePrivateDirectoryAndTheLockFile) {
  auto lock = lock_store(store_);
  ASSERT_TRUE(lock.ok());
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  // The store directory must be 0700 and the lock file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store_ / "store.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreLockTest, IsReentrantForTheHoldingThread) {
  auto outer = lock_store(store_, 100ms);
  ASSERT_TRUE(outer.ok());
  // The same thread takes the lock a second time without waiting.
  auto inner = lock_store(store_, 100ms);
  ASSERT_TRUE(inner.ok());
}

TEST_F(StoreLockTest, AnotherProcessWaitsAndThenFailsNamingTheStore) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = hold_in_child(ready[1], release[0]);
  ASSERT_GT(child, 0);
  char byte = 0;
  // Blocks until the child reports that it holds the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  auto refused = lock_store(store_, 50ms);
  ASSERT_FALSE(refused.ok());
  // The error names the store path and the timeout in milliseconds.
  EXPECT_EQ(refused.error().text,
            "store is busy: " + store_.string() + " stayed locked by another process for 50 ms");

  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // After the child exits, the lock can be taken again.
  EXPECT_TRUE(lock_store(store_, 1000ms).ok());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(StoreLockTest, ReleasingTheOuterHoldUnlocksForOtherThreads) {
  {
    auto outer = lock_store(store_);
    ASSERT_TRUE(outer.ok());
    {
      auto inner = lock_store(store_);
      ASSERT_TRUE(inner.ok());
    }
    bool other_got_it = true;
    // The inner hold is gone, but the outer one must still keep another thread out for 20 ms.
    std::thread([&] { other_got_it = lock_store(store_, 20ms).ok(); }).join();
    EXPECT_FALSE(other_got_it);  // the outer hold still stands
  }
  bool other_got_it = false;
  std::thread([&] { other_got_it = lock_store(store_, 1000ms).ok(); }).join();
  EXPECT_TRUE(other_got_it);
}

TEST_F(StoreLockTest, TheFirstHoldOfAProcessRemovesLeftoverTemporaries) {
  // This process has not locked the store yet: a child has the first hold.
  ASSERT_TRUE(create_private_directories(store_ / "search-indexes").ok());
  // Leftovers are name.tmp files and dot-prefixed name.tmp-number-number files, also inside
  // search-indexes; the kept names differ by a non-number segment, a missing dot, or having no
  // .tmp suffix.
  const std::vector<std::string> leftovers{
      "records.json.tmp", ".records.json.tmp-123-0", ".telemetry.json.tmp-9-12",
      "search-indexes/v1-00-aa.bin.tmp", "search-indexes/.v1-00-aa.bin.tmp-77-3"};
  const std::vector<std::string> kept{
      "records.json", "search-indexes/v1-00-aa.bin", ".records.json.tmp-x-1", "notes.tmp-1-2", ".tmp"};
  for (const auto& names : {leftovers, kept}) {
    for (const std::string& name : names) {
      FILE* file = std::fopen((store_ / name).c_str(), "w");
      ASSERT_NE(file, nullptr) << name;
      std::fclose(file);
    }
  }
  const pid_t child = ::fork();
  // The child exits with 0 only if it got the lock.
  if (child == 0) ::_exit(lock_store(store_, 1000ms).ok() ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(store_ / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(store_ / name)) << name;
}

TEST_F(StoreLockTest, TwoSpellingsOfOneStoreAreOneLock) {
  ASSERT_TRUE(create_private_directories(store_).ok());
  fs::create_directory_symlink(store_, root_ / "link");
  auto outer = lock_store(store_, 100ms);
  ASSERT_TRUE(outer.ok());
  // A path through the symlink and "." must resolve to the same store, so the holding thread
  // re-enters instead of waiting.
  auto inner = lock_store(root_ / "link" / "." , 100ms);
  EXPECT_TRUE(inner.ok());
}

}  // namespace
}  // namespace qv
