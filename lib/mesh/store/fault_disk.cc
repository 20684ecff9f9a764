/*
 * Passes file operations on to an underlying disk and makes chosen ones fail, in two independent
 * ways. Trip counts calls and fails one of them with EIO. In crash mode a model keeps, per
 * directory, the names present now and the names a flush has made durable, and per file its last
 * flushed content. Operations change the current names, Sync copies them to the durable side, and
 * PowerCut rewrites the real directories to match that side. A directory must be tracked before it
 * is changed, because whatever the model finds at first sight counts as durable.
 */
#include "mesh/store/fault_disk.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qtb::store {
namespace {

namespace fs = std::filesystem;

// One spelling per path, so that the model finds a directory under the name it was first seen.
std::string Normal(const std::string& path) {
  // Purely lexical, so symbolic links are not resolved. lexically_normal keeps one trailing slash,
  // which the loop strips: "/t/./x//" becomes "/t/x/" and then "/t/x". The size check leaves "/"
  // itself whole.
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Normalized first because filename() of a path ending in a slash is empty; "/t/x/" gives "x".
std::string BaseName(const std::string& path) { return fs::path(Normal(path)).filename().string(); }

Error PowerOff(std::string_view what) { return Error::Os(std::string(what) + " (power cut)", EIO); }

}  // namespace

void FaultDisk::FailCall(int nth, DiskOp op) {
  MutexLock lock(&mu_);
  // Arming restarts the count and clears fired_, so one disk can be armed again for each case of a
  // test. An nth of 0 only counts and never fails.
  fail_op_ = op;
  fail_at_ = nth;
  calls_ = 0;
  fired_ = false;
}

// Disarms injected failures only; the crash model and a pending power cut stay as they are.
void FaultDisk::Reset() { FailCall(0); }

int FaultDisk::calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

bool FaultDisk::fired() const {
  MutexLock lock(&mu_);
  return fired_;
}

// Calls of other operations are not counted: with FailCall(2, DiskOp::kSync), atomicFile's file
// flush is call 1 and its directory flush is call 2, which fails. After firing, later calls are
// still counted but none fails until the next FailCall.
bool FaultDisk::Trip(DiskOp op) {
  MutexLock lock(&mu_);
  if (fail_op_ != DiskOp::kAny && fail_op_ != op) return false;
  ++calls_;
  if (fail_at_ == 0 || fired_ || calls_ != fail_at_) return false;
  fired_ = true;
  return true;
}

Error FaultDisk::Injected(std::string_view what) {
  return Error::Os(std::string(what) + " (injected)", EIO);
}

// ---- Crash mode
// ----------------------------------------------------------------------------------

void FaultDisk::TrackDurability() {
  // Turn this on before opening descriptors through this disk: one opened earlier has no entry in
  // files_, and a flush of it ends in Fatal.
  MutexLock lock(&crash_mu_);
  tracking_ = true;
}

void FaultDisk::CutPowerAt(int nth) {
  MutexLock lock(&crash_mu_);
  tracking_ = true;
  // Counting starts afresh here. With nth 3, two calls go through, and the third and all later
  // ones fail until PowerCut; 0 means no cut.
  cut_at_ = nth;
  cut_calls_ = 0;
  dead_ = false;
}

bool FaultDisk::powered_off() const {
  MutexLock lock(&crash_mu_);
  return dead_;
}

// Call with crash_mu_ held, and once per operation, since each call advances the count. Unlike
// Trip, the failure is lasting. A call that Trip fails first usually does not reach this count.
bool FaultDisk::Dead() {
  if (dead_) return true;
  if (cut_at_ != 0 && ++cut_calls_ >= cut_at_) dead_ = true;
  return dead_;
}

std::uint64_t FaultDisk::NewNode(bool dir, std::string durable) {
  const std::uint64_t id = next_node_++;
  nodes_[id] = Node{dir, std::move(durable)};
  return id;
}

// Call with crash_mu_ held. A directory seen for the first time is read from the real disk, file
// contents included, and all of it is taken as durable. Tracking it after a change would therefore
// make that change survive a power cut. A directory that cannot be listed starts out empty.
FaultDisk::Dir& FaultDisk::Track(const std::string& path) {
  const std::string dir_path = Normal(path);
  if (auto it = dirs_.find(dir_path); it != dirs_.end()) return it->second;
  Dir dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_path, ec)) {
    std::error_code type_ec;
    const bool is_dir = entry.is_directory(type_ec);
    std::string content;
    if (!is_dir) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    dir.now[entry.path().filename().string()] = NewNode(is_dir, std::move(content));
  }
  // Both sides share node ids, so a later flush of a file updates its content under either name.
  dir.durable = dir.now;
  return dirs_.emplace(dir_path, std::move(dir)).first->second;
}

std::uint64_t FaultDisk::NodeAt(const std::string& path) {
  Dir& dir = Track(DirName(Normal(path)));
  const std::string name = BaseName(path);
  if (auto it = dir.now.find(name); it != dir.now.end()) return it->second;
  // Made behind the model's back after its directory was first seen: taken as durable.
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t id = NewNode(false, std::string(std::istreambuf_iterator<char>(in), {}));
  dir.now[name] = id;
  dir.durable[name] = id;
  return id;
}

Result<> FaultDisk::PowerCut() {
  MutexLock lock(&crash_mu_);
  Result<> status;
  // Keeps the first failure only; the restoration carries on regardless.
  auto failed = [&status](const std::string& what, const std::error_code& ec) {
    if (status) status = Fail(Error::Os("power cut: " + what, ec.value()));
  };
  // An open descriptor is reported because it would outlive the simulated restart, which no real
  // descriptor does.
  if (!files_.empty())
    failed("descriptors still open", std::make_error_code(std::errc::device_or_resource_busy));
  // Parents sort before their children, so a directory's fate is known before its entries'.
  std::map<std::string, bool> alive;
  for (const auto& [path, dir] : dirs_) {
    bool keep = true;
    const std::string parent = DirName(path);
    // A directory survives only if its parent does and the parent's durable names list it as a
    // directory. With "/t/x" made but "/t" never flushed, "/t/x" is removed with everything in it,
    // even files that were flushed. A directory whose parent is not tracked is kept.
    if (auto up = dirs_.find(parent); up != dirs_.end() && parent != path) {
      auto entry = up->second.durable.find(BaseName(path));
      keep = alive[parent] && entry != up->second.durable.end() && nodes_[entry->second].dir;
    }
    alive[path] = keep;
    std::error_code ec;
    if (!keep) {
      fs::remove_all(path, ec);
      if (ec) failed("remove " + path, ec);
      continue;
    }
    if (!fs::is_directory(path, ec)) continue;  // Never made; nothing to put back.
    std::vector<fs::path> present;
    // Collected before anything is removed, so that the directory does not change under the
    // iterator.
    for (const auto& entry : fs::directory_iterator(path, ec)) present.push_back(entry.path());
    for (const auto& entry : present) {
      if (dir.durable.count(entry.filename().string()) == 0) {
        fs::remove_all(entry, ec);
        if (ec) failed("remove " + entry.string(), ec);
      }
    }
    for (const auto& [name, id] : dir.durable) {
      const Node& node = nodes_[id];
      const std::string target = path + "/" + name;
      // A name that changed between file and directory since the last flush is cleared first, as
      // neither can be written over the other.
      if (fs::is_directory(target, ec) != node.dir) fs::remove_all(target, ec);
      if (node.dir) {
        fs::create_directory(target, ec);
        if (ec) failed("mkdir " + target, ec);
        continue;
      }
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << node.durable;
      // Closed before the check so that errors from the last buffered write are seen too.
      out.close();
      if (!out) failed("write " + target, std::make_error_code(std::errc::io_error));
    }
  }
  // The restored disk is the new starting point: tracking stays on, and each directory is read
  // afresh as durable when next used.
  dirs_.clear();
  nodes_.clear();
  files_.clear();
  dead_ = false;
  cut_at_ = 0;
  cut_calls_ = 0;
  return status;
}

// ---- Calls
// ---------------------------------------------------------------------------------------

Result<> FaultDisk::MakeDirs(const std::string& path, mode_t mode) {
  if (Trip(DiskOp::kMakeDirs)) return Fail(Injected("mkdir " + path));
  if (!tracking_) return base_->MakeDirs(path, mode);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("mkdir " + path));
  // The levels that do not exist yet, outermost first.
  std::vector<std::string> missing;
  // For "/t/x/y" where only "/t" exists, this collects "/t/x" and "/t/x/y". The inner check ends
  // the walk at a root such as "/" or ".", which is its own parent.
  for (std::string level = Normal(path); !fs::exists(level); level = DirName(level)) {
    missing.insert(missing.begin(), level);
    if (DirName(level) == level) break;
  }
  // The existing parent is read before the call; read afterwards, the new directory would pass for
  // durable.
  if (!missing.empty()) Track(DirName(missing.front()));
  auto made = base_->MakeDirs(path, mode);
  for (const auto& level : missing) {
    // MakeDirs may fail partway, so the levels it did create are recorded before its result is
    // returned.
    if (!fs::is_directory(level)) break;
    Track(DirName(level)).now[BaseName(level)] = NewNode(true, "");
    // Entered as empty straight away, so that the next level's Track finds this entry instead of
    // listing the disk and taking the child as durable. It also replaces a stale entry from an
    // earlier directory of the same name.
    dirs_.insert_or_assign(level, Dir{});
  }
  return made;
}

Result<int> FaultDisk::Open(const std::string& path, int flags, mode_t mode) {
  if (Trip(DiskOp::kOpen)) return Fail(Injected("open " + path));
  if (!tracking_) {
    auto fd = base_->Open(path, flags, mode);
    if (fd) ++open_;
    return fd;
  }
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("open " + path));
  const bool is_dir = (flags & O_DIRECTORY) != 0;
  const std::string name = BaseName(path);
  // Tracked before the open, which may create the file or, with O_TRUNC, empty it.
  Dir* dir = is_dir ? nullptr : &Track(DirName(Normal(path)));
  const bool existed = dir == nullptr || dir->now.count(name) != 0;
  auto fd = base_->Open(path, flags, mode);
  if (!fd) return fd;
  ++open_;
  if (is_dir) {
    // Node 0 marks a directory descriptor; Sync and DataSync branch on it.
    files_[*fd] = OpenFile{0, Normal(path)};
  } else {
    // Added to the current names only, with empty durable content: the name needs a flush of the
    // directory and the content a flush of the file.
    if (!existed && (flags & O_CREAT) != 0) dir->now[name] = NewNode(false, "");
    files_[*fd] = OpenFile{NodeAt(path), ""};
  }
  return fd;
}

Result<TempFile> FaultDisk::CreateTemp(const std::string& dir, std::string_view prefix) {
  if (Trip(DiskOp::kCreateTemp)) return Fail(Injected("open " + dir));
  if (!tracking_) {
    auto temp = base_->CreateTemp(dir, prefix);
    if (temp) ++open_;
    return temp;
  }
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("open " + dir));
  Dir& model = Track(dir);
  auto temp = base_->CreateTemp(dir, prefix);
  if (!temp) return temp;
  ++open_;
  const std::uint64_t id = NewNode(false, "");
  model.now[BaseName(temp->path)] = id;
  files_[temp->fd] = OpenFile{id, ""};
  return temp;
}

Result<> FaultDisk::Chmod(int fd, mode_t mode) {
  if (Trip(DiskOp::kChmod)) return Fail(Injected("chmod"));
  if (!tracking_) return base_->Chmod(fd, mode);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("chmod"));
  return base_->Chmod(fd, mode);
}

Result<> FaultDisk::Write(int fd, ByteView data) {
  // An injected failure leaves a torn write, the first half of the data (2 bytes of 5), whereas a
  // write after the power cut leaves nothing.
  if (Trip(DiskOp::kWrite)) {
    (void)base_->Write(fd, data.first(data.size() / 2));
    return Fail(Injected("write"));
  }
  if (!tracking_) return base_->Write(fd, data);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("write"));
  // The model is not touched: written bytes become durable only when Sync or DataSync reads them
  // back.
  return base_->Write(fd, data);
}

Result<> FaultDisk::WriteAt(int fd, ByteView data, std::int64_t offset) {
  if (Trip(DiskOp::kWriteAt)) {
    (void)base_->WriteAt(fd, data.first(data.size() / 2), offset);
    return Fail(Injected("write"));
  }
  if (!tracking_) return base_->WriteAt(fd, data, offset);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("write"));
  return base_->WriteAt(fd, data, offset);
}

Result<std::size_t> FaultDisk::ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) {
  if (Trip(DiskOp::kReadAt)) return Fail(Injected("read"));
  if (!tracking_) return base_->ReadAt(fd, out, offset);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("read"));
  // Reads see the real file, so unflushed writes are visible until PowerCut, as they are on a
  // running system.
  return base_->ReadAt(fd, out, offset);
}

Result<std::int64_t> FaultDisk::SeekEnd(int fd) {
  if (Trip(DiskOp::kSeekEnd)) return Fail(Injected("seek"));
  if (!tracking_) return base_->SeekEnd(fd);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("seek"));
  return base_->SeekEnd(fd);
}

Result<> FaultDisk::Sync(int fd) {
  if (Trip(DiskOp::kSync)) return Fail(Injected("sync"));
  if (!tracking_) return base_->Sync(fd);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("sync"));
  // The model decides what a power cut keeps, so the real flush would only cost time.
  Result<> synced;
  auto file = files_.find(fd);
  if (file == files_.end()) Fatal("crash model: sync of a descriptor it does not know");
  // Flushing a directory makes its names durable but not its files' contents: a new file renamed
  // and never flushed comes back empty. A file is read through /proc/self/fd, which finds it even
  // after a rename and leaves the descriptor's own position alone.
  if (file->second.node == 0) {
    Dir& dir = Track(file->second.dir);
    dir.durable = dir.now;
  } else if (auto content = base_->ReadFile("/proc/self/fd/" + std::to_string(fd)); content) {
    nodes_[file->second.node].durable = std::move(*content);
  } else {
    return Fail(content.error());
  }
  return synced;
}

Result<> FaultDisk::DataSync(int fd) {
  if (Trip(DiskOp::kDataSync)) return Fail(Injected("sync"));
  if (!tracking_) return base_->DataSync(fd);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("sync"));
  Result<> synced;
  auto file = files_.find(fd);
  if (file == files_.end()) Fatal("crash model: sync of a descriptor it does not know");
  // Names are not made durable here; a directory needs Sync for that.
  if (file->second.node == 0) return synced;
  auto content = base_->ReadFile("/proc/self/fd/" + std::to_string(fd));
  if (!content) return Fail(content.error());
  nodes_[file->second.node].durable = std::move(*content);
  return synced;
}

Result<> FaultDisk::Truncate(int fd, std::int64_t length) {
  if (Trip(DiskOp::kTruncate)) return Fail(Injected("truncate"));
  if (!tracking_) return base_->Truncate(fd, length);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("truncate"));
  return base_->Truncate(fd, length);
}

Result<> FaultDisk::TruncatePath(const std::string& path, std::int64_t length) {
  if (Trip(DiskOp::kTruncatePath)) return Fail(Injected("truncate " + path));
  if (!tracking_) return base_->TruncatePath(path, length);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("truncate " + path));
  NodeAt(path);  // Its durable content is taken before the change.
  return base_->TruncatePath(path, length);
}

Result<> FaultDisk::Close(int fd) {
  // The descriptor goes away in either case, as close(2) releases it even when it fails.
  --open_;
  if (!tracking_) {
    auto closed = base_->Close(fd);
    // Checked after the real close, so an injected failure does not leak the descriptor.
    if (Trip(DiskOp::kClose)) return Fail(Injected("close"));
    return closed;
  }
  Result<> closed;
  {
    // The number is released and forgotten in one step: once close(2) returns, another thread may
    // be handed the same number, and its file must not lose the entry it registers under it.
    MutexLock lock(&crash_mu_);
    closed = base_->Close(fd);
    // Forgotten even when the power is off, so callers that close their descriptors after a
    // failure leave none for PowerCut to report.
    files_.erase(fd);
    if (Dead()) return Fail(PowerOff("close"));
  }
  if (Trip(DiskOp::kClose)) return Fail(Injected("close"));
  return closed;
}

Result<> FaultDisk::Rename(const std::string& from, const std::string& to) {
  if (Trip(DiskOp::kRename)) return Fail(Injected("rename " + from));
  if (!tracking_) return base_->Rename(from, to);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("rename " + from));
  Dir& source = Track(DirName(Normal(from)));
  Dir& target = Track(DirName(Normal(to)));
  // Looked up while the old name still exists.
  const std::uint64_t id = NodeAt(from);
  auto renamed = base_->Rename(from, to);
  if (!renamed) return renamed;
  // Only the current names change. Until the directory is flushed, a power cut brings back the old
  // name and whatever the target held before. Erasing before inserting keeps the entry when both
  // names are equal.
  source.now.erase(BaseName(from));
  target.now[BaseName(to)] = id;
  return renamed;
}

Result<> FaultDisk::Remove(const std::string& path) {
  if (Trip(DiskOp::kRemove)) return Fail(Injected("remove " + path));
  if (!tracking_) return base_->Remove(path);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("remove " + path));
  Dir& dir = Track(DirName(Normal(path)));
  auto removed = base_->Remove(path);
  // The durable side keeps the name, so the file returns after a power cut unless the directory is
  // flushed first.
  if (removed) dir.now.erase(BaseName(path));
  return removed;
}

Result<std::string> FaultDisk::ReadFile(const std::string& path) {
  if (Trip(DiskOp::kReadFile)) return Fail(Injected("read " + path));
  if (!tracking_) return base_->ReadFile(path);
  MutexLock lock(&crash_mu_);
  if (Dead()) return Fail(PowerOff("read " + path));
  return base_->ReadFile(path);
}

}  // namespace qtb::store
