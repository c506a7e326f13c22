#include "core/store/store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qv {

namespace {

// One open lock file per store directory and process: flock belongs to an
// open file description, so a second descriptor in the same process would
// block on the first. Holders are counted per thread instead.
struct Held {
  int fd = -1;
  std::thread::id owner;
  int depth = 0;
};

std::mutex g_mutex;
std::condition_variable g_released;
std::map<std::string, Held> g_held;

std::string key_of(const std::filesystem::path& store_dir) {
  return store_dir.lexically_normal().string();
}

IoError busy_error(const std::filesystem::path& store_dir, std::chrono::milliseconds wait) {
  return IoError{EWOULDBLOCK, "store is busy: " + store_dir.string() + " stayed locked by another process for " +
                                  std::to_string(wait.count()) + " ms"};
}

}  // namespace

Result<StoreLock, IoError> lock_store(const std::filesystem::path& store_dir, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  const std::string key = key_of(store_dir);
  const auto self = std::this_thread::get_id();

  std::unique_lock guard(g_mutex);
  for (;;) {
    auto it = g_held.find(key);
    if (it == g_held.end()) break;
    if (it->second.owner == self) {
      ++it->second.depth;
      StoreLock lock(store_dir);
      lock.held_ = true;
      return lock;
    }
    if (g_released.wait_until(guard, deadline) == std::cv_status::timeout && g_held.count(key) != 0) {
      return err(busy_error(store_dir, wait));
    }
  }

  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made).error());
  const std::filesystem::path path = store_dir / kStoreLockFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(io_error_from_errno(errno));

  // Poll rather than block: a blocking flock cannot be given a deadline.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      return err(io_error_from_errno(code));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
      return err(busy_error(store_dir, wait));
    }
    guard.unlock();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    guard.lock();
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }

  g_held[key] = Held{fd, self, 1};
  StoreLock lock(store_dir);
  lock.held_ = true;
  return lock;
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : store_dir_(std::move(other.store_dir_)), held_(other.held_) {
  other.held_ = false;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    store_dir_ = std::move(other.store_dir_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard guard(g_mutex);
  auto it = g_held.find(key_of(store_dir_));
  if (it == g_held.end()) return;
  if (--it->second.depth > 0) return;
  // Closing the descriptor drops the flock.
  ::close(it->second.fd);
  g_held.erase(it);
  g_released.notify_all();
}

}  // namespace qv
