// tarnwell: moves one directory entry to a new name without replacing anything,
// after checking that the entry and both parent directories carry the device and
// inode numbers its caller expects.
//
//   tarnwell SOURCE DEST SRC_DEV SRC_INO SRC_PARENT_DEV SRC_PARENT_INO DEST_PARENT_DEV DEST_PARENT_INO
//
// Exit status 0 after the rename, 2 for every refusal. A refusal of the argument
// count or of a number writes nothing; every other refusal writes one fixed line
// to standard error. Nothing else is ever written, nothing is allocated, and at
// most three descriptors are open at once.

#include <fcntl.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 4095;
constexpr int kRefused = 2;
constexpr int kDirFlags = O_RDONLY | O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kMessage[] = "Tarnwell refused; retained data unchanged by this operation.\n";

static_assert(RENAME_NOREPLACE == 1);
static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));

// True when `name` (zero-terminated) may be one path component: not empty, not
// "." or "..", at most 255 bytes, and free of control bytes, DEL, '/' and '\'.
bool part(const char* name) {
  if (name[0] == '\0') return false;
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return false;
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length == kMaxName) return false;
    const auto byte = static_cast<unsigned char>(name[length]);
    if (byte <= 0x1F || byte == 0x7F || byte == '/' || byte == '\\') return false;
  }
  return true;
}

// Copies the `length` bytes at `from` into `to` (room for 256 bytes) as a
// zero-terminated name. REQUIRES: length <= kMaxName.
void copy_name(const char* from, std::size_t length, char* to) {
  for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
  to[length] = '\0';
}

// Checks the absolute `path` and opens the directory that holds its last
// component by walking from "/" one component at a time, never following a
// symbolic link. On success returns a path-only descriptor of that directory
// and has written the last component into `leaf` (room for 256 bytes). On any
// failure returns -1 with no descriptor left open.
int parent(const char* path, char* leaf) {
  if (path[0] != '/') return -1;
  std::size_t length = 0;
  std::size_t last_slash = 0;
  for (; path[length] != '\0'; ++length) {
    if (length == kMaxPath) return -1;
    if (path[length] == '/') {
      if (length > 0 && path[length - 1] == '/') return -1;
      last_slash = length;
    }
  }
  // An entry directly in "/" (and "/" itself) is refused: a parent below the
  // root is required.
  if (last_slash == 0) return -1;

  const std::size_t leaf_length = length - last_slash - 1;
  if (leaf_length > kMaxName) return -1;
  copy_name(path + last_slash + 1, leaf_length, leaf);
  if (!part(leaf)) return -1;

  int current = open("/", kDirFlags);
  if (current < 0) return -1;

  char name[kMaxName + 1];
  std::size_t start = 1;
  while (start < last_slash) {
    std::size_t end = start;
    while (path[end] != '/') ++end;
    const std::size_t name_length = end - start;
    if (name_length > kMaxName) {
      close(current);
      return -1;
    }
    copy_name(path + start, name_length, name);
    if (!part(name)) {
      close(current);
      return -1;
    }
    const int next = openat(current, name, kDirFlags);
    close(current);
    if (next < 0) return -1;
    current = next;
    start = end + 1;
  }
  return current;
}

// Reads a decimal argument: digits only, at most 2^64 - 1.
bool read_number(const char* text, std::uint64_t* value) {
  if (text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, nullptr, 10);
  if (errno != 0) return false;
  *value = parsed;
  return true;
}

void write_message() {
  // The exit status is the answer; a failed write of the message changes nothing.
  const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
}

int refuse() {
  write_message();
  return kRefused;
}

int refuse_closing(int source_dir, int dest_dir) {
  close(source_dir);
  close(dest_dir);
  return refuse();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) return kRefused;

  // Expected identities, in argument order: source entry dev/ino, source parent
  // dev/ino, destination parent dev/ino.
  std::uint64_t expected[6];
  for (int i = 0; i < 6; ++i) {
    if (!read_number(argv[3 + i], &expected[i])) return kRefused;
  }

  char source_leaf[kMaxName + 1];
  char dest_leaf[kMaxName + 1];
  // Both walks always run, also when the first one fails.
  const int source_dir = parent(argv[1], source_leaf);
  const int dest_dir = parent(argv[2], dest_leaf);
  if (source_dir < 0 || dest_dir < 0) {
    if (source_dir >= 0) close(source_dir);
    if (dest_dir >= 0) close(dest_dir);
    return refuse();
  }

  struct stat source_parent_status;
  struct stat dest_parent_status;
  struct stat source_status;
  if (fstat(source_dir, &source_parent_status) != 0 || fstat(dest_dir, &dest_parent_status) != 0 ||
      fstatat(source_dir, source_leaf, &source_status, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse_closing(source_dir, dest_dir);
  }

  const mode_t type = source_status.st_mode & S_IFMT;
  if (type != S_IFDIR && type != S_IFREG) return refuse_closing(source_dir, dest_dir);

  const std::uint64_t found[6] = {
      static_cast<std::uint64_t>(source_status.st_dev),
      static_cast<std::uint64_t>(source_status.st_ino),
      static_cast<std::uint64_t>(source_parent_status.st_dev),
      static_cast<std::uint64_t>(source_parent_status.st_ino),
      static_cast<std::uint64_t>(dest_parent_status.st_dev),
      static_cast<std::uint64_t>(dest_parent_status.st_ino),
  };
  for (int i = 0; i < 6; ++i) {
    if (found[i] != expected[i]) return refuse_closing(source_dir, dest_dir);
  }
  if (found[2] != found[4]) return refuse_closing(source_dir, dest_dir);

  // The call number comes from the target's own headers: it differs between
  // architectures.
  const long renamed =
      syscall(SYS_renameat2, source_dir, source_leaf, dest_dir, dest_leaf, RENAME_NOREPLACE);
  close(source_dir);
  close(dest_dir);
  if (renamed != 0) return refuse();
  return 0;
}
