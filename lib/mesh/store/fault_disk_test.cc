#include "mesh/store/fault_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/testing/wait.h"
#include "mesh/store/testing/forwarding_disk.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using testdir::ReadAll;
using testdir::TestDir;
using testdir::WriteAll;

// Every file and directory under root as "path=content" and "path/", in path order.
std::string Tree(const std::string& root) {
  std::vector<std::string> items;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    items.push_back(e.is_directory() ? rel + "/" : rel + "=" + ReadAll(e.path().string()));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Writes without any flush: what a careless writer does.
void WriteUnsynced(Disk& disk, const std::string& path, int flags, std::string_view text,
                   std::int64_t at = -1) {
  auto fd = disk.Open(path, flags, 0600);
  ASSERT_TRUE(fd) << fd.error().message;
  if (at < 0) {
    ASSERT_TRUE(disk.Write(*fd, AsBytes(text)));
  } else {
    ASSERT_TRUE(disk.WriteAt(*fd, AsBytes(text), at));
  }
  ASSERT_TRUE(disk.Close(*fd));
}

TEST(CrashDisk, PowerCutKeepsOnlyWhatWasFlushed) {
  struct Case {
    const char* name;
    std::function<void(Disk&, const TestDir&)> steps;
    const char* after;  // The tree after the power cut.
  } cases[] = {
      {"nothing done", [](Disk&, const TestDir&) {}, "old=old sub/ sub/kept=k"},
      {"new file, content and name flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(atomicFile(d, t / "new", "v")); },
       "new=v old=old sub/ sub/kept=k"},
      {"new file, name not flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(atomicFileData(d, t / "new", "v")); },
       "old=old sub/ sub/kept=k"},
      {"replacement, name not flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(atomicFileData(d, t / "old", "v")); },
       "old=old sub/ sub/kept=k"},
      {"replacement, flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(atomicFile(d, t / "old", "v")); },
       "old=v sub/ sub/kept=k"},
      {"new file, name flushed but content not",
       [](Disk& d, const TestDir& t) {
         WriteUnsynced(d, t / "new", O_WRONLY | O_CREAT, "v");
         ASSERT_TRUE(syncDirectory(d, t.path()));
       },
       "new= old=old sub/ sub/kept=k"},
      {"overwrite in place, not flushed",
       [](Disk& d, const TestDir& t) { WriteUnsynced(d, t / "old", O_WRONLY | O_TRUNC, "v"); },
       "old=old sub/ sub/kept=k"},
      {"append, data flushed",
       [](Disk& d, const TestDir& t) {
         auto fd = d.Open(t / "old", O_RDWR, 0);
         ASSERT_TRUE(fd);
         ASSERT_TRUE(d.WriteAt(*fd, AsBytes(std::string_view("+")), 3));
         ASSERT_TRUE(d.DataSync(*fd));
         ASSERT_TRUE(d.WriteAt(*fd, AsBytes(std::string_view("lost")), 4));
         ASSERT_TRUE(d.Close(*fd));
       },
       "old=old+ sub/ sub/kept=k"},
      {"truncation, not flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(d.TruncatePath(t / "old", 1)); },
       "old=old sub/ sub/kept=k"},
      {"removal, not flushed",
       [](Disk& d, const TestDir& t) { ASSERT_TRUE(d.Remove(t / "sub/kept")); },
       "old=old sub/ sub/kept=k"},
      {"removal, flushed",
       [](Disk& d, const TestDir& t) {
         ASSERT_TRUE(d.Remove(t / "sub/kept"));
         ASSERT_TRUE(syncDirectory(d, t / "sub"));
       },
       "old=old sub/"},
      {"rename, flushed in the target's directory only",
       [](Disk& d, const TestDir& t) {
         ASSERT_TRUE(d.Rename(t / "sub/kept", t / "moved"));
         ASSERT_TRUE(syncDirectory(d, t.path()));
       },
       "moved=k old=old sub/ sub/kept=k"},
      {"new directories, parents not flushed",
       [](Disk& d, const TestDir& t) {
         ASSERT_TRUE(d.MakeDirs(t / "a/b", 0700));
         ASSERT_TRUE(atomicFile(d, t / "a/b/f", "v"));
         ASSERT_TRUE(syncDirectory(d, t / "a"));
       },
       "old=old sub/ sub/kept=k"},
      {"new directories, parents flushed",
       [](Disk& d, const TestDir& t) {
         ASSERT_TRUE(d.MakeDirs(t / "a/b", 0700));
         ASSERT_TRUE(atomicFile(d, t / "a/b/f", "v"));
         ASSERT_TRUE(syncDirectory(d, t / "a"));
         ASSERT_TRUE(syncDirectory(d, t.path()));
       },
       "a/ a/b/ a/b/f=v old=old sub/ sub/kept=k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    WriteAll(dir / "old", "old");
    std::filesystem::create_directory(dir / "sub");
    WriteAll(dir / "sub/kept", "k");
    FaultDisk disk(DefaultDisk());
    disk.TrackDurability();
    c.steps(disk, dir);
    ASSERT_TRUE(disk.PowerCut());
    EXPECT_EQ(Tree(dir.path()), c.after);
    EXPECT_EQ(disk.open_descriptors(), 0);
  }
}

TEST(CrashDisk, NothingReachesTheDiskAfterTheCut) {
  TestDir dir;
  WriteAll(dir / "old", "old");
  FaultDisk disk(DefaultDisk());
  // Calls of atomicFile: mkdir, create, chmod, ... The power goes at the chmod, after the
  // temporary file was made.
  disk.CutPowerAt(3);
  auto written = atomicFile(disk, dir / "old", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("power cut"), std::string::npos);
  EXPECT_TRUE(disk.powered_off());
  EXPECT_FALSE(disk.ReadFile(dir / "old")) << "every later call fails too";
  EXPECT_EQ(disk.open_descriptors(), 0);

  ASSERT_TRUE(disk.PowerCut());
  EXPECT_FALSE(disk.powered_off());
  EXPECT_EQ(Tree(dir.path()), "old=old") << "the unflushed temporary file is gone";

  // The disk works again, and what the cut left counts as durable.
  ASSERT_TRUE(atomicFile(disk, dir / "old", "new"));
  ASSERT_TRUE(disk.PowerCut());
  EXPECT_EQ(Tree(dir.path()), "old=new");
}

// Another thread may be handed a descriptor number the moment close(2) has released it. The crash
// model must not then forget the new file under that number: its flush would be lost to the model,
// and a power cut would empty a file that was flushed before it was acknowledged.
TEST(CrashDisk, ADescriptorNumberReusedByAnotherThreadKeepsItsFlush) {
  // Runs a hook right after the real close of one descriptor.
  class CloseHook final : public store::testing::ForwardingDisk {
   public:
    using ForwardingDisk::ForwardingDisk;
    std::function<void()> after_close;  // Set before the close it hooks; runs once.
    Result<> Close(int fd) override {
      auto closed = ForwardingDisk::Close(fd);
      if (auto hook = std::exchange(after_close, nullptr)) hook();
      return closed;
    }
  };
  TestDir dir;
  CloseHook hooked(DefaultDisk());
  FaultDisk disk(&hooked);
  disk.TrackDurability();

  std::mutex mu;
  std::condition_variable changed;
  bool created = false;     // The other thread has its file open.
  bool first_done = false;  // The first Close has returned.
  std::thread writer;
  auto first = disk.CreateTemp(dir.path(), "first-");
  ASSERT_TRUE(first) << first.error().message;
  // Between the release of the first number and the end of its Close, the other thread opens a
  // file (the lowest free number: the one just released). The hook gives it a moment to do so;
  // a model that serialises the release and its own bookkeeping makes it wait, which is sound.
  hooked.after_close = [&] {
    writer = std::thread([&] {
      auto temp = disk.CreateTemp(dir.path(), "second-");
      {
        std::unique_lock lock(mu);
        created = true;
        changed.notify_all();
        qtb::testing::WaitUntil(
            changed, lock, [&] { return first_done; }, "the first file's Close to finish");
      }
      ASSERT_TRUE(temp) << temp.error().message;
      ASSERT_TRUE(disk.Write(temp->fd, AsBytes(std::string_view("flushed"))));
      ASSERT_TRUE(disk.Sync(temp->fd));
      ASSERT_TRUE(disk.Close(temp->fd));
      ASSERT_TRUE(disk.Rename(temp->path, dir / "second"));
      ASSERT_TRUE(syncDirectory(disk, dir.path()));
    });
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return created; });
  };
  ASSERT_TRUE(disk.Close(first->fd));
  {
    std::lock_guard lock(mu);
    first_done = true;
    changed.notify_all();
  }
  writer.join();
  ASSERT_TRUE(disk.Remove(first->path));
  ASSERT_TRUE(syncDirectory(disk, dir.path()));

  ASSERT_TRUE(disk.PowerCut());
  EXPECT_EQ(Tree(dir.path()), "second=flushed");
}

}  // namespace
}  // namespace qtb::store
