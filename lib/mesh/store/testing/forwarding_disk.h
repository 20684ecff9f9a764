#pragma once

// A Disk that passes every call to another one, for tests that step into a few calls (kill the
// process at one, run a hook after another) and leave the rest alone.

#include "mesh/store/disk_unix.h"

namespace qtb::store::testing {

class ForwardingDisk : public Disk {
 public:
  explicit ForwardingDisk(Disk* base) : base_(base) {}  // base outlives this

  Result<> MakeDirs(const std::string& p, mode_t m) override { return base_->MakeDirs(p, m); }
  Result<int> Open(const std::string& p, int f, mode_t m) override { return base_->Open(p, f, m); }
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    return base_->CreateTemp(dir, prefix);
  }
  Result<> Chmod(int fd, mode_t m) override { return base_->Chmod(fd, m); }
  Result<> Write(int fd, ByteView d) override { return base_->Write(fd, d); }
  Result<> WriteAt(int fd, ByteView d, std::int64_t o) override { return base_->WriteAt(fd, d, o); }
  Result<std::size_t> ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t o) override {
    return base_->ReadAt(fd, out, o);
  }
  Result<std::int64_t> SeekEnd(int fd) override { return base_->SeekEnd(fd); }
  Result<> Sync(int fd) override { return base_->Sync(fd); }
  Result<> DataSync(int fd) override { return base_->DataSync(fd); }
  Result<> Truncate(int fd, std::int64_t l) override { return base_->Truncate(fd, l); }
  Result<> TruncatePath(const std::string& p, std::int64_t l) override {
    return base_->TruncatePath(p, l);
  }
  Result<> Close(int fd) override { return base_->Close(fd); }
  Result<> Rename(const std::string& f, const std::string& t) override {
    return base_->Rename(f, t);
  }
  Result<> Remove(const std::string& p) override { return base_->Remove(p); }
  Result<std::string> ReadFile(const std::string& p) override { return base_->ReadFile(p); }

 protected:
  Disk* base() const { return base_; }

 private:
  Disk* const base_;
};

}  // namespace qtb::store::testing
