#pragma once

// Directory listings and file status for the store, which the Disk layer does not cover: they
// only read, so recovery tests need no faults in them.
//
// Thread safety: pure functions over the file system.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qtb::store {

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of a directory without "." and "..", in ascending name order (byte order).
Result<std::vector<DirEntry>> ListDir(const std::string& path);

struct FileStatus {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // Modification time in nanoseconds since the Unix epoch.
  bool dir = false;
};

// stat(2) of a path, following symbolic links.
Result<FileStatus> StatPath(const std::string& path);

}  // namespace qtb::store
