#include "mesh/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "base/files.h"

namespace qv::mesh {

namespace {

// A key kept elsewhere (another volume) through a link stays there: a write
// goes to the file the link names, and the link itself is never replaced.
Status<std::string> write_text(const std::filesystem::path& named, const std::string& text) {
  std::filesystem::path path = named;
  if (is_symbolic_link(named)) {
    std::error_code ec;
    path = std::filesystem::canonical(named, ec);
    if (ec) return err("cannot write " + named.string() + ": " + os_error_text(ec.value()));
  }
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = create_private_directories(dir); !made) return err(made.error().text);
  }
  if (auto written = write_file_atomic(path, text); !written) return err(written.error().text);
  return Unit{};
}

// Owner read and write only, whatever the umask left.
void narrow_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
}

// Owner read and write only on a moved regular file (a symbolic link is left
// as it is; a failure does not undo the move).
void narrow_moved_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return;
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

Status<std::string> write_private_json_file(const std::filesystem::path& path,
                                            const json::Value& value) {
  std::string text = json::to_pretty(value);
  auto written = write_text(path, text);
  // The text may hold a seed.
  crypto::cleanse(text.data(), text.size());
  return written;
}

Status<std::string> write_private_json_file_if_changed(const std::filesystem::path& path,
                                                       const json::Value& value) {
  std::string text = json::to_pretty(value);
  std::optional<std::string> current = read_private_file(path);
  const bool same = current && *current == text;
  if (current) crypto::cleanse(current->data(), current->size());
  if (same) {
    crypto::cleanse(text.data(), text.size());
    return Unit{};
  }
  auto written = write_text(path, text);
  crypto::cleanse(text.data(), text.size());
  return written;
}

std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  auto read = read_private_file_if_present(path);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<std::optional<std::string>, std::string> read_private_file_if_present(
    const std::filesystem::path& path) {
  const auto cannot_read = [&path](const std::string& why) -> Result<std::optional<std::string>, std::string> {
    return err("cannot read " + path.string() + ": " + why);
  };
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) {
    const int code = opened.error().code;
    // Only a file that is not there counts as absent; any other failure
    // leaves a file whose content is unknown, which no caller may replace.
    // A link whose target is missing (a volume that is not mounted) is such
    // a file: it names where the content is.
    if ((code == ENOENT || code == ENOTDIR) && !is_symbolic_link(path)) return std::optional<std::string>();
    if (code == ENXIO) return cannot_read("not a regular file");
    return cannot_read(os_error_text(code));
  }
  const int fd = *opened;
  narrow_to_owner(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      crypto::cleanse(out.data(), out.size());
      crypto::cleanse(buf, sizeof buf);
      ::close(fd);
      return cannot_read(os_error_text(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  crypto::cleanse(buf, sizeof buf);
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> undecodable_link_error(const std::filesystem::path& path) {
  if (!is_symbolic_link(path)) return std::nullopt;
  return path.string() + " could not be decoded; it is a symbolic link, which is never moved or replaced";
}

Result<std::filesystem::path, std::string> move_aside_undecodable_file(const std::filesystem::path& path) {
  if (auto link = undecodable_link_error(path)) return err(std::move(*link));
  // Generous: each damaged copy is kept, and a name is never reused.
  constexpr unsigned kMaxCopies = 100000;
  for (unsigned n = 1; n <= kMaxCopies; ++n) {
    std::filesystem::path aside = path;
    aside += ".damaged-" + std::to_string(n);
    if (auto moved = rename_no_replace(path, aside); !moved) {
      if (moved.error().code == EEXIST) continue;
      return err("cannot move " + path.string() + " aside: " + moved.error().text);
    }
    narrow_moved_file(aside);
    const std::string line = "quorvalent-mcp notice: " + path.string() + " could not be decoded; moved it to " +
                             aside.string() + " so that a new one can be written\n";
    // One write, so that the line stays whole beside other writers.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return aside;
  }
  return err("no free name for a damaged copy of " + path.string());
}

json::Value private_json_file_permissions_status(const std::filesystem::path& path) {
  const bool exists = file_metadata(path).ok();
  auto metadata = file_metadata(path);
  if (!metadata) {
    return json::Object{
        // The system's text alone, also for a link whose target is missing.
        {"error", os_error_text(metadata.error().code)},
        {"exists", exists},
        {"is_file", false},
        {"mode_octal", nullptr},
        {"restricted", nullptr},
    };
  }
  const std::uint32_t bits = metadata->mode & 0777;
  const char octal[5] = {'0', static_cast<char>('0' + ((bits >> 6) & 7)), static_cast<char>('0' + ((bits >> 3) & 7)),
                         static_cast<char>('0' + (bits & 7)), '\0'};
  return json::Object{
      {"exists", exists},
      {"is_file", metadata->is_regular},
      {"mode_octal", std::string(octal)},
      {"platform", "unix"},
      {"restricted", (metadata->mode & 077) == 0},
  };
}

}  // namespace qv::mesh
