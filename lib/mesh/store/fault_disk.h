#pragma once

// A Disk for tests of recovery code: it passes every call to a real Disk, counts them, and makes
// a chosen call fail with EIO, so that a test can walk the failure through every step of an
// operation (fail call 1, then 2, ... until the operation succeeds) and check what each failure
// leaves on disk. It also counts open descriptors, so a test can prove none is leaked.
//
// A failed Write or WriteAt first writes the first half of its data for real: a torn write, as a
// full disk or a crash leaves it. A failed Close still closes the descriptor.
//
// Crash mode: the disk also remembers what a power cut would keep. A file's content is durable as
// of its last Sync or DataSync; a directory's entries (names created, renamed onto, removed, and
// directories made) are durable as of its last flush (Sync of a descriptor opened with
// O_DIRECTORY). What was on disk when a directory was first touched counts as durable. Flushes
// then only update the model: the real ones would cost time and prove nothing here.
// CutPowerAt makes the machine die before a chosen call, and PowerCut then puts the files in the
// state the power cut leaves: contents back to their last synced state, names not yet flushed
// gone (or back to their old target, or back where they were removed), directories whose creation
// was not flushed gone with everything in them. Directories are never renamed or removed by the
// code under test, and the model does not follow them doing so.
//
// Thread safety: any method, any thread. In crash mode calls are serialised, so that the model
// follows the order in which they reached the disk; a Close releases its descriptor and drops it
// from the model in one step, since another thread may be handed the same number right after.
// Crash mode follows only descriptors opened through it after TrackDurability or CutPowerAt:
// flushing any other one there ends the process, as the model could not say what it kept.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/sync.h"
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

  // Crash mode: from now on, tracks what is durable (see above).
  void TrackDurability() EXCLUDES(crash_mu_);
  // The nth call from now (1-based, of any kind) and every later one fail with EIO without
  // touching the disk, until PowerCut. Close still releases the descriptor.
  void CutPowerAt(int nth) EXCLUDES(crash_mu_);
  // True once the power went off at the armed call.
  bool powered_off() const EXCLUDES(crash_mu_);
  // Applies the power cut to the files (see above), ends the dead state and forgets the model, so
  // that what is on disk afterwards counts as durable. Close every descriptor first.
  Result<> PowerCut() EXCLUDES(crash_mu_);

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

  // What a power cut keeps. Nodes stand for files and directories (inodes); a directory maps
  // names to nodes twice: as they are now, and as of its last flush.
  struct Node {
    bool dir = false;
    std::string durable;  // A file's content as of its last flush.
  };
  struct Dir {
    std::map<std::string, std::uint64_t> now;
    std::map<std::string, std::uint64_t> durable;
  };
  struct OpenFile {
    std::uint64_t node = 0;  // 0 for a directory.
    std::string dir;         // The directory's path, for a directory.
  };
  // True when the power is off: the call must fail. Counts the call toward the cut.
  bool Dead() REQUIRES(crash_mu_);
  // The model of a directory, snapshotting it from disk on first use (all of it durable).
  Dir& Track(const std::string& dir) REQUIRES(crash_mu_);
  std::uint64_t NewNode(bool dir, std::string durable) REQUIRES(crash_mu_);
  // The node a path names now, registering a file the model has not seen (as durable).
  std::uint64_t NodeAt(const std::string& path) REQUIRES(crash_mu_);

  Disk* const base_;
  mutable Mutex mu_;  // Guards the four members below.
  DiskOp fail_op_ GUARDED_BY(mu_) = DiskOp::kAny;
  int fail_at_ GUARDED_BY(mu_) = 0;  // 0: nothing armed.
  int calls_ GUARDED_BY(mu_) = 0;    // Calls of kind fail_op_ since arming.
  bool fired_ GUARDED_BY(mu_) = false;
  std::atomic<int> open_{0};

  // Crash mode. Held for each whole call while tracking, so the model sees calls in disk order.
  mutable Mutex crash_mu_;
  std::atomic<bool> tracking_{false};
  int cut_at_ GUARDED_BY(crash_mu_) = 0;  // 0: no cut armed.
  int cut_calls_ GUARDED_BY(crash_mu_) = 0;
  bool dead_ GUARDED_BY(crash_mu_) = false;
  std::uint64_t next_node_ GUARDED_BY(crash_mu_) = 1;
  std::map<std::uint64_t, Node> nodes_ GUARDED_BY(crash_mu_);
  std::map<std::string, Dir> dirs_ GUARDED_BY(crash_mu_);  // By normalised path.
  std::map<int, OpenFile> files_ GUARDED_BY(crash_mu_);    // Open descriptors.
};

}  // namespace qtb::store
