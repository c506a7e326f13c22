#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/base/file_lease.h"
#include "tests/base/special_nodes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using qv::testing::make_fifo;
using qv::testing::make_socket;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Whether a call did its work, or its error.
template <typename T>
Result<bool, IoError> done(const Result<T, IoError>& result) {
  if (!result) return err(result.error());
  return true;
}

// One way in to a state file, run on `path`: whether it did its work, and
// what a file that held "a\n" holds after it.
struct FileOperation {
  std::string_view name;
  std::function<Result<bool, IoError>(const fs::path&)> run;
  const char* after;
};

// The operations of `names`, in that order, from the one table of them.
std::vector<FileOperation> operations(std::initializer_list<std::string_view> names) {
  static const FileOperation all[] = {
      {"file_metadata", [](const fs::path& p) { return done(file_metadata(p)); }, "a\n"},
      {"read_file", [](const fs::path& p) -> Result<bool, IoError> {
         auto read = read_file(p);
         if (!read) return err(read.error());
         return *read == "a\n";
       }, "a\n"},
      {"append_bytes", [](const fs::path& p) { return done(append_bytes(p, "b\n")); }, "a\nb\n"},
      {"append_own_line", [](const fs::path& p) { return done(append_own_line(p, "b")); }, "a\nb\n"},
      {"open_regular_file for a lock", [](const fs::path& p) -> Result<bool, IoError> {
         auto opened = open_regular_file(p, O_RDWR | O_CREAT, 0600);
         if (!opened) return err(opened.error());
         ::close(*opened);
         return true;
       }, "a\n"},
      {"open_regular_file for a lock, links not followed", [](const fs::path& p) -> Result<bool, IoError> {
         auto opened = open_regular_file(p, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
         if (!opened) return err(opened.error());
         ::close(*opened);
         return true;
       }, "a\n"},
      {"write_file_in_place", [](const fs::path& p) { return done(write_file_in_place(p, "c\n")); }, "c\n"},
      {"overwrite_file_bytes", [](const fs::path& p) { return done(overwrite_file_bytes(p, 0, "z")); }, "z\n"},
      {"replace_file_tail", [](const fs::path& p) -> Result<bool, IoError> {
         auto metadata = file_metadata(p);  // looking does not break a lease
         if (!metadata) return err(metadata.error());
         return done(replace_file_tail(p, *metadata, "\n", "b\n"));
       }, "ab\n"},
  };
  std::vector<FileOperation> chosen;
  for (std::string_view name : names) {
    const auto found =
        std::find_if(std::begin(all), std::end(all), [&](const FileOperation& o) { return o.name == name; });
    EXPECT_NE(found, std::end(all)) << name;
    if (found != std::end(all)) chosen.push_back(*found);
  }
  return chosen;
}

TEST_F(FilesTest, IoErrorTextIsDescriptionAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
  const auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_FALSE(is_not_found(io_error_from_errno(EACCES)));
}

TEST_F(FilesTest, AtomicWriteCreatesPrivateFileWithExactBytes) {
  const fs::path target = dir_ / "records.json";
  const std::string bytes("{\n  \"a\": 1\n}\0tail", 17);
  ASSERT_TRUE(write_file_atomic(target, bytes).ok());
  EXPECT_EQ(*read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"records.json"});
}

TEST_F(FilesTest, AtomicWriteReplacesTargetAndLeavesNoTemporary) {
  const fs::path target = dir_ / "records.bin";
  ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'x')).ok());
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "short").ok());
  EXPECT_EQ(*read_file(target), "short");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(*read_file(target), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"records.bin"});
}

TEST_F(FilesTest, AtomicWriteFailureKeepsOldContentAndNoTemporary) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  // A directory in the target's place makes the rename fail after the
  // temporary file was written.
  const fs::path blocked = dir_ / "blocked";
  ASSERT_TRUE(create_private_directories(blocked / "inner").ok());
  const auto result = write_file_atomic(blocked, "new");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, EISDIR);
  EXPECT_EQ(*read_file(target), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked", "state.json"}));
}

TEST_F(FilesTest, AtomicWriteReplacesALeftoverTemporaryOfItsTarget) {
  // What a crash between the temporary write and the rename leaves: a full
  // copy, and at worst a link placed at the temporary name.
  const fs::path target = dir_ / "records.json";
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep").ok());
  for (const bool as_link : {false, true}) {
    if (as_link) {
      fs::create_symlink(outside, dir_ / "records.json.tmp");
    } else {
      std::ofstream(dir_ / "records.json.tmp") << "old full copy";
    }
    ASSERT_TRUE(write_file_atomic(target, "new").ok());
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(*read_file(outside), "keep");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"outside", "records.json"}));
  }
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFails) {
  const auto result = write_file_atomic(dir_ / "nope" / "file", "x");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_not_found(result.error()));
}

TEST_F(FilesTest, AtomicWriteDoesNotFollowALinkAtTheTarget) {
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep").ok());
  const fs::path link = dir_ / "link";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(write_file_atomic(link, "new").ok());
  EXPECT_EQ(*read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(link), "new");
}

// A crash can leave the fixed temporary sibling behind, as a file or as a
// planted link: the next write removes it and never writes through it.
TEST_F(FilesTest, AtomicWriteReplacesALeftoverTemporary) {
  const fs::path target = dir_ / "diary.json";
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep").ok());
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"leftover file", false}, {"leftover link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path temp = dir_ / "diary.json.tmp";
    if (c.link) {
      fs::create_symlink(outside, temp);
    } else {
      ASSERT_TRUE(append_bytes(temp, "half written").ok());
    }
    ASSERT_TRUE(write_file_atomic(target, "new").ok());
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(*read_file(outside), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// A record written in place: a writable regular file is written over (a
// second name of it sees the change) and holds exactly the new bytes,
// whether they are shorter or longer than the old; whatever else holds the name (a read-only file, a planted link to
// a file, a FIFO) is replaced by a new file, and nothing is written through a link.
TEST_F(FilesTest, InPlaceWriteKeepsTheFileOrReplacesWhatCannotBeWritten) {
  const fs::path record = dir_ / "log.append";
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "keep").ok());
  const struct {
    const char* name;
    int leftover;  // 0 none, 1 longer file, 2 shorter file, 3 read-only file, 4 link, 5 FIFO, 6 file 0644
    bool in_place;
  } cases[] = {{"nothing there", 0, false},       {"a longer file", 1, true},  {"a shorter file", 2, true},
               {"a read-only file", 3, false},    {"a link", 4, false},         {"a FIFO", 5, false},
               {"a file of another mode", 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leftover == 1 || c.leftover == 3 || c.leftover == 6) {
      ASSERT_TRUE(append_bytes(record, "an older, longer record").ok());
    }
    if (c.leftover == 2) {
      ASSERT_TRUE(append_bytes(record, "1").ok());
    }
    if (c.leftover == 3) fs::permissions(record, fs::perms::owner_read);
    if (c.leftover == 4) fs::create_symlink(outside, record);
    if (c.leftover == 5) {
      ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    }
    if (c.leftover == 6) fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A second name of the file there tells whether it was written in place.
    const fs::path second = dir_ / "second name";
    const bool regular = fs::is_regular_file(fs::symlink_status(record));
    if (regular) fs::create_hard_link(record, second);
    ASSERT_TRUE(write_file_in_place(record, "12 34\nbytes").ok());
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_TRUE(fs::is_regular_file(record));
    EXPECT_EQ(*read_file(record), "12 34\nbytes");
    EXPECT_EQ(mode_of(record), 0600u);
    EXPECT_EQ(*read_file(outside), "keep");
    // Running as root opens a read-only file anyway: then it is kept too.
    if (regular && (c.in_place || (c.leftover == 3 && ::geteuid() == 0))) {
      EXPECT_EQ(*read_file(second), "12 34\nbytes");
    } else if (regular) {
      EXPECT_NE(*read_file(second), "12 34\nbytes");
    }
    if (regular) {
      ASSERT_TRUE(remove_file(second).ok());
    }
    ASSERT_TRUE(remove_file(record).ok());
  }
  // A directory cannot be replaced: an error, and it stays.
  fs::create_directory(record);
  EXPECT_FALSE(write_file_in_place(record, "x").ok());
  EXPECT_TRUE(fs::is_directory(record));
}

// Bytes written over part of a file, which keeps its length and inode;
// nothing is created and nothing written through a link.
TEST_F(FilesTest, OverwriteBytesChangesOnlyThoseBytesOfAnExistingFile) {
  const fs::path path = dir_ / "record";
  ASSERT_TRUE(write_file_atomic(path, "12 34\nbytes").ok());
  const std::uint64_t inode = file_metadata(path).value().inode;
  ASSERT_TRUE(overwrite_file_bytes(path, 0, "x").ok());
  ASSERT_TRUE(overwrite_file_bytes(path, 7, "YT").ok());
  EXPECT_EQ(*read_file(path), "x2 34\nbYTes");
  EXPECT_EQ(file_metadata(path).value().inode, inode);

  const fs::path missing = dir_ / "missing";
  auto absent = overwrite_file_bytes(missing, 0, "x");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(missing));

  const fs::path link = dir_ / "link";
  fs::create_symlink(path, link);
  auto through_link = overwrite_file_bytes(link, 0, "z");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().code, ELOOP);
  EXPECT_EQ(*read_file(path), "x2 34\nbYTes");

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(overwrite_file_bytes(fifo, 0, "z").ok());  // refused, not waited on
}

TEST_F(FilesTest, ReplaceTailRewritesOnlyTheEndOfTheSameFile) {
  const fs::path path = dir_ / "log";
  ASSERT_TRUE(write_file_atomic(path, "[1,2]").ok());
  const FileMetadata before = file_metadata(path).value();
  auto written = replace_file_tail(path, before, "]", ",3]");
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(*read_file(path), "[1,2,3]");
  const FileMetadata after = file_metadata(path).value();
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(written->len, 7u);
  EXPECT_EQ(written->inode, after.inode);
  EXPECT_EQ(written->modified, after.modified);
  EXPECT_EQ(written->changed, after.changed);
  EXPECT_EQ(mode_of(path), 0600u);
  // A shorter end cuts the file.
  ASSERT_TRUE(replace_file_tail(path, after, ",3]", "]").ok());
  EXPECT_EQ(*read_file(path), "[1,2]");
}

// The caller's view of the file is stale: nothing is written.
TEST_F(FilesTest, ReplaceTailRefusesAFileOtherThanTheOneDescribed) {
  const fs::path path = dir_ / "log";
  ASSERT_TRUE(write_file_atomic(path, "[1,2]").ok());
  const FileMetadata seen = file_metadata(path).value();
  struct Case {
    const char* what;
    std::string content;  // what the file holds when the tail is replaced
    FileMetadata expected;
    std::string old_tail;
  };
  FileMetadata other_inode = seen;
  other_inode.inode += 1;
  FileMetadata other_time = seen;
  other_time.modified.nsec = (other_time.modified.nsec + 1) % 1000000000;
  FileMetadata other_len = seen;
  other_len.len += 1;
  const std::vector<Case> cases = {
      {"another inode", "[1,2]", other_inode, "]"},
      {"other times", "[1,2]", other_time, "]"},
      {"another size", "[1,2]", other_len, "]"},
      {"another end", "[1,2]", seen, "1]"},
      {"an end longer than the file", "[1,2]", seen, "x[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = replace_file_tail(path, c.expected, c.old_tail, ",3]");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, ESTALE);
    EXPECT_EQ(*read_file(path), "[1,2]");
  }
  // Replaced behind the caller's back (same size, new inode).
  ASSERT_TRUE(write_file_atomic(path, "[7,8]").ok());
  auto written = replace_file_tail(path, seen, "]", ",3]");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(*read_file(path), "[7,8]");
}

TEST_F(FilesTest, ReplaceTailDoesNotFollowALink) {
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(write_file_atomic(outside, "[1]").ok());
  const fs::path link = dir_ / "link";
  fs::create_symlink(outside, link);
  auto written = replace_file_tail(link, file_metadata(link).value(), "]", ",2]");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, ELOOP);
  EXPECT_EQ(*read_file(outside), "[1]");
}

TEST_F(FilesTest, AppendLineAddsOneLineFeedPerCall) {
  const fs::path log = dir_ / "audit.wal.jsonl";
  ASSERT_TRUE(append_line(log, "{\"seq\":1}").ok());
  ASSERT_TRUE(append_line(log, "{\"seq\":2}", /*sync=*/true).ok());
  ASSERT_TRUE(append_line(log, "").ok());
  EXPECT_EQ(*read_file(log), "{\"seq\":1}\n{\"seq\":2}\n\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(FilesTest, AppendLineKeepsExistingContent) {
  const fs::path log = dir_ / "governance.audit.jsonl";
  ASSERT_TRUE(write_file_atomic(log, "a\n").ok());
  ASSERT_TRUE(append_line(log, "b").ok());
  EXPECT_EQ(*read_file(log), "a\nb\n");
}

TEST_F(FilesTest, AppendBytesWritesExactlyWhatItIsGiven) {
  const fs::path log = dir_ / "governance.audit.jsonl";
  ASSERT_TRUE(append_bytes(log, "a").ok());
  ASSERT_TRUE(append_bytes(log, "\nb\n", /*sync=*/true).ok());
  EXPECT_EQ(*read_file(log), "a\nb\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(FilesTest, CreateDirectoriesMakesPrivateAncestors) {
  const fs::path deep = dir_ / "home" / "store" / "search-indexes";
  ASSERT_TRUE(create_private_directories(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir_ / "home"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // Existing directories are fine and keep their mode.
  ::chmod((dir_ / "home").c_str(), 0750);
  ASSERT_TRUE(create_private_directories(deep).ok());
  EXPECT_EQ(mode_of(dir_ / "home"), 0750u);
  // A file on the way fails.
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x").ok());
  const auto blocked = create_private_directories(dir_ / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

TEST_F(FilesTest, MetadataHasLengthAndNanosecondTimes) {
  const fs::path file = dir_ / "records.json";
  ASSERT_TRUE(write_file_atomic(file, "12345").ok());
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto meta = file_metadata(file);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->len, 5u);
  EXPECT_TRUE(meta->is_regular);
  EXPECT_FALSE(meta->is_directory);
  EXPECT_EQ(meta->modified, (FileTime{1700000000, 123456789}));
  EXPECT_TRUE(unix_ns_or_zero(meta->modified) == static_cast<u128>(1700000000123456789ull));
  EXPECT_GT(unix_ns_clamped(meta->changed), static_cast<u128>(0));
  EXPECT_TRUE(is_not_found(file_metadata(dir_ / "absent").error()));
  EXPECT_TRUE(file_metadata(dir_)->is_directory);
}

TEST(FileTimes, BeforeTheEpoch) {
  EXPECT_TRUE(unix_ns_or_zero(FileTime{-1, 500}) == 0);
  EXPECT_TRUE(unix_ns_clamped(FileTime{-1, 500}) == 500);
  EXPECT_TRUE(unix_ns_clamped(FileTime{2, -5}) == 2000000000u);
  EXPECT_TRUE(unix_ns_or_zero(FileTime{1, 999999999}) == 1999999999u);
}

TEST_F(FilesTest, RemoveFile) {
  const fs::path file = dir_ / "x";
  ASSERT_TRUE(write_file_atomic(file, "x").ok());
  ASSERT_TRUE(remove_file(file).ok());
  EXPECT_TRUE(is_not_found(remove_file(file).error()));
}

TEST_F(FilesTest, RenameNoReplaceMovesOnlyToAFreeName) {
  const fs::path from = dir_ / "key";
  const fs::path taken = dir_ / "key.damaged-1";
  const fs::path free_name = dir_ / "key.damaged-2";
  ASSERT_TRUE(write_file_atomic(from, "new").ok());
  ASSERT_TRUE(write_file_atomic(taken, "old").ok());

  const auto refused = rename_no_replace(from, taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_file(from).value(), "new");
  EXPECT_EQ(read_file(taken).value(), "old");

  ASSERT_TRUE(rename_no_replace(from, free_name).ok());
  EXPECT_TRUE(is_absent(from));
  EXPECT_EQ(read_file(free_name).value(), "new");
  EXPECT_EQ(read_file(taken).value(), "old");
}

TEST_F(FilesTest, AbsentOnlyWhenNothingIsThere) {
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x").ok());
  EXPECT_TRUE(is_absent(dir_ / "missing"));
  EXPECT_TRUE(is_absent(dir_ / "missing" / "below"));
  EXPECT_FALSE(is_absent(dir_ / "file"));
  EXPECT_FALSE(is_absent(dir_));
  // Paths that cannot be looked at are not taken for absent.
  EXPECT_FALSE(is_absent(dir_ / "file" / "below"));
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_FALSE(is_absent(dir_ / "loop"));
}

// Places something other than a regular file at `path`; what it is named
// for failures.
using NodeMaker = std::function<void(const fs::path& path)>;

// Runs `operation` and gives its error text; a call that is still waiting
// after 10 s (a FIFO opened without a writer or reader) is let go by
// opening the FIFO's other end, and counts as a failure.
std::string error_without_waiting(const fs::path& path, std::function<Result<bool, IoError>()> operation,
                                  int* code = nullptr) {
  auto running = std::async(std::launch::async, operation);
  if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on " << path;
    // A writer let go this way finds no reader: an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const int other_end = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (other_end >= 0) ::close(other_end);
  }
  Result<bool, IoError> done = running.get();
  if (done) return "<succeeded>";
  if (code != nullptr) *code = done.error().code;
  return done.error().text;
}

TEST_F(FilesTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const struct {
    const char* name;
    NodeMaker make;
    int code;
  } kinds[] = {
      {"fifo", make_fifo, ENXIO},
      {"socket", make_socket, ENXIO},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"link to a fifo",
       [](const fs::path& p) {
         make_fifo(p.string() + ".target");
         fs::create_symlink(p.filename().string() + ".target", p);
       },
       ENXIO},
  };
  for (const auto& kind : kinds) {
    for (const FileOperation& operation :
         operations({"read_file", "append_bytes", "append_own_line", "open_regular_file for a lock"})) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::string(operation.name));
      const fs::path path = dir_ / "state.json";
      kind.make(path);
      const auto type_before = fs::symlink_status(path).type();
      int code = 0;
      EXPECT_EQ(error_without_waiting(path, [&] { return operation.run(path); }, &code),
                path.string() + " is not a regular file");
      EXPECT_EQ(code, kind.code);
      EXPECT_EQ(fs::symlink_status(path).type(), type_before);
      fs::remove_all(path);
      fs::remove(path.string() + ".target");
    }
  }
}

TEST_F(FilesTest, ALinkToARegularFileIsStillFollowed) {
  ASSERT_TRUE(write_file_atomic(dir_ / "kept.json", "a\n").ok());
  fs::create_symlink("kept.json", dir_ / "state.json");
  EXPECT_EQ(read_file(dir_ / "state.json").value(), "a\n");
  ASSERT_TRUE(append_own_line(dir_ / "state.json", "b").ok());
  ASSERT_TRUE(append_bytes(dir_ / "state.json", "c\n").ok());
  EXPECT_EQ(read_file(dir_ / "kept.json").value(), "a\nb\nc\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "state.json"));
}

// A symbolic link whose target is missing is a file that cannot be read,
// never an absent one: every way in answers the one error naming it, and
// nothing is made through it (its target's directory exists, so a creating
// open through the link would make a file there).
TEST_F(FilesTest, ALinkWhoseTargetIsMissingIsAFileThatCannotBeRead) {
  const fs::path path = dir_ / "state.json";
  const fs::path target = dir_ / "volume" / "state.json";
  fs::create_directory(dir_ / "volume");
  fs::create_symlink(target, path);
  const IoError cannot_read = link_target_missing_error(path);
  EXPECT_EQ(cannot_read.text, "cannot read " + path.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(is_not_found(cannot_read));
  EXPECT_FALSE(is_absent(path));

  for (const FileOperation& operation :
       operations({"file_metadata", "read_file", "append_bytes", "append_own_line", "open_regular_file for a lock",
                   "open_regular_file for a lock, links not followed", "write_file_in_place"})) {
    SCOPED_TRACE(operation.name);
    const Result<bool, IoError> result = operation.run(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), cannot_read);
    EXPECT_EQ(fs::read_symlink(path), target);
    EXPECT_EQ(entries(), (std::vector<std::string>{"state.json", "volume"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "volume"));
  }
}

// A file that another process holds a lease on is waited for as a plain
// open waits: each operation is held back until the holder, told by the
// break notice, lets the file go, and then does its work on that same file.
TEST_F(FilesTest, ALeasedFileIsWaitedForUntilTheHolderLetsItGo) {
  using namespace std::chrono_literals;
  const fs::path path = dir_ / "state.json";
  for (const FileOperation& operation :
       operations({"read_file", "append_bytes", "append_own_line", "open_regular_file for a lock, links not followed",
                   "write_file_in_place", "overwrite_file_bytes", "replace_file_tail"})) {
    SCOPED_TRACE(operation.name);
    ASSERT_TRUE(write_file_atomic(path, "a\n").ok());
    const std::uint64_t inode = file_metadata(path).value().inode;
    std::future<Result<bool, IoError>> running;
    {
      qv::testing::WriteLease lease(path);
      if (lease.refused()) GTEST_SKIP() << "the file system under " << dir_ << " takes no leases";
      ASSERT_TRUE(lease.held()) << lease.error();
      running = std::async(std::launch::async, operation.run, path);
      ASSERT_TRUE(lease.break_noticed(30s));
      EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "answered while the lease was held";
    }
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    const Result<bool, IoError> done = running.get();
    ASSERT_TRUE(done.ok()) << done.error().text;
    EXPECT_TRUE(*done);
    EXPECT_EQ(read_file(path).value(), operation.after);
    EXPECT_EQ(file_metadata(path).value().inode, inode);
  }
}

// A failure met while a lease is waited out names the file: here the
// process has room for one more descriptor, which the look at the file
// takes, so the open that would wait finds none.
TEST_F(FilesTest, AFailureWhileALeaseIsWaitedOutNamesTheFile) {
  const fs::path path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "a\n").ok());
  qv::testing::WriteLease lease(path);
  if (lease.refused()) GTEST_SKIP() << "the file system under " << dir_ << " takes no leases";
  ASSERT_TRUE(lease.held()) << lease.error();
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit narrowed = saved;
  narrowed.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrowed), 0);
  const auto read = read_file(path);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, path.string() + ": Too many open files (os error 24)");
  EXPECT_EQ(read.error().code, EMFILE);
}

}  // namespace
}  // namespace qv
