#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


namespace qv {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the
// buffer and returns a status); overloads pick whichever this libc has.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

IoError last_error() { return io_error_from_errno(errno); }

// Closes a descriptor at scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte through `put` (a write or a pwrite of the rest, given
// how many bytes went before), resuming after short writes and interruptions.
template <typename Put>
bool put_all(std::string_view bytes, Put put) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = put(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](const char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

// Every byte at `offset` on.
bool write_all_at(int fd, std::string_view bytes, off_t offset) {
  return put_all(bytes, [fd, offset](const char* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, offset + static_cast<off_t>(done));
  });
}

bool sync_directory(const std::filesystem::path& dir) {
  const int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  Fd guard(fd);
  // Some file systems cannot flush a directory; the rename is done either way.
  if (::fsync(fd) != 0 && errno != EINVAL) return false;
  return true;
}

FileTime file_time(const timespec& ts) { return FileTime{ts.tv_sec, ts.tv_nsec}; }

// The one temporary name of whole-file writes of `path`: a crash leaves at
// most one leftover, which the next write of the target removes.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / (path.filename().string() + ".tmp");
}

// Reads exactly `size` bytes at `offset`; false at the end of the file.
bool read_all_at(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

FileMetadata metadata_of(const struct stat& st) {
  FileMetadata m;
  m.len = static_cast<std::uint64_t>(st.st_size);
  m.modified = file_time(st.st_mtim);
  m.changed = file_time(st.st_ctim);
  m.mode = static_cast<std::uint32_t>(st.st_mode);
  m.is_regular = S_ISREG(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  m.device = static_cast<std::uint64_t>(st.st_dev);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  return m;
}

// True when `path` is a symbolic link whose target is missing.
bool is_link_to_nothing(const std::filesystem::path& path) {
  struct stat st{};
  return is_symbolic_link(path) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// "<path>: <system text>".
IoError named_error(const std::filesystem::path& path, int code) {
  return IoError{code, path.string() + ": " + os_error_text(code)};
}

// Opens the regular file at `path` that another process holds a lease on,
// once the holder lets it go: until then a non-blocking open fails with
// EWOULDBLOCK. A plain open of the path would wait, but could meet
// something put there since (a FIFO, waited on for ever). So the path is
// resolved once without opening what it names (O_PATH neither blocks nor
// breaks a lease), that must be a regular file, and that very file is
// opened through its descriptor's entry in /proc, which waits as a plain
// open does. Fails with ENOENT, the system's text, when nothing is at the
// path any more; every other failure names the file.
Result<int, IoError> wait_out_lease(const std::filesystem::path& path, int flags) {
  const int found = open_retry(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW), 0);
  if (found < 0) {
    const int code = errno;
    return err(code == ENOENT ? io_error_from_errno(code) : named_error(path, code));
  }
  Fd guard(found);
  struct stat st{};
  if (::fstat(found, &st) != 0) return err(named_error(path, errno));
  if (!S_ISREG(st.st_mode)) return err(not_regular_file_error(path, S_ISDIR(st.st_mode)));
  // The entry names the file itself: how to reach it (links, creation) was
  // settled when it was found.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(found);
  const int fd =
      open_retry(by_descriptor.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK)) | O_CLOEXEC, 0);
  if (fd < 0) {
    // Without /proc the file cannot be waited for without the risk of
    // opening whatever the path names by then: the lease stays the reason.
    return err(named_error(path, errno == ENOENT ? EWOULDBLOCK : errno));
  }
  return fd;
}

// Opens `path` so that nothing but a regular file is ever waited on: the
// open itself does not block (without O_NONBLOCK, opening a FIFO waits for
// its other end, for ever if none comes), and only a lease on a regular file
// is waited out. A creating open makes a new file only at `path` itself,
// never through a link: a link whose target is missing is left for the
// caller to find (ENOENT). The error is the system's, except as
// wait_out_lease says.
Result<int, IoError> open_waiting_only_on_a_regular_file(const std::filesystem::path& path, int flags,
                                                         mode_t mode) {
  constexpr int kAdded = O_NONBLOCK | O_CLOEXEC;
  const bool creates = (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0;
  // Something put at the path between two steps sends the open round again,
  // a few times at most.
  constexpr int kTurns = 3;
  for (int turn = 1;; ++turn) {
    int fd = open_retry(path.c_str(), (creates ? flags & ~O_CREAT : flags) | kAdded, 0);
    int code = fd < 0 ? errno : 0;
    if (creates && code == ENOENT && !is_symbolic_link(path)) {
      fd = open_retry(path.c_str(), flags | O_NOFOLLOW | kAdded, mode);
      code = fd < 0 ? errno : 0;
      // A link put there meanwhile: opened, or found dangling, next turn.
      if (code == ELOOP && (flags & O_NOFOLLOW) == 0 && turn < kTurns) continue;
    }
    if (fd >= 0) return fd;
    if (code != EWOULDBLOCK) return err(io_error_from_errno(code));
    auto waited = wait_out_lease(path, flags);
    if (waited || !is_not_found(waited.error()) || turn == kTurns) return waited;
  }
}

// open_regular_file, also giving the file's status as opened.
Result<int, IoError> open_regular(const std::filesystem::path& path, int flags, mode_t mode, struct stat& st) {
  auto opened = open_waiting_only_on_a_regular_file(path, flags, mode);
  if (!opened) {
    const int code = opened.error().code;
    // What the system answers for a socket, a FIFO that no one reads (when
    // opened for writing), a device that is not there, or a directory opened
    // for writing.
    if (code == ENXIO || code == EISDIR) return err(not_regular_file_error(path, code == EISDIR));
    // Followed, a link to nothing opens nothing; not followed, it is a link.
    if ((code == ENOENT || (code == ELOOP && (flags & O_NOFOLLOW) != 0)) && is_link_to_nothing(path)) {
      return err(link_target_missing_error(path));
    }
    return err(std::move(opened).error());
  }
  const int fd = *opened;
  if (::fstat(fd, &st) != 0) {
    const IoError error = last_error();
    ::close(fd);
    return err(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(not_regular_file_error(path, S_ISDIR(st.st_mode)));
  }
  return fd;
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_result(::strerror_r(code, buf, sizeof buf), buf);
  std::string out = (text != nullptr && *text != '\0') ? text : "Unknown error " + std::to_string(code);
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

IoError io_error_from_errno(int code) { return IoError{code, os_error_text(code)}; }

bool is_not_found(const IoError& error) { return error.code == ENOENT && !error.link_target_missing; }

IoError link_target_missing_error(const std::filesystem::path& path) {
  return IoError{ENOENT, "cannot read " + path.string() + ": " + os_error_text(ENOENT), true};
}

IoError not_regular_file_error(const std::filesystem::path& path, bool is_directory) {
  return IoError{is_directory ? EISDIR : ENXIO, path.string() + " is not a regular file"};
}

Result<int, IoError> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  struct stat st{};
  return open_regular(path, flags, static_cast<mode_t>(mode), st);
}

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  struct stat st{};
  auto opened = open_regular(path, O_RDONLY, 0, st);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;
  Fd guard(fd);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status<IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // Writers of a store file hold the store lock, so no two of them share the
  // temporary name at once.
  const std::filesystem::path temp = temporary_sibling(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return err(last_error());
  const int fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());

  Fd guard(fd);
  auto fail = [&](int code) -> Status<IoError> {
    if (guard.get() >= 0) guard.close();
    ::unlink(temp.c_str());
    return err(io_error_from_errno(code));
  };
  // The umask may have narrowed the mode; the file is 0600 whatever it says.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (guard.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  if (!sync_directory(dir)) return err(last_error());
  return Unit{};
}

Status<IoError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW;
  int fd = -1;
  struct stat st{};
  if (auto opened = open_waiting_only_on_a_regular_file(path, kFlags, 0)) {
    fd = *opened;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  bool created = false;
  if (fd < 0) {
    // A link whose target is missing names where the file is kept: it stays.
    if (is_link_to_nothing(path)) return err(link_target_missing_error(path));
    // Whatever else could not be opened is replaced (a directory cannot be).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(last_error());
    fd = open_retry(path.c_str(), kFlags | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return err(last_error());
    created = true;
    st = {};  // the umask may have narrowed the mode: set below
  }
  Fd guard(fd);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return err(last_error());
  if (!write_all_at(fd, bytes, 0)) return err(last_error());
  if (static_cast<std::uint64_t>(st.st_size) > bytes.size() &&
      ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    return err(last_error());
  }
  if (::fdatasync(fd) != 0) return err(last_error());
  if (guard.close() != 0) return err(last_error());
  if (created) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (!sync_directory(dir)) return err(last_error());
  }
  return Unit{};
}

Status<IoError> overwrite_file_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                     std::string_view bytes) {
  auto opened = open_waiting_only_on_a_regular_file(path, O_WRONLY | O_NOFOLLOW, 0);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(last_error());
  if (!S_ISREG(st.st_mode)) return err(io_error_from_errno(EINVAL));
  if (!write_all_at(fd, bytes, static_cast<off_t>(offset))) return err(last_error());
  if (guard.close() != 0) return err(last_error());
  return Unit{};
}

Status<IoError> append_bytes(const std::filesystem::path& path, std::string_view bytes,
                             bool sync) {
  auto opened = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;
  Fd guard(fd);
  if (!write_all(fd, bytes)) return err(last_error());
  if (sync && ::fsync(fd) != 0) return err(last_error());
  if (guard.close() != 0) return err(last_error());
  return Unit{};
}

Status<IoError> append_line(const std::filesystem::path& path, std::string_view line, bool sync) {
  // One buffer, one write: concurrent appenders never interleave within a line.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  return append_bytes(path, buffer, sync);
}

Result<OwnLineAppend, IoError> append_own_line(const std::filesystem::path& path, std::string_view line,
                                               bool sync) {
  struct stat st{};
  auto opened = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0600, st);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;
  Fd guard(fd);
  OwnLineAppend done;
  done.before = metadata_of(st);
  std::string buffer;
  buffer.reserve(line.size() + 2);
  if (done.before.len > 0) {
    char last = '\n';
    errno = 0;
    if (!read_all_at(fd, &last, 1, static_cast<off_t>(done.before.len - 1))) {
      return err(io_error_from_errno(errno != 0 ? errno : EIO));  // no errno: the file shrank meanwhile
    }
    // A last line without its line feed would otherwise run on into this one.
    if (last != '\n') buffer.push_back('\n');
  }
  buffer.append(line);
  buffer.push_back('\n');
  if (!write_all(fd, buffer)) return err(last_error());
  if (sync && ::fsync(fd) != 0) return err(last_error());
  if (::fstat(fd, &st) != 0) return err(last_error());
  done.after = metadata_of(st);
  done.written = buffer.size();
  if (guard.close() != 0) return err(last_error());
  return done;
}

Status<IoError> create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return err(io_error_from_errno(ENOENT));
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int code = errno;
    if (code != EEXIST) return err(io_error_from_errno(code));
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) return err(last_error());
    if (!S_ISDIR(st.st_mode)) return err(io_error_from_errno(ENOTDIR));
  }
  return Unit{};
}

Status<IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Unit{};
  if (errno != EINVAL && errno != ENOSYS) return err(last_error());
  if (::link(from.c_str(), to.c_str()) != 0) return err(last_error());
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    (void)::unlink(to.c_str());
    return err(io_error_from_errno(code));
  }
  return Unit{};
}

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string text_naming_file(const std::filesystem::path& path, std::string_view text) {
  if (text.starts_with(path.string()) || text.starts_with("cannot read " + path.string() + ": ")) {
    return std::string(text);
  }
  return path.filename().string() + ": " + std::string(text);
}

bool is_absent(const std::filesystem::path& path) {
  auto metadata = file_metadata(path);
  return !metadata && is_not_found(metadata.error());
}

Status<IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return err(last_error());
  return Unit{};
}

Status<IoError> remove_file_and_sync(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return err(last_error());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (!sync_directory(dir)) return err(last_error());
  return Unit{};
}

Result<FileMetadata, IoError> file_metadata(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT && is_link_to_nothing(path)) return err(link_target_missing_error(path));
    return err(io_error_from_errno(code));
  }
  return metadata_of(st);
}

Result<FileMetadata, IoError> replace_file_tail(const std::filesystem::path& path, const FileMetadata& expected,
                                                std::string_view old_tail, std::string_view new_tail) {
  const IoError stale = io_error_from_errno(ESTALE);
  if (old_tail.size() > expected.len) return err(stale);
  struct stat st{};
  auto opened = open_regular(path, O_RDWR | O_NOFOLLOW, 0, st);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;
  Fd guard(fd);
  const FileMetadata found = metadata_of(st);
  if (found.device != expected.device || found.inode != expected.inode ||
      found.len != expected.len || !(found.modified == expected.modified) || !(found.changed == expected.changed)) {
    return err(stale);
  }
  const off_t offset = static_cast<off_t>(expected.len - old_tail.size());
  std::string on_disk(old_tail.size(), '\0');
  if (!read_all_at(fd, on_disk.data(), on_disk.size(), offset) || on_disk != old_tail) return err(stale);

  // Puts the old end back (best effort): a reader then finds the file as it was.
  auto fail = [&](int code) -> Result<FileMetadata, IoError> {
    if (::ftruncate(fd, static_cast<off_t>(expected.len)) == 0 && write_all_at(fd, old_tail, offset)) {
      (void)::fdatasync(fd);
    }
    return err(io_error_from_errno(code));
  };
  if (!write_all_at(fd, new_tail, offset)) return fail(errno);
  // What a crashed whole-file write of the target left goes now, as the
  // next whole-file write would remove it.
  (void)::unlink(temporary_sibling(path).c_str());
  if (new_tail.size() < old_tail.size() &&
      ::ftruncate(fd, offset + static_cast<off_t>(new_tail.size())) != 0) {
    return fail(errno);
  }
  if (::fdatasync(fd) != 0) return fail(errno);
  if (::fstat(fd, &st) != 0) return err(last_error());
  const FileMetadata written = metadata_of(st);
  if (guard.close() != 0) return err(last_error());
  return written;
}


u128 unix_ns_or_zero(FileTime time) {
  if (time.sec < 0 || time.nsec < 0) return 0;
  return static_cast<u128>(time.sec) * 1000000000u + static_cast<u128>(time.nsec);
}

u128 unix_ns_clamped(FileTime time) {
  const u128 sec = time.sec < 0 ? 0 : static_cast<u128>(time.sec);
  const u128 nsec = time.nsec < 0 ? 0 : static_cast<u128>(time.nsec);
  return sec * 1000000000u + nsec;
}

}  // namespace qv
