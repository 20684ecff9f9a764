#include "mesh/store/fault_disk.h"

#include <cerrno>

namespace qtb::store {

void FaultDisk::FailCall(int nth, DiskOp op) {
  std::lock_guard lock(mu_);
  fail_op_ = op;
  fail_at_ = nth;
  calls_ = 0;
  fired_ = false;
}

void FaultDisk::Reset() { FailCall(0); }

int FaultDisk::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FaultDisk::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool FaultDisk::Trip(DiskOp op) {
  std::lock_guard lock(mu_);
  if (fail_op_ != DiskOp::kAny && fail_op_ != op) return false;
  ++calls_;
  if (fail_at_ == 0 || fired_ || calls_ != fail_at_) return false;
  fired_ = true;
  return true;
}

Error FaultDisk::Injected(std::string_view what) {
  return Error::Os(std::string(what) + " (injected)", EIO);
}

Result<> FaultDisk::MakeDirs(const std::string& path, mode_t mode) {
  if (Trip(DiskOp::kMakeDirs)) return Fail(Injected("mkdir " + path));
  return base_->MakeDirs(path, mode);
}

Result<int> FaultDisk::Open(const std::string& path, int flags, mode_t mode) {
  if (Trip(DiskOp::kOpen)) return Fail(Injected("open " + path));
  auto fd = base_->Open(path, flags, mode);
  if (fd) ++open_;
  return fd;
}

Result<TempFile> FaultDisk::CreateTemp(const std::string& dir, std::string_view prefix) {
  if (Trip(DiskOp::kCreateTemp)) return Fail(Injected("open " + dir));
  auto temp = base_->CreateTemp(dir, prefix);
  if (temp) ++open_;
  return temp;
}

Result<> FaultDisk::Chmod(int fd, mode_t mode) {
  if (Trip(DiskOp::kChmod)) return Fail(Injected("chmod"));
  return base_->Chmod(fd, mode);
}

Result<> FaultDisk::Write(int fd, ByteView data) {
  if (Trip(DiskOp::kWrite)) {
    (void)base_->Write(fd, data.first(data.size() / 2));
    return Fail(Injected("write"));
  }
  return base_->Write(fd, data);
}

Result<> FaultDisk::WriteAt(int fd, ByteView data, std::int64_t offset) {
  if (Trip(DiskOp::kWriteAt)) {
    (void)base_->WriteAt(fd, data.first(data.size() / 2), offset);
    return Fail(Injected("write"));
  }
  return base_->WriteAt(fd, data, offset);
}

Result<std::size_t> FaultDisk::ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) {
  if (Trip(DiskOp::kReadAt)) return Fail(Injected("read"));
  return base_->ReadAt(fd, out, offset);
}

Result<std::int64_t> FaultDisk::SeekEnd(int fd) {
  if (Trip(DiskOp::kSeekEnd)) return Fail(Injected("seek"));
  return base_->SeekEnd(fd);
}

Result<> FaultDisk::Sync(int fd) {
  if (Trip(DiskOp::kSync)) return Fail(Injected("sync"));
  return base_->Sync(fd);
}

Result<> FaultDisk::DataSync(int fd) {
  if (Trip(DiskOp::kDataSync)) return Fail(Injected("sync"));
  return base_->DataSync(fd);
}

Result<> FaultDisk::Truncate(int fd, std::int64_t length) {
  if (Trip(DiskOp::kTruncate)) return Fail(Injected("truncate"));
  return base_->Truncate(fd, length);
}

Result<> FaultDisk::TruncatePath(const std::string& path, std::int64_t length) {
  if (Trip(DiskOp::kTruncatePath)) return Fail(Injected("truncate " + path));
  return base_->TruncatePath(path, length);
}

Result<> FaultDisk::Close(int fd) {
  // The descriptor goes away in either case, as close(2) releases it even when it fails.
  --open_;
  auto closed = base_->Close(fd);
  if (Trip(DiskOp::kClose)) return Fail(Injected("close"));
  return closed;
}

Result<> FaultDisk::Rename(const std::string& from, const std::string& to) {
  if (Trip(DiskOp::kRename)) return Fail(Injected("rename " + from));
  return base_->Rename(from, to);
}

Result<> FaultDisk::Remove(const std::string& path) {
  if (Trip(DiskOp::kRemove)) return Fail(Injected("remove " + path));
  return base_->Remove(path);
}

Result<std::string> FaultDisk::ReadFile(const std::string& path) {
  if (Trip(DiskOp::kReadFile)) return Fail(Injected("read " + path));
  return base_->ReadFile(path);
}

}  // namespace qtb::store
