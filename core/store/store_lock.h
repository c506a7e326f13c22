#pragma once
// The one exclusive lock of a store directory. Several server processes may
// share one home: every call that rewrites or appends to a file of the store
// (records, write-ahead log, telemetry, learning policy, side documents, mesh
// files) holds this lock from its read of the state it changes to its last
// write. Reads that change nothing take no lock.
//
// The lock is an advisory flock on `<store_dir>/store.lock`, a file that is
// never renamed or removed. Within one process the lock is re-entrant for the
// thread that holds it, so a locked call may call another locked call. Two
// spellings of one directory (links, "." and "..") are one lock.
//
// Whoever writes a file of the store holds the lock while its temporary
// sibling exists, so a temporary found under the lock is the remains of a
// crashed write. The first hold of a process on a store therefore removes
// every `<name>.tmp`, and every `.<name>.tmp-<pid>-<n>` of the per-process
// naming earlier versions used, in the store directory and below it.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace qv {

inline constexpr const char* kStoreLockFileName = "store.lock";

// How long a call waits for another process to release the lock.
inline constexpr std::chrono::milliseconds kStoreLockWait{5000};

// Held while alive; releasing the last hold of a thread unlocks the store.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  const std::filesystem::path& store_dir() const { return store_dir_; }

 private:
  friend Result<StoreLock, IoError> lock_store(const std::filesystem::path&, std::chrono::milliseconds);
  explicit StoreLock(std::filesystem::path store_dir) : store_dir_(std::move(store_dir)) {}
  void release();

  std::filesystem::path store_dir_;
  bool held_ = false;
};

// Takes the exclusive lock of `store_dir`, creating the directory (0700) and
// the lock file (0600) when absent. `store_dir()` of the result is the
// canonical path. Waits at most `wait` for another process
// (or another thread of this one) to release it; then fails with an error
// whose text names the store: "store is busy: <store_dir> stayed locked by
// another process for 5000 ms". A lock file that is not a regular file
// fails as open_regular_file says. Never returns without the lock on success.
Result<StoreLock, IoError> lock_store(const std::filesystem::path& store_dir,
                                      std::chrono::milliseconds wait = kStoreLockWait);

}  // namespace qv
