#pragma once
// File-system helpers. Every file the system writes whole goes through
// write_file_atomic; every log line through append_line. Directories are
// created 0700, files 0600.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/u128.h"

namespace qv {

// A failed system call: its errno value and its text, the system's
// description of the code followed by " (os error N)", as in
// "No such file or directory (os error 2)" (a path that is not a regular
// file has the text of not_regular_file_error, a symbolic link whose target
// is missing that of link_target_missing_error, and a failure met while
// waiting out a lease names the file: "<path>: <system text>").
struct IoError {
  int code = 0;
  std::string text;
  // The path is a symbolic link whose target is missing: something is
  // there, so it is never taken for absent (code ENOENT).
  bool link_target_missing = false;

  bool operator==(const IoError&) const = default;
};

// "<description> (os error <code>)".
std::string os_error_text(int code);
IoError io_error_from_errno(int code);

// True when the error says that the path (or a directory on it) does not
// exist; a symbolic link whose target is missing is there.
bool is_not_found(const IoError& error);

// The error of a symbolic link at `path` whose target is missing (a volume
// that is not mounted): "cannot read <path>: No such file or directory (os
// error 2)", code ENOENT, link_target_missing set. A reader never takes such
// a file for an absent one, so nothing replaces the link or writes beside it.
IoError link_target_missing_error(const std::filesystem::path& path);

// The error of a path that names something other than a regular file (a
// FIFO, a socket, a device, a directory): "<path> is not a regular file",
// with code EISDIR for a directory and ENXIO for the rest.
IoError not_regular_file_error(const std::filesystem::path& path, bool is_directory);

// Opens `path` with `flags` (and `mode` when they create it) without ever
// waiting on anything but a regular file: a FIFO or a device opens without
// blocking, and anything but a regular file (symbolic links followed unless
// `flags` say otherwise) is refused with not_regular_file_error. A regular
// file that another process holds a lease on is waited for, as a plain open
// waits, until the holder lets it go. A symbolic link whose target is
// missing is link_target_missing_error, whether `flags` follow links or not,
// and with O_CREAT nothing is created through it (nor through any link: a
// new file is made at `path` itself). O_CLOEXEC is added. The caller closes
// the descriptor, which may have O_NONBLOCK set (no effect on a regular
// file).
Result<int, IoError> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// The whole content of a regular file (symbolic links followed); anything
// else fails as open_regular_file says, without waiting on it.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Replaces `path` with exactly `bytes`: writes them to the temporary sibling
// `<name>.tmp` (a leftover of that name is removed first; created 0600,
// exclusively, never through a symbolic link), flushes it to
// disk, renames it over `path` and flushes the directory. On failure `path`
// keeps its old content (or stays absent) and the temporary file is removed;
// only when the final directory flush fails is the new content already in
// place while the error is reported.
// REQUIRES: the parent directory exists; no other writer of `path` runs at
// the same time (writers of store files hold the store lock).
Status<IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Makes the regular file `path` hold exactly `bytes`, written over its old
// content in place (no rename), and flushes them with fdatasync: for a small
// record that is rewritten often and must be on disk before the write it
// describes. When nothing is there, or what is there cannot be opened for
// writing as a regular file (a symbolic link to a file, a file without
// write permission, a FIFO), a new file takes the name: created 0600,
// exclusively, never through a link, and its directory flushed, so that the
// name outlasts a machine stop too. A symbolic link whose target is missing
// is link_target_missing_error, and stays. A regular file that another
// process holds a lease on is waited for, as open_regular_file waits. A stop
// before the flush may leave any mix of old and new bytes.
// REQUIRES: the parent directory exists; no other writer of `path` runs at
// the same time.
Status<IoError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` at `offset` of the existing regular file `path` (never
// through a symbolic link) without flushing them, waiting out a lease as
// open_regular_file does. Anything else at `path` fails, with nothing
// written.
Status<IoError> overwrite_file_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                     std::string_view bytes);

// Appends `bytes` exactly as given in a single write to `path`, creating the
// file (mode 0600) when it is absent. With `sync`, the file is flushed to disk
// before returning. append_line is this with one line feed after the line.
// A path that is not a regular file fails as open_regular_file says, with
// nothing written.
Status<IoError> append_bytes(const std::filesystem::path& path, std::string_view bytes,
                             bool sync = false);

// Appends `line` and one line feed in a single write to `path`, creating the
// file (mode 0600) when it is absent. With `sync`, the file is flushed to disk
// before returning.
// REQUIRES: `line` holds no line feed.
Status<IoError> append_line(const std::filesystem::path& path, std::string_view line,
                            bool sync = false);

// Creates `path` and every missing ancestor with mode 0700. Directories that
// already exist are left as they are; an existing non-directory fails.
Status<IoError> create_private_directories(const std::filesystem::path& path);

// Removes one file (not a directory).
Status<IoError> remove_file(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to`: then fails with code
// EEXIST and nothing moves. A file system without a no-replace rename gets a
// hard link and an unlink, which never replace either.
Status<IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True only when the system says there is no such file or directory at
// `path`; any other failure to look at it is not taken for absence.
bool is_absent(const std::filesystem::path& path);

// True when `path` itself is a symbolic link (not followed), whatever its
// target.
bool is_symbolic_link(const std::filesystem::path& path);

// An error text of the file `path` that names it, so that a user can find
// what to mend: "<file name>: <text>", unless `text` names the file by its
// path already ("<path> is not a regular file", "cannot read <path>: ...").
std::string text_naming_file(const std::filesystem::path& path, std::string_view text);

// Removes one file and flushes its directory, so the removal outlasts a
// crash of the machine.
Status<IoError> remove_file_and_sync(const std::filesystem::path& path);

// A time stamp of a file as the system reports it.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;

  bool operator==(const FileTime&) const = default;
};

struct FileMetadata {
  std::uint64_t len = 0;
  FileTime modified;  // last change of the content
  FileTime changed;   // last change of the status
  std::uint32_t mode = 0;  // permission bits and file type, as st_mode
  bool is_regular = false;
  bool is_directory = false;
  std::uint64_t device = 0;  // with `inode`, tells a replaced file from the one before
  std::uint64_t inode = 0;
};

// Metadata of `path`, following symbolic links; a link whose target is
// missing is link_target_missing_error.
Result<FileMetadata, IoError> file_metadata(const std::filesystem::path& path);

// What append_own_line did: the file's metadata just before and just after
// its write, both taken on the open file, and the number of bytes written.
struct OwnLineAppend {
  FileMetadata before;
  FileMetadata after;
  std::uint64_t written = 0;
};

// Appends `line` and one line feed in a single write to `path`, as
// append_line does, but on a line of its own: when the file is not empty and
// its last byte is not a line feed, one line feed is written first (in the
// same write). Creates the file (mode 0600) when it is absent. A path that
// is not a regular file fails as open_regular_file says, with nothing written.
// REQUIRES: `line` holds no line feed; no other appender of `path` runs at
// the same time (the last byte is read before the write).
Result<OwnLineAppend, IoError> append_own_line(const std::filesystem::path& path, std::string_view line,
                                               bool sync = false);

// Replaces the last `old_tail.size()` bytes of an existing file in place by
// `new_tail` and flushes the file to stable storage: an append to a file
// that ends with a fixed closing text, without rewriting what comes before.
// Only for files whose readers can tell a torn write from a whole one. The
// file must still be the one described by `expected` (device, inode, size
// and times) and end with `old_tail`; otherwise nothing is written and the
// error has code ESTALE (a path that is not a regular file fails as
// open_regular_file says). On a failure after writing began, the old end is
// put back as far as the system allows. A leftover temporary sibling of a
// whole-file write (see write_file_atomic) is removed. Returns the file's
// new metadata.
Result<FileMetadata, IoError> replace_file_tail(const std::filesystem::path& path, const FileMetadata& expected,
                                                std::string_view old_tail, std::string_view new_tail);

// Nanoseconds since the Unix epoch: sec * 1e9 + nsec, or 0 for a time
// before the epoch.
u128 unix_ns_or_zero(FileTime time);

// Nanoseconds since the Unix epoch with a negative seconds or nanoseconds
// value each counted as 0.
u128 unix_ns_clamped(FileTime time);

}  // namespace qv
