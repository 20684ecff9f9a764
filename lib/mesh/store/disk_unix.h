#pragma once

// The file operations the node's durable state rests on, behind a small interface so that tests
// can make any one of them fail (FaultDisk), and the crash-safe replacement of a state file built
// on them.
//
// Every call that can fail returns the failure as a value whose message names the operation and
// the path ("open /x/y: No such file or directory") and keeps errno. Descriptors are plain ints;
// whoever opens one closes it through the same Disk on every path.
//
// Thread safety: a Disk may be used from any number of threads at once.
// Blocking: every call blocks on the file system; never call from an I/O thread.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace qtb::store {

// A temporary file just created: its open descriptor and its full path.
struct TempFile {
  int fd = -1;
  std::string path;
};

class Disk {
 public:
  Disk() = default;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  virtual ~Disk() = default;

  // Creates path and every missing parent with mode (before the umask); existing directories are
  // left as they are. A non-directory in the way fails.
  virtual Result<> MakeDirs(const std::string& path, mode_t mode) = 0;
  // open(2) with flags (O_CLOEXEC is added) and the creation mode.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // Creates a new file exclusively in dir, named prefix followed by a random suffix.
  virtual Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) = 0;
  virtual Result<> Chmod(int fd, mode_t mode) = 0;
  // Writes all of data at the current position.
  virtual Result<> Write(int fd, ByteView data) = 0;
  // Writes all of data at offset.
  virtual Result<> WriteAt(int fd, ByteView data, std::int64_t offset) = 0;
  // Reads up to out.size() bytes at offset; fewer only at the end of the file.
  virtual Result<std::size_t> ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) = 0;
  // Seeks to the end and returns the position: the file's length.
  virtual Result<std::int64_t> SeekEnd(int fd) = 0;
  // Flushes data and metadata to stable storage (F_FULLFSYNC where the platform has it).
  virtual Result<> Sync(int fd) = 0;
  // Flushes data and the metadata needed to read it back (fdatasync; F_FULLFSYNC on macOS).
  virtual Result<> DataSync(int fd) = 0;
  virtual Result<> Truncate(int fd, std::int64_t length) = 0;
  // Truncates by path, retrying while a signal interrupts it.
  virtual Result<> TruncatePath(const std::string& path, std::int64_t length) = 0;
  // Closes fd; the descriptor is released even when this reports a failure.
  virtual Result<> Close(int fd) = 0;
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<> Remove(const std::string& path) = 0;
  // The whole content of a file; a missing file fails with IsNotExist() true.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
};

// The real file system of this machine (POSIX). One instance for the process; never deleted.
Disk* DefaultDisk();

// The directory part of a path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string DirName(std::string_view path);

// The prefix of the temporary files of atomicFile.
inline constexpr std::string_view kPendingPrefix = ".pending-";

// Crash-safe replacement of a state file: after a crash the file holds its old or its new
// content, never a mixture. Creates the directory and missing parents (mode 0700), writes a
// ".pending-" temporary file beside the path with mode 0600, flushes it, renames it onto the path
// and flushes the directory. Returns the first failure; then the path keeps its previous content
// (or stays absent) and no temporary file is left. A failure of the final directory flush is
// returned although the new content is already in place.
Result<> atomicFile(Disk& disk, const std::string& path, ByteView content);
// atomicFile without the directory flush, for callers that replace many files of one directory
// and call syncDirectory once, or whose files need no flush of the directory (the node's private
// files, under their own temporary prefix).
Result<> atomicFileData(Disk& disk, const std::string& path, ByteView content,
                        std::string_view temp_prefix = kPendingPrefix);
// Opens the directory, flushes it to stable storage and closes it.
Result<> syncDirectory(Disk& disk, const std::string& path);

inline Result<> atomicFile(Disk& disk, const std::string& path, std::string_view content) {
  return atomicFile(disk, path, AsBytes(content));
}
inline Result<> atomicFileData(Disk& disk, const std::string& path, std::string_view content) {
  return atomicFileData(disk, path, AsBytes(content));
}

}  // namespace qtb::store
