/*
 * Lists directories, reads file status and shares directory flushes among concurrent callers.
 * ListDir() and StatPath() keep no state and report a failure with its errno. Sync() works with
 * tickets under mu_: one caller at a time flushes for those issued so far, and the rest wait on
 * changed_.
 */
#include "mesh/store/store_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace qtb::store {

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(Error::Os("open " + path, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // Null means the end or a failure, and errno alone tells them apart; stat() below may have
    // left it set.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::stat((path + "/" + name).c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::move(name), is_dir});
  }
  // Saved first, as closedir() may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Error::Os("readdir " + path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Os("stat " + path, errno));
  FileStatus status;
  status.size = st.st_size;
  status.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  status.dir = S_ISDIR(st.st_mode);
  return status;
}

Result<> SharedDirectorySync::Sync() {
  MutexLock lock(&mu_);
  const std::uint64_t ticket = ++requested_;
  for (;;) {
    if (done_ >= ticket) return {};
    if (!running_) {
      running_ = true;
      // Fixed before unlocking: if this is 2, ticket 3 drawn during the flush waits for another,
      // as its rename may have come too late.
      const std::uint64_t covers = requested_;
      // The flush runs without the lock, so later callers can queue for the next one.
      mu_.Unlock();
      auto flushed = syncDirectory(disk_, dir_);
      mu_.Lock();
      running_ = false;
      if (flushed) done_ = std::max(done_, covers);
      changed_.notify_all();
      return flushed;
    }
    changed_.wait(mu_);  // Releases mu_ while waiting and holds it again on return.
  }
}

}  // namespace qtb::store
