#pragma once

// The storage lock: the one guard against two processes (the node, qtb-space) on one storage
// directory. An
// exclusive advisory lock (flock) on "daemon.lock" in the directory, taken without waiting. The
// system releases it when the file closes or the process dies; the file is never removed.
//
// Thread safety: a StorageLock is owned by one thread; the functions are safe anywhere.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qtb::node {

inline constexpr std::string_view kLockFile = "daemon.lock";
inline constexpr std::string_view kLockTaken =
    "another native mesh process owns this storage directory";

// Takes the exclusive lock on the open file without waiting; the system's failure otherwise
// (EWOULDBLOCK when another open file holds it).
Result<> lockStorage(int fd);

class StorageLock {
 public:
  // Creates root and its missing parents (mode 0700), opens root/daemon.lock for reading and
  // writing (created with mode 0600, closed on exec) and locks it. A lock held elsewhere fails
  // with kLockTaken; any other failure is the system's.
  static Result<StorageLock> Take(const std::string& root);

  StorageLock(StorageLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StorageLock& operator=(StorageLock&& other) noexcept;
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;
  // Closes the file, which releases the lock.
  ~StorageLock();

 private:
  explicit StorageLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qtb::node
