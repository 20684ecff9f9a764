/*
 * Implements the store's disk interface with POSIX calls and builds whole-file replacement on top
 * of it. PosixDisk turns each failed call into an error naming the operation and its path or
 * descriptor, and its read and write loops hide short transfers and interrupts. The functions
 * after the class reach the system only through the Disk they are given, so another implementation
 * can stand in for it. Replacement runs in a fixed order: write a temporary file, sync it, close
 * it, rename it over the target and, in atomicFile, sync the directory.
 */
#include "mesh/store/disk_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qtb::store {
namespace {

// The error number is passed in rather than read here, because building the text may allocate and
// change errno.
Error OsError(std::string_view op, std::string_view path, int err) {
  std::string what(op);
  what += ' ';
  what += path;
  return Error::Os(what, err);
}

Error FdError(std::string_view op, int fd, int err) {
  return OsError(op, "fd " + std::to_string(fd), err);
}

class PosixDisk final : public Disk {
 public:
  // Works upward until a level exists, then creates on the way back. For a/b/c with only a
  // present, the calls reach a, then make a/b and a/b/c. An existing symlink to a directory is
  // accepted, since stat follows it.
  Result<> MakeDirs(const std::string& path, mode_t mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Fail(OsError("mkdir", path, ENOTDIR));
    }
    // Create the parent first, then this level; a concurrent creator is not an error.
    std::string parent = DirName(path);
    // These tests end the recursion: DirName yields "." or "/" at the top.
    if (parent != path && parent != "." && parent != "/") {
      if (auto r = MakeDirs(parent, mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) == 0) return {};
    // Saved before lstat, which may overwrite errno.
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, err));
  }

  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    for (;;) {
      // Close-on-exec is added whatever the caller asked for, so that programs started by this
      // process do not inherit the descriptor.
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
      if (errno != EINTR) return Fail(OsError("open", path, errno));
    }
  }

  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    std::string name = dir;
    if (name.empty()) name = ".";
    if (name.back() != '/') name += '/';
    name.append(prefix);
    name += "XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    // The real name is therefore read from the buffer afterwards, while name still holds the
    // template. The caller owns both the descriptor and the file.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open", name, errno));
    return TempFile{fd, std::string(buffer.data())};
  }

  Result<> Chmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return Fail(FdError("chmod", fd, errno));
    return {};
  }

  Result<> Write(int fd, ByteView data) override {
    // A write may take only part of the data, so the view shrinks until it is empty. After an
    // error, the part already written stays in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FdError("write", fd, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<> WriteAt(int fd, ByteView data, std::int64_t offset) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FdError("write", fd, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
      // Keeps the offset in step with the shrinking view: if 4 of 10 bytes at offset 100 are
      // written, the remaining 6 go to 104.
      offset += n;
    }
    return {};
  }

  // Returns fewer bytes than asked for only when the file ends first, and 0 at or past the end.
  // Callers needing a full read must compare the count.
  Result<std::size_t> ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FdError("read", fd, errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Besides returning the size, this moves the descriptor's position, so a following Write starts
  // at the end.
  Result<std::int64_t> SeekEnd(int fd) override {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return Fail(FdError("seek", fd, errno));
    return static_cast<std::int64_t>(end);
  }

  Result<> Sync(int fd) override {
#ifdef __APPLE__
    // fsync on macOS leaves the data in the drive's cache; only F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
    if (::fsync(fd) != 0) return Fail(FdError("sync", fd, errno));
    return {};
  }

  Result<> DataSync(int fd) override {
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (::fsync(fd) != 0) return Fail(FdError("sync", fd, errno));
#else
    // May skip metadata such as timestamps but still flushes a changed file size, so appended data
    // can be read back.
    if (::fdatasync(fd) != 0) return Fail(FdError("sync", fd, errno));
#endif
    return {};
  }

  Result<> Truncate(int fd, std::int64_t length) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
      if (errno != EINTR) return Fail(FdError("truncate", fd, errno));
    }
  }

  Result<> TruncatePath(const std::string& path, std::int64_t length) override {
    for (;;) {
      if (::truncate(path.c_str(), static_cast<off_t>(length)) == 0) return {};
      if (errno != EINTR) return Fail(OsError("truncate", path, errno));
    }
  }

  Result<> Close(int fd) override {
    // Linux and macOS release the descriptor even when close reports EINTR; never retry.
    if (::close(fd) != 0) return Fail(FdError("close", fd, errno));
    return {};
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(OsError("rename", from + " " + to, errno));
    }
    return {};
  }

  Result<> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(OsError("remove", path, errno));
    return {};
  }

  Result<std::string> ReadFile(const std::string& path) override {
    auto fd = Open(path, O_RDONLY, 0);
    if (!fd) return Fail(std::move(fd.error()));
    std::string content;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved because the close below may overwrite errno.
        int err = errno;
        ::close(*fd);
        return Fail(OsError("read", path, err));
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return content;
  }
};

}  // namespace

Disk* DefaultDisk() {
  // Never deleted, so it stays usable while other static objects are being destroyed. Callers must
  // not delete it either.
  static PosixDisk* disk = new PosixDisk();
  return disk;
}

// Trailing and doubled slashes are dropped: "a//b/" gives "a", "/a" gives "/", and both "a" and
// the empty path give ".".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

Result<> atomicFileData(Disk& disk, const std::string& path, ByteView content,
                        std::string_view temp_prefix) {
  const std::string dir = DirName(path);
  if (auto r = disk.MakeDirs(dir, 0700); !r) return r;
  // Created in the target's own directory, because rename cannot move a file across file systems.
  auto temp = disk.CreateTemp(dir, temp_prefix);
  if (!temp) return Fail(std::move(temp.error()));

  // The first failure is kept; the descriptor is closed whatever happened before.
  Result<> status = disk.Chmod(temp->fd, 0600);
  if (status) status = disk.Write(temp->fd, content);
  // Synced before the rename; otherwise a power loss could leave the final name pointing at
  // incomplete data.
  if (status) status = disk.Sync(temp->fd);
  auto closed = disk.Close(temp->fd);
  if (status && !closed) status = std::move(closed);
  if (status) status = disk.Rename(temp->path, path);
  // After a successful rename the temporary name is gone; otherwise remove it so that a failed
  // call leaves nothing behind. The removal's own failure cannot improve on the first error.
  if (!status) (void)disk.Remove(temp->path);
  return status;
}

// Adds the directory sync that makes the rename itself durable. If only that step fails, an error
// is returned although the new content is already in place.
Result<> atomicFile(Disk& disk, const std::string& path, ByteView content) {
  if (auto r = atomicFileData(disk, path, content); !r) return r;
  return syncDirectory(disk, DirName(path));
}

Result<> syncDirectory(Disk& disk, const std::string& path) {
  auto fd = disk.Open(path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return Fail(std::move(fd.error()));
  Result<> status = disk.Sync(*fd);
  (void)disk.Close(*fd);  // A directory opened read-only has nothing left to lose at close.
  return status;
}

}  // namespace qtb::store
