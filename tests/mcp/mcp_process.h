#pragma once
// Runs the real quorvalent-mcp binary as a child process for end-to-end tests
// and benchmarks: start it with an exact environment, write lines to its
// standard input, read its answers line by line, then close its input and
// collect the rest of its output and its exit status.
//
// Header-only and free of any test framework so that benchmarks can use it.
// Failures of the harness itself (pipes, spawn) throw std::runtime_error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef QV_MCP_BINARY
#error "QV_MCP_BINARY must name the quorvalent-mcp program"
#endif

namespace qv::testing {

// The environment of a child: exactly these variables, nothing inherited,
// except the sanitizer settings of the running test so that its reports keep
// their form.
using Environment = std::map<std::string, std::string>;

// What a finished child left behind.
struct McpExit {
  std::string stdout_text;  // everything not yet read as an answer line
  std::string stderr_text;
  int exit_code = -1;       // -1 when the child was ended by a signal
};

namespace detail {

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write to quorvalent-mcp");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads once; returns false at end of file.
inline bool read_some(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read from quorvalent-mcp");
    }
    into.append(buffer, static_cast<size_t>(n));
    return n > 0;
  }
}

}  // namespace detail

// One running quorvalent-mcp. Keep one session for many requests; destroying
// a session that was not finished closes its input and waits for it. The child
// starts in `working_dir` when one is given, else in ours.
class McpSession {
 public:
  explicit McpSession(const Environment& environment, const std::vector<std::string>& arguments = {},
                      const std::filesystem::path& working_dir = {}) {
    // A child that exits early must show up as a failed write, not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) detail::fail("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) detail::fail("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) detail::fail("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    std::vector<std::string> env_strings;
    for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (environment.count(inherited) != 0) continue;
      if (const char* value = std::getenv(inherited)) env_strings.push_back(std::string(inherited) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = QV_MCP_BINARY;
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) {
      errno = rc;
      pid_ = -1;
      detail::fail("spawn " + program);
    }
  }

  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  ~McpSession() {
    if (pid_ > 0) {
      try {
        finish();
      } catch (...) {
      }
    }
    detail::close_fd(stdin_);
    detail::close_fd(stdout_);
    detail::close_fd(stderr_);
  }

  // Writes raw bytes to the child's standard input, as they are.
  void write_raw(std::string_view bytes) { detail::write_all(stdin_, bytes); }

  // Writes one line (a line feed is added).
  void send(std::string_view line) {
    std::string with_newline(line);
    with_newline.push_back('\n');
    write_raw(with_newline);
  }

  // Reads the next answer line without its line feed; nothing when the child
  // closed its output first (then `pending()` holds any partial line).
  std::optional<std::string> read_line() {
    // Only bytes read since the last look are searched, so a long answer
    // arriving in many reads costs one pass.
    size_t searched = 0;
    for (;;) {
      size_t newline = buffered_.find('\n', searched);
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      searched = buffered_.size();
      if (stdout_ < 0 || !detail::read_some(stdout_, buffered_)) {
        detail::close_fd(stdout_);
        return std::nullopt;
      }
    }
  }

  // True when an answer line can be read without waiting longer than
  // `timeout_ms` (or the child closed its output): bounds a wait that a
  // hanging child would otherwise make endless.
  bool output_ready(int timeout_ms) {
    if (buffered_.find('\n') != std::string::npos || stdout_ < 0) return true;
    pollfd p{stdout_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n != 0;
  }

  // Sends one line and reads one answer line; "" when none came.
  std::string request(std::string_view line) {
    send(line);
    return read_line().value_or("");
  }

  // Writes `input` (as it is), closes the child's input, reads the rest of
  // both outputs and waits for the child. Input is written while output is
  // read, so a large exchange cannot jam on full pipes.
  McpExit finish(std::string_view input = {}) {
    McpExit result;
    result.stdout_text = std::move(buffered_);
    buffered_.clear();
    if (input.empty()) detail::close_fd(stdin_);
    while (stdin_ >= 0 || stdout_ >= 0 || stderr_ >= 0) {
      pollfd fds[3];
      int count = 0;
      if (stdin_ >= 0) fds[count++] = {stdin_, POLLOUT, 0};
      if (stdout_ >= 0) fds[count++] = {stdout_, POLLIN, 0};
      if (stderr_ >= 0) fds[count++] = {stderr_, POLLIN, 0};
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        detail::fail("poll");
      }
      for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == stdin_) {
          // Room for PIPE_BUF bytes is what POLLOUT promises; never block.
          ssize_t n = ::write(stdin_, input.data(), std::min<size_t>(input.size(), PIPE_BUF));
          if (n < 0 && errno != EINTR && errno != EAGAIN) {
            detail::close_fd(stdin_);  // the child stopped reading
            continue;
          }
          if (n > 0) input.remove_prefix(static_cast<size_t>(n));
          if (input.empty()) detail::close_fd(stdin_);
          continue;
        }
        bool is_out = fds[i].fd == stdout_;
        std::string& into = is_out ? result.stdout_text : result.stderr_text;
        if (!detail::read_some(fds[i].fd, into)) detail::close_fd(is_out ? stdout_ : stderr_);
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) detail::fail("waitpid");
    }
    pid_ = -1;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Ends the child at once with SIGKILL, as a crash would, and waits for it.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    detail::close_fd(stdin_);
    detail::close_fd(stdout_);
    detail::close_fd(stderr_);
  }

  // Closes our end of the child's standard output, so that its next write
  // fails.
  void close_output() { detail::close_fd(stdout_); }

  // Bytes read from the child's output but not yet returned as a line.
  const std::string& pending() const { return buffered_; }

  // The child's process id while it runs; -1 once finished.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buffered_;
};

// Runs one child over the whole `input` (written as it is) and returns what it
// left.
inline McpExit run_mcp(const Environment& environment, std::string_view input) {
  McpSession session(environment);
  return session.finish(input);
}

// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-mcp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) detail::fail("mkdtemp");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::testing
