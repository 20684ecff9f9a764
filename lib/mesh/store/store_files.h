#pragma once

// Directory listings and file status for the store, which the Disk layer does not cover: they
// only read, so recovery tests need no faults in them.
//
// Thread safety: pure functions over the file system.

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "mesh/store/disk_unix.h"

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

// Flushes one directory on behalf of many concurrent callers (group commit). Sync() returns once
// a flush that began after the call has completed, so renames made before the call are durable;
// callers that arrive together share one flush instead of queueing for one each. A failed flush
// is reported to the caller that ran it; the others it would have covered flush again.
class SharedDirectorySync {
 public:
  SharedDirectorySync(Disk& disk, std::string dir) : disk_(disk), dir_(std::move(dir)) {}
  SharedDirectorySync(const SharedDirectorySync&) = delete;
  SharedDirectorySync& operator=(const SharedDirectorySync&) = delete;

  Result<> Sync() EXCLUDES(mu_);

 private:
  Disk& disk_;
  const std::string dir_;
  Mutex mu_;  // Guards the members below.
  std::condition_variable_any changed_;
  std::uint64_t requested_ GUARDED_BY(mu_) = 0;  // Tickets handed out.
  // Every ticket up to this one is covered by a completed flush.
  std::uint64_t done_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace qtb::store
