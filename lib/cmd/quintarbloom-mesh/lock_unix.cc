/*
 * Takes the storage lock by opening the lock file and handing its descriptor to a StorageLock
 * before lockStorage tries it, so that one owner closes the file on success and failure alike.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/quintarbloom-mesh/lock.h"
#include "mesh/store/disk_unix.h"

namespace qtb::node {

Result<> lockStorage(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::Os("lock storage directory", errno));
  return {};
}

Result<StorageLock> StorageLock::Take(const std::string& root) {
  if (auto made = store::DefaultDisk()->MakeDirs(root, 0700); !made) return Fail(made.error());
  const std::string path = root + "/" + std::string(kLockFile);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Os("open " + path, errno));
  StorageLock lock(fd);  // Closes the file on every way out below.
  if (auto locked = lockStorage(fd); !locked) {
    // Another open file holding the lock gives this errno, even within one process; other failures
    // keep the system's error.
    if (locked.error().os_errno == EWOULDBLOCK) return Fail(std::string(kLockTaken));
    return Fail(locked.error());
  }
  return lock;
}

StorageLock& StorageLock::operator=(StorageLock&& other) noexcept {
  if (this != &other) {
    // Closing first gives up the lock held until now; -1 marks an object that owns no file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StorageLock::~StorageLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qtb::node
