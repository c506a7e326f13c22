#include "core/store/store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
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

// The suffix of the one temporary sibling of a file written whole
// (write_file_atomic).
constexpr std::string_view kTempSuffix = ".tmp";

// Directories this process has already swept of leftover temporary files.
std::set<std::string> g_swept;

// One spelling per directory: two spellings would mean two descriptors, and
// a thread would wait for itself.
std::filesystem::path canonical_dir(const std::filesystem::path& store_dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(store_dir, ec);
  return ec ? store_dir.lexically_normal() : canonical;
}

std::string key_of(const std::filesystem::path& store_dir) { return store_dir.string(); }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `<name>.tmp`, or `.<name>.tmp-<pid>-<n>` as writes named them before
// temporaries had one fixed name per target.
bool is_leftover_temporary(std::string_view name) {
  if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix)) return true;
  if (!name.starts_with('.')) return false;
  const std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view numbers = name.substr(mark + 5);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) &&
         all_digits(numbers.substr(dash + 1));
}

// Every writer holds the lock while its temporary exists, so under the lock
// any temporary file in the store is the remains of a crashed write: a full
// copy of some file, possibly of drawers purged since.
void remove_leftover_temporaries(const std::filesystem::path& store_dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      store_dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (!is_leftover_temporary(it->path().filename().string())) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

// One blocking flock, waited for at most until the deadline. A blocking
// flock cannot be given a deadline and polling lets a busy writer take the
// lock again and again before the poller looks, so a helper thread blocks in
// the kernel (woken the moment the lock is free) on a duplicate of the
// descriptor, which shares its open file description and so its lock. If the
// wait is given up, the helper lets go of whatever it gets later.
struct FlockAttempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  int code = 0;
};

int wait_for_flock(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) break;
  }
  if (errno != EWOULDBLOCK) return errno;
  // A caller that does not wait (a reader's optional write) needs no helper.
  if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
  const int helper_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (helper_fd < 0) return errno;
  auto attempt = std::make_shared<FlockAttempt>();
  try {
    std::thread([attempt, helper_fd] {
      int rc;
      do {
        rc = ::flock(helper_fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      const int code = rc == 0 ? 0 : errno;
      std::lock_guard lock(attempt->mutex);
      if (attempt->abandoned && code == 0) ::flock(helper_fd, LOCK_UN);
      ::close(helper_fd);
      attempt->done = true;
      attempt->code = code;
      attempt->finished.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    ::close(helper_fd);
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  }
  std::unique_lock lock(attempt->mutex);
  if (!attempt->finished.wait_until(lock, deadline, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return EWOULDBLOCK;
  }
  return attempt->code;
}

IoError busy_error(const std::filesystem::path& store_dir, std::chrono::milliseconds wait) {
  return IoError{EWOULDBLOCK, "store is busy: " + store_dir.string() + " stayed locked by another process for " +
                                  std::to_string(wait.count()) + " ms"};
}

}  // namespace

Result<StoreLock, IoError> lock_store(const std::filesystem::path& store_dir, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  if (auto made = create_private_directories(store_dir); !made) return err(std::move(made).error());
  const std::filesystem::path dir = canonical_dir(store_dir);
  const std::string key = key_of(dir);
  const auto self = std::this_thread::get_id();

  std::unique_lock guard(g_mutex);
  for (;;) {
    auto it = g_held.find(key);
    if (it == g_held.end()) break;
    if (it->second.owner == self) {
      ++it->second.depth;
      StoreLock lock(dir);
      lock.held_ = true;
      return lock;
    }
    if (g_released.wait_until(guard, deadline) == std::cv_status::timeout && g_held.count(key) != 0) {
      return err(busy_error(dir, wait));
    }
  }

  const std::filesystem::path path = dir / kStoreLockFileName;
  auto opened = open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened) return err(std::move(opened).error());
  const int fd = *opened;

  guard.unlock();
  const int code = wait_for_flock(fd, deadline);
  guard.lock();
  if (code != 0) {
    ::close(fd);
    return err(code == EWOULDBLOCK ? busy_error(dir, wait) : io_error_from_errno(code));
  }

  g_held[key] = Held{fd, self, 1};
  if (g_swept.insert(key).second) remove_leftover_temporaries(dir);
  StoreLock lock(dir);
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
