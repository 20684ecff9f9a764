#include "mesh/store/disk_unix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using testdir::Exists;
using testdir::List;
using testdir::Mode;
using testdir::ReadAll;
using testdir::TestDir;
using testdir::WriteAll;

// Sets a umask for one test and restores the previous one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DirName, Forms) {
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("/a//b"), "/a");
}

TEST(AtomicFile, CreatesParentsPrivatelyAndReplacesWhole) {
  ScopedUmask mask(022);
  TestDir dir;
  const std::string path = dir / "x/y/state.json";
  ASSERT_TRUE(atomicFile(*DefaultDisk(), path, std::string_view("first")));
  EXPECT_EQ(ReadAll(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "x"), 0700u);
  EXPECT_EQ(Mode(dir / "x/y"), 0700u);

  // A file that was readable by others before is private after its replacement.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(atomicFile(*DefaultDisk(), path, std::string_view("second, longer")));
  EXPECT_EQ(ReadAll(path), "second, longer");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(List(dir / "x/y"), "state.json");

  // An existing directory keeps the mode it had.
  ::chmod((dir / "x").c_str(), 0755);
  ASSERT_TRUE(atomicFileData(*DefaultDisk(), dir / "x/other", std::string_view("")));
  EXPECT_EQ(Mode(dir / "x"), 0755u);
  EXPECT_EQ(ReadAll(dir / "x/other"), "");
}

// Real failures of the file system, made without permission tricks (tests may run as root).
TEST(AtomicFile, RealFailuresLeaveOldContentAndNoTemporary) {
  TestDir dir;
  WriteAll(dir / "plain", "old plain");
  ASSERT_TRUE(std::filesystem::create_directory(dir / "taken"));
  WriteAll(dir / "taken/inside", "kept");
  struct Case {
    const char* name;
    std::string path;
    std::string look_in;  // The directory that must hold no temporary file.
  } cases[] = {
      // A regular file where a directory is expected: the directory cannot be made.
      {"file as parent", dir / "plain/sub/state", dir.path()},
      // A regular file as the file's own directory.
      {"file as directory", dir / "plain/state", dir.path()},
      // A directory in the way of the path: the rename fails after the temporary file exists.
      {"directory at path", dir / "taken", dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = atomicFile(*DefaultDisk(), c.path, std::string_view("new"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_errno, 0) << r.error().message;
    EXPECT_EQ(List(c.look_in), "plain taken");
    EXPECT_EQ(ReadAll(dir / "plain"), "old plain");
    EXPECT_EQ(List(dir / "taken"), "inside");
  }
}

TEST(AtomicFile, EachInjectedFailureKeepsTheOldContent) {
  TestDir dir;
  const std::string path = dir / "state";
  FaultDisk disk(DefaultDisk());
  struct Case {
    DiskOp op;
    int nth;
    bool content_in_place;  // The new content is in place although the call fails.
  } cases[] = {
      {DiskOp::kMakeDirs, 1, false}, {DiskOp::kCreateTemp, 1, false}, {DiskOp::kChmod, 1, false},
      {DiskOp::kWrite, 1, false},    {DiskOp::kSync, 1, false},       {DiskOp::kClose, 1, false},
      {DiskOp::kRename, 1, false},   {DiskOp::kOpen, 1, true},  // the directory
      {DiskOp::kSync, 2, true},                                 // the directory's flush
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " nth " << c.nth);
    WriteAll(path, "old content");
    disk.FailCall(c.nth, c.op);
    auto r = atomicFile(disk, path, std::string_view("new content that is longer"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(disk.fired());
    EXPECT_NE(r.error().message.find("(injected)"), std::string::npos) << r.error().message;
    EXPECT_EQ(ReadAll(path), c.content_in_place ? "new content that is longer" : "old content");
    EXPECT_EQ(List(dir.path()), "state");
    EXPECT_EQ(disk.open_descriptors(), 0);
  }
}

// Walks one failure through every call of atomicFile until it succeeds.
TEST(AtomicFile, FailureAtEveryCallLeavesNoMixtureNoTemporaryNoDescriptor) {
  TestDir dir;
  const std::string path = dir / "state";
  FaultDisk disk(DefaultDisk());
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100);
    WriteAll(path, "old");
    disk.FailCall(n);
    auto r = atomicFile(disk, path, std::string_view("new!"));
    std::string content = ReadAll(path);
    EXPECT_TRUE(content == "old" || content == "new!") << content;
    if (!r) {
      EXPECT_TRUE(disk.fired());
    }
    EXPECT_EQ(List(dir.path()), "state");
    EXPECT_EQ(disk.open_descriptors(), 0);
    if (!disk.fired()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(content, "new!");
      break;
    }
  }
  EXPECT_GT(n, 8);  // Every step of the replacement was made to fail once.
}

// A caller's own temporary prefix names the temporary file. Seen by keeping one: the rename fails
// (the path is a directory) and so does the clean-up's removal.
TEST(AtomicFile, TemporaryFileTakesTheCallersPrefix) {
  TestDir dir;
  FaultDisk disk(DefaultDisk());
  ASSERT_TRUE(atomicFileData(disk, dir / "b", AsBytes("y"), ".mesh-"));
  EXPECT_EQ(ReadAll(dir / "b"), "y");
  ASSERT_TRUE(std::filesystem::create_directory(dir / "c"));
  for (const std::string prefix : {".mesh-", ".pending-"}) {
    SCOPED_TRACE(prefix);
    disk.FailCall(1, DiskOp::kRemove);
    if (prefix == ".pending-") {
      ASSERT_FALSE(atomicFileData(disk, dir / "c", AsBytes("z")));  // the default prefix
    } else {
      ASSERT_FALSE(atomicFileData(disk, dir / "c", AsBytes("z"), prefix));
    }
    ASSERT_TRUE(disk.fired());
    const std::string names = List(dir.path());
    ASSERT_EQ(names.find(prefix), 0u) << names;               // Dot names sort first.
    ASSERT_EQ(names.size(), prefix.size() + 6 + 4) << names;  // prefix, 6 random, " b c"
    std::filesystem::remove(dir / names.substr(0, prefix.size() + 6));
  }
}

// Writers of one path each use their own temporary file; the last rename wins whole.
TEST(AtomicFile, ConcurrentWritersOfOnePathLeaveOneWholeContent) {
  TestDir dir;
  const std::string path = dir / "state";
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(4096 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& content : contents) {
    writers.emplace_back([&, content] {
      for (int round = 0; round < 20; ++round) {
        if (!atomicFileData(*DefaultDisk(), path, std::string_view(content))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(contents.begin(), contents.end(), ReadAll(path)), contents.end());
  EXPECT_EQ(List(dir.path()), "state");
}

TEST(SyncDirectory, ReportsOpenFailure) {
  TestDir dir;
  EXPECT_TRUE(syncDirectory(*DefaultDisk(), dir.path()));
  auto r = syncDirectory(*DefaultDisk(), dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsNotExist());
  WriteAll(dir / "file", "x");
  EXPECT_FALSE(syncDirectory(*DefaultDisk(), dir / "file"));
}

}  // namespace
}  // namespace qtb::store
