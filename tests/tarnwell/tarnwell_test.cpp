// Runs the built tarnwell program against real directories in a fresh temporary
// tree per case and checks its exit status, both output streams and the tree.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// The only stderr text a refusal may produce; refused argument lists (kSilent cases) must write
// nothing at all.
constexpr char kMessage[] = "Tarnwell refused; retained data unchanged by this operation.\n";

// ---------------------------------------------------------------------------
// Running the program.

struct RunResult {
  // A killed run stores the negated signal number, so it can never be mistaken for an exit code,
  // which is 0 to 255.
  int status = -1;  // exit status, or -(signal) when killed
  std::string out;
  std::string err;
};

// Runs tarnwell with `args` (not counting the program name), stdin on /dev/null
// and only descriptors 0 to 2 inherited. The descriptor limit leaves room for
// three more, so a run that holds a fourth descriptor at once fails its open.
RunResult run_tarnwell(const std::vector<std::string>& args) {
  // argv points into program and the copies vector, which must both live until execv. The copies
  // exist because argv needs non-const char pointers.
  std::vector<char*> argv;
  std::string program = QV_TARNWELL_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // With O_CLOEXEC on all four ends, the child keeps only the duplicates on 1 and 2 across exec,
  // since dup2 clears that flag on the new descriptor.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The /dev/null descriptor, if above 2, is closed by the sweep below.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
      _exit(127);
    }
    // Closes every descriptor from 3 up, including any the test process had open. If close_range
    // fails, a loop over 3 to 4095 does the same.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered to 6, so descriptors 0 to 5 may exist; an open past that
    // fails with EMFILE.
    limit.rlim_cur = 6;
    setrlimit(RLIMIT_NOFILE, &limit);
    execv(argv[0], argv.data());
    // _exit rather than exit, so the forked copy runs none of the parent's exit handlers or stdio
    // flushes.
    _exit(127);
  }
  // The parent's copies of the write ends must close, or neither pipe would ever report
  // end-of-file and the read loop below would never finish.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  // Both pipes are drained together, so the child never blocks on a full stderr pipe while the
  // parent waits on stdout.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A retired pipe has fd -1, which poll ignores; revents 0 means nothing happened on it this
      // round.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  // waitpid is retried on EINTR, so the status used below belongs to the child.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return result;
}

// ---------------------------------------------------------------------------
// Trees.

// Relative path -> type, inode and link target of every entry below a root.
using Tree = std::map<std::string, std::string>;

Tree snapshot(const std::string& root) {
  // Each entry maps to its type and inode, plus its target for links. A real move shows the same
  // inode under a new path, where a copy would show a new inode.
  Tree tree;
  // The iterator does not descend through links to directories, and lstat does not follow them, so
  // al, bl and dlink appear once each, as links.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat failed: " << path;
      continue;
    }
    std::string value;
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR: value = "dir "; break;
      case S_IFREG: value = "file "; break;
      case S_IFLNK: value = "link "; break;
      case S_IFIFO: value = "fifo "; break;
      default: value = "other "; break;
    }
    value += std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) value += " -> " + std::filesystem::read_symlink(entry.path()).string();
    // Keys are relative to the root, so trees taken before and after a run compare directly.
    tree[path.substr(root.size() + 1)] = value;
  }
  return tree;
}

// `before` with the entry at `from` (and everything below it) moved to `to`.
Tree moved(const Tree& before, const std::string& from, const std::string& to) {
  Tree after;
  for (const auto& [path, value] : before) {
    // The from + "/" prefix carries a directory's children, while a sibling such as a/dlink is not
    // matched by from a/d.
    if (path == from || path.rfind(from + "/", 0) == 0) {
      // For example, moving a/d to b/d2 turns a/d/inner into b/d2/inner.
      after[to + path.substr(from.size())] = value;
    } else {
      after[path] = value;
    }
  }
  return after;
}

std::string make_temp_dir(const std::string& parent_dir) {
  // mkdtemp rewrites the six X characters in place; a failure returns an empty string, which the
  // callers assert against.
  std::string pattern = parent_dir + "/tarnwell_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

void make_file(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  // Each file holds one byte, so it is never empty.
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

std::string dir_of(const std::string& path) {
  // Returns everything before the last slash. For example, "/r/b/g" gives "/r/b", while "/b" or a
  // path without a slash gives "/".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Both numbers are widened to 64 bits, so the text is the plain decimal value whatever the
// platform's field types are.
std::string dev_text(const struct stat& st) { return std::to_string(static_cast<std::uint64_t>(st.st_dev)); }
std::string ino_text(const struct stat& st) { return std::to_string(static_cast<std::uint64_t>(st.st_ino)); }

// The six identity numbers the caller would pass for these paths: the source
// entry itself (not followed), then the directories named before each leaf.
// A missing object gives "0".
std::vector<std::string> identities(const std::string& source, const std::string& dest) {
  // The parents are read with stat, which follows links, so a path through the link al gets the
  // numbers of directory a. The order matches program arguments 3 to 8, so numbers[k] is argument
  // k+3.
  std::vector<std::string> numbers;
  struct stat st;
  const bool have_source = lstat(source.c_str(), &st) == 0;
  numbers.push_back(have_source ? dev_text(st) : "0");
  numbers.push_back(have_source ? ino_text(st) : "0");
  for (const std::string& dir : {dir_of(source), dir_of(dest)}) {
    const bool have_dir = stat(dir.c_str(), &st) == 0;
    numbers.push_back(have_dir ? dev_text(st) : "0");
    numbers.push_back(have_dir ? ino_text(st) : "0");
  }
  return numbers;
}

// ---------------------------------------------------------------------------
// The case table.

enum class Expect { kMoved, kMessage, kSilent };

// How a case bends the otherwise right arguments.
struct Edit {
  // Positions count program arguments with the source at 1 and the destination at 2, so position 3
  // is numbers[0], the source device.
  int replace_at = 0;            // identity argument (3..8) replaced by `replacement`
  std::string replacement = "";  // "#" in it stands for the right value
  int off_by_one_at = 0;         // identity argument (3..8) passed one too large
  bool zero_pad = false;         // every number written with leading zeros
  int extra_args = 0;            // -1 drops the last argument, +1 appends one
  bool swap_parent_inodes = false;
  // Uses stat on the source, so a link's numbers become those of its target.
  bool follow_source = false;    // source numbers of the object a link points to
};

Edit replace(int position, std::string text) {
  // Each builder sets one field and leaves the rest at their defaults, so every case bends exactly
  // one thing.
  Edit e;
  e.replace_at = position;
  e.replacement = std::move(text);
  return e;
}

Edit off_by_one(int position) {
  Edit e;
  e.off_by_one_at = position;
  return e;
}

Edit zero_padded() {
  Edit e;
  e.zero_pad = true;
  return e;
}

Edit extra_arguments(int count) {
  Edit e;
  e.extra_args = count;
  return e;
}

Edit swapped_parent_inodes() {
  Edit e;
  e.swap_parent_inodes = true;
  return e;
}

Edit followed_source() {
  Edit e;
  e.follow_source = true;
  return e;
}

struct Case {
  // Also the test's name through the name generator below, so it must be unique and made of
  // letters, digits or underscores.
  std::string name;
  // "@" stands for the temporary root; "%L" for a deep directory below it,
  // "%q" for a leaf that makes "%L/%q" exactly 4095 bytes long and "%Q" for one
  // that makes it 4096. "%p" is an existing file whose path is 4095 bytes long.
  std::string source;
  std::string dest;
  Expect expect;
  Edit edit = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Names of 255 bytes must be accepted and names of 256 refused.
const std::string kName255(255, 'n');
const std::string kName256(256, 'n');
const std::string kLeaf255(255, 'm');
const std::string kLeaf256(256, 'm');
const std::string kOddDir = "... \x80\xff";  // dot-led, with a blank and high bytes

std::vector<Case> cases() {
  using E = Expect;
  // BadNumberSilentEvenWithBadPath shows that numbers are checked before paths.
  // MaximumNumberAcceptedThenCompared shows that 2^64-1 parses, but then fails the identity
  // comparison.
  return {
      // Moves.
      {"FileBetweenTwoDirectories", "@/a/f", "@/b/g", E::kMoved},
      {"DirectoryBetweenTwoDirectories", "@/a/d", "@/b/d2", E::kMoved},
      {"FileWithinOneDirectory", "@/a/f", "@/a/g", E::kMoved},
      {"DirectoryWithinOneDirectory", "@/a/d", "@/a/e", E::kMoved},
      {"LeafWithBlankAndHighBytes", "@/a/f", "@/b/x y\x80\xff", E::kMoved},
      {"LeafBeginningWithDot", "@/a/f", "@/b/.x", E::kMoved},
      {"LeafOfThreeDots", "@/a/f", "@/b/...", E::kMoved},
      {"ComponentWithDotBlankAndHighBytes", "@/a/f", "@/" + kOddDir + "/g", E::kMoved},
      {"ComponentAndLeafOf255Bytes", "@/a/f", "@/" + kName255 + "/" + kLeaf255, E::kMoved},
      {"DestinationPathOf4095Bytes", "@/a/f", "%L/%q", E::kMoved},
      {"SourcePathOf4095Bytes", "%p", "@/b/g", E::kMoved},
      {"NumbersWithLeadingZerosReadByValue", "@/a/f", "@/b/g", E::kMoved, zero_padded()},
      {"MaximumNumberAcceptedThenCompared", "@/a/f", "@/b/g", E::kMessage, replace(3, "18446744073709551615")},

      // Argument count and numbers: refused before any path is looked at.
      {"SevenArguments", "@/a/f", "@/b/g", E::kSilent, extra_arguments(-1)},
      {"NineArguments", "@/a/f", "@/b/g", E::kSilent, extra_arguments(+1)},
      {"EmptyNumber", "@/a/f", "@/b/g", E::kSilent, replace(3, "")},
      {"NumberWithPlusSign", "@/a/f", "@/b/g", E::kSilent, replace(4, "+#")},
      {"NumberWithMinusSign", "@/a/f", "@/b/g", E::kSilent, replace(5, "-#")},
      {"NumberWithLeadingBlank", "@/a/f", "@/b/g", E::kSilent, replace(6, " #")},
      {"NumberWithTrailingBlank", "@/a/f", "@/b/g", E::kSilent, replace(7, "# ")},
      {"NumberWithHexPrefix", "@/a/f", "@/b/g", E::kSilent, replace(8, "0x#")},
      {"NumberWithLetter", "@/a/f", "@/b/g", E::kSilent, replace(4, "#a")},
      {"NumberTwoToThe64", "@/a/f", "@/b/g", E::kSilent, replace(3, "18446744073709551616")},
      {"NumberFarAbove64Bits", "@/a/f", "@/b/g", E::kSilent, replace(6, "99999999999999999999999")},
      {"BadNumberSilentEvenWithBadPath", "/", "@/b/g", E::kSilent, replace(8, "x")},

      // Path rule.
      {"SourceIsRoot", "/", "@/b/g", E::kMessage},
      {"SourceOfOneComponent", "/b", "@/b/g", E::kMessage},
      {"DestinationDirectlyInRoot", "@/a/f", "/tarnwell-test-single-component", E::kMessage},
      {"SourcePathOfTwoSlashes", "//", "@/b/g", E::kMessage},
      {"RelativeSourcePath", "a/f", "@/b/g", E::kMessage},
      {"SourceWithTrailingSlash", "@/a/d/", "@/b/g", E::kMessage},
      {"DestinationWithTrailingSlash", "@/a/d", "@/b/g/", E::kMessage},
      {"SourceWithDoubleSlash", "@/a//f", "@/b/g", E::kMessage},
      {"DestinationWithDoubleSlash", "@/a/f", "@//b/g", E::kMessage},
      {"DotComponent", "@/a/./f", "@/b/g", E::kMessage},
      {"DotDotComponent", "@/b/../a/f", "@/b/g", E::kMessage},
      {"DotLeaf", "@/a/f", "@/b/.", E::kMessage},
      {"DotDotLeaf", "@/a/f", "@/b/..", E::kMessage},
      {"LeafOf256Bytes", "@/a/f", "@/b/" + kLeaf256, E::kMessage},
      {"ComponentOf256Bytes", "@/a/f", "@/" + kName256 + "/g", E::kMessage},
      {"DestinationPathOf4096Bytes", "@/a/f", "%L/%Q", E::kMessage},
      {"LeafWithTab", "@/a/f", "@/b/x\ty", E::kMessage},
      {"LeafWithBackslash", "@/a/f", "@/b/x\\y", E::kMessage},
      {"LeafWithDelete", "@/a/f", "@/b/x\x7f", E::kMessage},
      {"SourceLeafWithBackslash", "@/a/s\\x", "@/b/g", E::kMessage},
      {"ComponentWithTab", "@/a/f", "@/t\tab/g", E::kMessage},
      {"ComponentWithBackslash", "@/a/f", "@/b\\s/g", E::kMessage},
      {"ComponentWithDelete", "@/a/f", "@/d\x7f/g", E::kMessage},

      // What the walk and the status calls meet.
      {"SymbolicLinkSourceToFile", "@/a/link", "@/b/g", E::kMessage},
      {"SymbolicLinkSourceToDirectory", "@/a/dlink", "@/b/g", E::kMessage},
      {"SymbolicLinkSourceGivenItsTargetsNumbers", "@/a/link", "@/b/g", E::kMessage, followed_source()},
      {"SymbolicLinkSourceGivenItsDirectorysNumbers", "@/a/dlink", "@/b/g", E::kMessage, followed_source()},
      {"SymbolicLinkComponentInSource", "@/al/f", "@/b/g", E::kMessage},
      {"SymbolicLinkComponentInDestination", "@/a/f", "@/bl/g", E::kMessage},
      {"FifoSource", "@/a/fifo", "@/b/g", E::kMessage},
      {"MissingSource", "@/a/missing", "@/b/g", E::kMessage},
      {"MissingDestinationDirectory", "@/a/f", "@/nope/g", E::kMessage},
      {"DestinationComponentNotADirectory", "@/a/f", "@/c/g", E::kMessage},

      // Nothing is ever replaced.
      {"ExistingFileDestination", "@/a/f", "@/b/file", E::kMessage},
      {"ExistingEmptyDirectoryDestination", "@/a/d", "@/b/dir", E::kMessage},
      {"ExistingDanglingLinkDestination", "@/a/f", "@/b/link", E::kMessage},
      {"ExistingFifoDestination", "@/a/f", "@/b/fifo", E::kMessage},
      {"DestinationIsTheSourceItself", "@/a/f", "@/a/f", E::kMessage},

      // Identities, each position on its own.
      {"WrongSourceDevice", "@/a/f", "@/b/g", E::kMessage, off_by_one(3)},
      {"WrongSourceInode", "@/a/f", "@/b/g", E::kMessage, off_by_one(4)},
      {"WrongSourceParentDevice", "@/a/f", "@/b/g", E::kMessage, off_by_one(5)},
      {"WrongSourceParentInode", "@/a/f", "@/b/g", E::kMessage, off_by_one(6)},
      {"WrongDestinationParentDevice", "@/a/f", "@/b/g", E::kMessage, off_by_one(7)},
      {"WrongDestinationParentInode", "@/a/f", "@/b/g", E::kMessage, off_by_one(8)},
      {"ParentInodesSwapped", "@/a/f", "@/b/g", E::kMessage, swapped_parent_inodes()},
  };
}

void replace_all(std::string& text, const std::string& token, const std::string& value) {
  // Searching resumes after the inserted value, so a value that contains the token is not expanded
  // again. For example, "+#" with # replaced by 42 becomes "+42".
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// ---------------------------------------------------------------------------
// The fixture: one fresh tree per case.

class TarnwellTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; otherwise the tree goes under /tmp.
    root_ = make_temp_dir(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
    ASSERT_FALSE(root_.empty());
    make_dir(root_ + "/a");
    make_file(root_ + "/a/f");
    make_dir(root_ + "/a/d");
    make_file(root_ + "/a/d/inner");
    // Link targets are relative, so f and d resolve inside a. The link in b has a target that does
    // not exist, so it dangles.
    make_link("f", root_ + "/a/link");
    make_link("d", root_ + "/a/dlink");
    make_fifo(root_ + "/a/fifo");
    make_file(root_ + "/a/s\\x");
    make_dir(root_ + "/b");
    make_file(root_ + "/b/file");
    make_dir(root_ + "/b/dir");
    make_link("nowhere", root_ + "/b/link");
    make_fifo(root_ + "/b/fifo");
    // al and bl point at real directories, so a path through them reaches a real entry and only
    // the link rule can refuse it.
    make_link("a", root_ + "/al");
    make_link("b", root_ + "/bl");
    // c is a regular file, so "@/c/g" has a component that is not a directory.
    make_file(root_ + "/c");
    // The odd and 255-byte directories exist, so the cases that use them can actually move.
    make_dir(root_ + "/" + kOddDir);
    make_dir(root_ + "/" + kName255);
    // Directories the kernel would accept but the name rule refuses.
    make_dir(root_ + "/t\tab");
    make_dir(root_ + "/b\\s");
    make_dir(root_ + "/d\x7f");

    // A chain deep enough that a leaf of at most 255 bytes brings a path to
    // 4095 bytes, and one more byte to 4096.
    long_dir_ = root_ + "/long";
    make_dir(long_dir_);
    for (;;) {
      const std::size_t remaining = 4095 - long_dir_.size() - 1;
      if (remaining <= 254) break;
      long_dir_ += "/" + std::string(std::min<std::size_t>(200, remaining - 101), 'L');
      make_dir(long_dir_);
    }
    const std::size_t leaf = 4095 - long_dir_.size() - 1;
    leaf_4095_ = std::string(leaf, 'q');
    leaf_4096_ = std::string(leaf + 1, 'q');
    // The 'p' leaf differs from the 'q' leaves, so this file never occupies either destination
    // name.
    path_4095_ = long_dir_ + "/" + std::string(leaf, 'p');
    ASSERT_EQ(path_4095_.size(), 4095u);
    make_file(path_4095_);
  }

  void TearDown() override {
    // remove_all deletes links themselves rather than their targets, so nothing outside the tree
    // is touched.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string expand(std::string text) const {
    // Tokens are expanded before "@", and only a leading "@" is rewritten, because %L and %p
    // already start with the root.
    replace_all(text, "%L", long_dir_);
    replace_all(text, "%q", leaf_4095_);
    replace_all(text, "%Q", leaf_4096_);
    replace_all(text, "%p", path_4095_);
    if (!text.empty() && text[0] == '@') text = root_ + text.substr(1);
    return text;
  }

  // Valid only for paths under root_: it strips the root and the slash after it.
  std::string relative(const std::string& path) const { return path.substr(root_.size() + 1); }

  std::string root_;
  std::string long_dir_;
  std::string leaf_4095_;
  std::string leaf_4096_;
  std::string path_4095_;
};

TEST_P(TarnwellTest, AnswersAndLeavesTheTreeAsExpected) {
  const Case& c = GetParam();
  const std::string source = expand(c.source);
  const std::string dest = expand(c.dest);

  std::vector<std::string> numbers = identities(source, dest);
  // right keeps the true numbers, so "#" substitution and the swap use real values even after
  // other edits.
  const std::vector<std::string> right = numbers;
  const Edit& e = c.edit;
  if (e.follow_source) {
    struct stat st;
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    numbers[0] = dev_text(st);
    numbers[1] = ino_text(st);
  }
  if (e.zero_pad) {
    // Leading zeros must be read by value, so these runs still move.
    for (std::string& n : numbers) n = "000" + n;
  }
  if (e.off_by_one_at != 0) {
    std::string& n = numbers[e.off_by_one_at - 3];
    // Adding one makes the number wrong while keeping it a valid decimal.
    n = std::to_string(std::stoull(n) + 1);
  }
  if (e.replace_at != 0) {
    std::string text = e.replacement;
    replace_all(text, "#", right[e.replace_at - 3]);
    numbers[e.replace_at - 3] = text;
  }
  if (e.swap_parent_inodes) {
    // Both parents' real inodes, each in the other's place.
    numbers[3] = right[5];
    numbers[5] = right[3];
  }

  std::vector<std::string> args = {source, dest};
  args.insert(args.end(), numbers.begin(), numbers.end());
  // -1 drops the destination parent's inode; +1 appends a ninth argument "0".
  if (e.extra_args < 0) args.pop_back();
  if (e.extra_args > 0) args.push_back("0");

  const Tree before = snapshot(root_);
  const RunResult result = run_tarnwell(args);
  // The tree is snapshotted right around the run, so any change, or a leftover from a partial
  // move, shows in the comparison.
  const Tree after = snapshot(root_);
  // The after snapshot is already taken, so the expectations still fail. Moving the entry back
  // keeps the file system outside the tree unchanged.
  if (result.status == 0 && dest.rfind(root_ + "/", 0) != 0) {
    // A wrongly accepted move out of the tree: put the entry back.
    EXPECT_EQ(rename(dest.c_str(), source.c_str()), 0);
  }

  // No outcome may write to stdout.
  EXPECT_EQ(result.out, "");
  switch (c.expect) {
    case Expect::kMoved:
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      // The expected tree is the one before the run with only the source path renamed, inodes
      // unchanged.
      EXPECT_EQ(after, moved(before, relative(source), relative(dest)));
      break;
    case Expect::kMessage:
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, kMessage);
      EXPECT_EQ(after, before);
      break;
    case Expect::kSilent:
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(after, before);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnwellTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Parent directories on two file systems: refused, and neither tree changes.
TEST(TarnwellCrossDevice, RefusesParentsOnDifferentDevices) {
  const char* tmp = std::getenv("TMPDIR");
  // Each skip below first removes the local directory, so no skipped run leaves it behind.
  const std::string local = make_temp_dir(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  ASSERT_FALSE(local.empty());
  struct stat local_status;
  struct stat shm_status;
  if (stat("/dev/shm", &shm_status) != 0 || !S_ISDIR(shm_status.st_mode)) {
    std::filesystem::remove_all(local);
    GTEST_SKIP() << "no /dev/shm directory: this machine offers no second file system to move across";
  }
  ASSERT_EQ(stat(local.c_str(), &local_status), 0);
  // A /dev/shm on the same device could not show a cross-device refusal.
  if (local_status.st_dev == shm_status.st_dev) {
    std::filesystem::remove_all(local);
    GTEST_SKIP() << "/dev/shm lies on the same file system as the temporary directory";
  }
  const std::string remote = make_temp_dir("/dev/shm");
  if (remote.empty()) {
    std::filesystem::remove_all(local);
    GTEST_SKIP() << "cannot create a directory in /dev/shm";
  }

  make_file(local + "/f");
  make_dir(local + "/d");
  for (const std::string& source : {local + "/f", local + "/d"}) {
    SCOPED_TRACE(source);
    const std::string dest = remote + "/g";
    std::vector<std::string> args = {source, dest};
    // The numbers are the true ones, so only the parents lying on different devices can cause the
    // refusal.
    const std::vector<std::string> numbers = identities(source, dest);
    args.insert(args.end(), numbers.begin(), numbers.end());

    const Tree local_before = snapshot(local);
    const Tree remote_before = snapshot(remote);
    const RunResult result = run_tarnwell(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kMessage);
    // Both trees must be unchanged, so the entry was neither moved nor copied across.
    EXPECT_EQ(snapshot(local), local_before);
    EXPECT_EQ(snapshot(remote), remote_before);
  }
  std::filesystem::remove_all(local);
  std::filesystem::remove_all(remote);
}

}  // namespace
}  // namespace qv
