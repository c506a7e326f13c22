#pragma once
// A one-connection-at-a-time HTTP server on 127.0.0.1 for handoff tests: it
// records the bytes of every request (headers and the body its
// content-length announces) and answers as told: given bytes then close,
// never (holding the connection open until it is stopped), or given bytes
// once the test lets replies go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class LoopbackHttpFixture {
 public:
  enum class Mode { Reply, Silent, Held };

  explicit LoopbackHttpFixture(std::string reply = "HTTP/1.1 200 OK\r\n\r\n{}", Mode mode = Mode::Reply)
      : reply_(std::move(reply)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackHttpFixture(const LoopbackHttpFixture&) = delete;
  LoopbackHttpFixture& operator=(const LoopbackHttpFixture&) = delete;
  ~LoopbackHttpFixture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // In Held mode: the reply to every request received, now or later, goes out.
  void release_replies() { released_ = true; }

 private:
  // Waits for input while not stopped; false when stopped.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(fd_)) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      std::size_t wanted = std::string::npos;
      char buffer[65536];
      while (request.size() != wanted && wait_readable(conn)) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          const std::size_t at = request.find("content-length: ");
          const std::size_t length = at < end ? std::strtoull(request.c_str() + at + 16, nullptr, 10) : 0;
          wanted = end + 4 + length;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::Held) {
        while (!stop_ && !released_) ::usleep(5000);
      }
      if (mode_ != Mode::Silent) {
        std::string_view out = reply_;
        while (!out.empty()) {
          const ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          out.remove_prefix(static_cast<std::size_t>(n));
        }
      } else {
        while (!stop_) ::usleep(5000);
      }
      ::close(conn);
    }
  }

  std::string reply_;
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qv::testing
