#pragma once
// A write lease that a test holds on a file, as a file server or a sync
// agent holds one: an open of the file by anyone else is held back until the
// holder lets it go. The holder learns that an open wants the file from the
// lease-break signal (SIGIO), which stays blocked on the thread that took
// the lease and on threads started after it, and is taken with sigtimedwait,
// never by a handler.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace qv::testing {

class WriteLease {
 public:
  // Takes the lease on the regular file `path`, of which no descriptor may
  // be open anywhere else. `refused()` tells a file system that takes no
  // leases (EINVAL) from a failure of the test itself (`error()`).
  explicit WriteLease(const std::filesystem::path& path) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGIO);
    ::pthread_sigmask(SIG_BLOCK, &signals_, &saved_mask_);
    drain();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return;
    code_ = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~WriteLease() {
    release();
    // A signal still pending would end the process once unblocked.
    drain();
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;

  bool held() const { return fd_ >= 0; }
  bool refused() const { return code_ == EINVAL; }
  std::string error() const { return std::strerror(code_); }

  // Waits at most `timeout` for the notice that an open wants the file.
  bool break_noticed(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    for (;;) {
      const int got = ::sigtimedwait(&signals_, nullptr, &wait);
      if (got == SIGIO) return true;
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Lets the file go: the open held back goes on.
  void release() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void drain() {
    const timespec none{0, 0};
    while (::sigtimedwait(&signals_, nullptr, &none) == SIGIO) {
    }
  }

  sigset_t signals_{};
  sigset_t saved_mask_{};
  int fd_ = -1;
  int code_ = 0;
};

}  // namespace qv::testing
