#pragma once

// A Disk for tests of recovery code: it passes every call to a real Disk, counts them, and makes
// a chosen call fail with EIO, so that a test can walk the failure through every step of an
// operation (fail call 1, then 2, ... until the operation succeeds) and check what each failure
// leaves on disk. It also counts open descriptors, so a test can prove none is leaked.
//
// A failed Write or WriteAt first writes the first half of its data for real: a torn write, as a
// full disk or a crash leaves it. A failed Close still closes the descriptor.
//
// Thread safety: any method, any thread.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/store/disk_unix.h"

namespace qtb::store {

enum class DiskOp {
  kAny,
  kMakeDirs,
  kOpen,
  kCreateTemp,
  kChmod,
  kWrite,
  kWriteAt,
  kReadAt,
  kSeekEnd,
  kSync,
  kDataSync,
  kTruncate,
  kTruncatePath,
  kClose,
  kRename,
  kRemove,
  kReadFile,
};

class FaultDisk final : public Disk {
 public:
  explicit FaultDisk(Disk* base) : base_(base) {}  // base outlives this

  // Fails the nth call (1-based, counted from now) of kind op (kAny: of any kind), once.
  void FailCall(int nth, DiskOp op = DiskOp::kAny);
  // Stops any armed failure and restarts the count.
  void Reset();
  // Calls seen since the last FailCall or Reset, and whether the armed failure has fired.
  int calls() const;
  bool fired() const;
  // Descriptors opened through this disk and not yet closed.
  int open_descriptors() const { return open_.load(); }

  Result<> MakeDirs(const std::string& path, mode_t mode) override;
  Result<int> Open(const std::string& path, int flags, mode_t mode) override;
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override;
  Result<> Chmod(int fd, mode_t mode) override;
  Result<> Write(int fd, ByteView data) override;
  Result<> WriteAt(int fd, ByteView data, std::int64_t offset) override;
  Result<std::size_t> ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) override;
  Result<std::int64_t> SeekEnd(int fd) override;
  Result<> Sync(int fd) override;
  Result<> DataSync(int fd) override;
  Result<> Truncate(int fd, std::int64_t length) override;
  Result<> TruncatePath(const std::string& path, std::int64_t length) override;
  Result<> Close(int fd) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  Result<> Remove(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;

 private:
  // Counts one call of kind op and answers whether it is the one to fail.
  bool Trip(DiskOp op);
  static Error Injected(std::string_view what);

  Disk* const base_;
  mutable std::mutex mu_;  // Guards the three members below.
  DiskOp fail_op_ = DiskOp::kAny;
  int fail_at_ = 0;  // 0: nothing armed.
  int calls_ = 0;    // Calls of kind fail_op_ since arming.
  bool fired_ = false;
  std::atomic<int> open_{0};
};

}  // namespace qtb::store
