#include "mcp/server/stdio_loop.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/store/config.h"
#include "mcp/server/messages.h"
#include "mcp/server/profile.h"

namespace qv {

namespace {

// One buffered reader over a file descriptor, kept for the whole run.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads the next line into `line`, without its line feed and, only when a
  // line feed was removed, one carriage return before it. Returns false when
  // no byte at all was left.
  Result<bool, std::string> next(std::string& line) {
    line.clear();
    for (;;) {
      std::string_view available(buffer_.data() + start_, buffer_.size() - start_);
      size_t newline = available.find('\n');
      if (newline != std::string_view::npos) {
        line.append(available.substr(0, newline));
        start_ += newline + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(available);
      buffer_.clear();
      start_ = 0;
      auto filled = fill();
      if (!filled.ok()) return err(std::move(filled.error()));
      if (!*filled) return !line.empty();
    }
  }

 private:
  // Reads more input; false at end of input.
  Result<bool, std::string> fill() {
    buffer_.resize(kChunk);
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        buffer_.clear();
        return err(os_error_text(code));
      }
      buffer_.resize(static_cast<size_t>(n));
      return n > 0;
    }
  }

  static constexpr size_t kChunk = 64 * 1024;
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
};

Status<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) return err(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

}  // namespace

Status<std::string> run_stdio() {
  auto config = QuorvalentConfig::from_env();
  if (!config.ok()) return err(config_error_debug(config.error()));
  auto profile = McpToolProfile::from_env();
  if (!profile.ok()) return err(std::move(profile.error()));

  LineReader input(STDIN_FILENO);
  std::string line;
  for (;;) {
    auto more = input.next(line);
    if (!more.ok()) return err(std::move(more.error()));
    if (!*more) return Unit{};
    // The line is checked with its removed line feed, which changes nothing
    // about its validity.
    if (!is_valid_utf8(line)) return err(std::string("stream did not contain valid UTF-8"));
    if (is_blank(line)) continue;
    std::filesystem::path store_dir = config->store_dir();
    // The line is handed over whole: it is released once parsed.
    std::optional<std::string> text =
        handle_json_message_with_profile_and_scope(std::move(line), store_dir, *profile);
    if (!text) continue;
    text->push_back('\n');
    // One write per answer: nothing is held in a user-space buffer, so the
    // answer is flushed when the write returns.
    auto written = write_all(STDOUT_FILENO, *text);
    if (!written.ok()) return written;
  }
}

}  // namespace qv
