#pragma once
// Files that hold key material or private peer state: written whole through
// the house write (a 0600 temporary sibling, flushed, renamed over the
// target; missing directories created 0700), read with their permissions
// narrowed to the owner.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv::mesh {

// Writes `value` as pretty JSON (two-space indent, keys in byte order, no
// final line feed) to `path`, creating missing parent directories. When
// `path` is a symbolic link, the file it names is written (beside it, in the
// same way) and the link stays ("cannot write <path>: <system text>" when
// what it names cannot be found). On failure `path` keeps its old content;
// the error is the system's text.
Status<std::string> write_private_json_file(const std::filesystem::path& path,
                                            const json::Value& value);

// The same, but leaves a file that already holds exactly these bytes in
// place (only narrowing its mode to 0600 when it is wider), so an unchanged
// document keeps its modification time.
Status<std::string> write_private_json_file_if_changed(const std::filesystem::path& path,
                                                       const json::Value& value);

// The whole content of `path`, or nothing when it cannot be opened or read.
// A file readable or writable by group or others is narrowed to 0600 on the
// way (a failure to narrow does not stop the read).
std::optional<std::string> read_private_file(const std::filesystem::path& path);

// The same, telling a missing file from one that cannot be read: nothing when
// no file is there (the path or a directory on it does not exist); the
// error "cannot read <path>: <system text>" when it exists but cannot be
// opened or read, which includes a symbolic link whose target is missing
// ("No such file or directory (os error 2)") and anything but a regular file
// ("not a regular file"; a directory keeps the system's "Is a directory"),
// which is refused without waiting on it.
Result<std::optional<std::string>, std::string> read_private_file_if_present(
    const std::filesystem::path& path);

// The error of a file at `path` that reads but does not decode when it is a
// symbolic link: "<path> could not be decoded; it is a symbolic link, which
// is never moved or replaced". None when `path` is not a link.
std::optional<std::string> undecodable_link_error(const std::filesystem::path& path);

// Keeps a file that reads but does not decode out of the way of a fresh one:
// renames `path` to the first free "<name>.damaged-<n>" beside it (n = 1, 2,
// ...; an existing file is never replaced), narrows it to 0600 and writes one
// line on standard error naming both files. Returns the new path, or the
// error "cannot move <path> aside: <system text>" with `path` left where it
// was. A symbolic link is never moved: undecodable_link_error.
// REQUIRES: the caller holds the store lock of the directory.
Result<std::filesystem::path, std::string> move_aside_undecodable_file(const std::filesystem::path& path);

// The file mode report of `path` (symbolic links followed): when its status
// can be read, `exists`, `is_file`, `mode_octal` (the permission bits as four
// octal digits, "0600"), `platform` "unix" and `restricted` (no bit for group
// or others); otherwise `error` (the system's text), `exists`, `is_file`
// false and null `mode_octal` and `restricted`. Never fails.
json::Value private_json_file_permissions_status(const std::filesystem::path& path);

}  // namespace qv::mesh
