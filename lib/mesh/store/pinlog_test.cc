/*
 * Exercises loading and appending of the pin log against real files in a temporary directory,
 * comparing the pins returned with the bytes left on disk. The first tests use the default disk
 * and plant logs, JSON files or directories by hand, so torn tails and malformed lines are set up
 * exactly. The later ones put a FaultDisk in between to fail chosen calls, and the last also cuts
 * the power. What they share is the rule that a failed append leaves earlier whole lines intact
 * and a log that still loads.
 */
#include "mesh/store/pinlog.h"

#include <gtest/gtest.h>

#include <filesystem>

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

std::string Hash(char c) { return std::string(64, c); }
// One complete log record: 64 characters and a line feed, 65 bytes, which is where sizes such as
// 130 in the load cases come from.
std::string Line(char c) { return Hash(c) + "\n"; }

// The pins as "hash=bool" joined with spaces, hashes shortened to their first 4 digits.
std::string Render(const std::map<std::string, bool>& pins) {
  std::string out;
  // The map iterates in byte order, so upper-case hashes come out before lower-case ones whatever
  // their order in the log.
  for (const auto& [hash, pinned] : pins) {
    if (!out.empty()) out += ' ';
    out += hash.substr(0, 4) + (pinned ? "=1" : "=0");
  }
  return out;
}

TEST(PinLog, MissingFilesGiveNoPinsAndCreateNothing) {
  TestDir dir;
  auto pins = loadFilesystemPins(*DefaultDisk(), dir.path());
  ASSERT_TRUE(pins) << pins.error().message;
  EXPECT_TRUE(pins->empty());
  EXPECT_EQ(List(dir.path()), "");
}

// The tail is cut before any line is checked, so even a load that fails may shorten the log:
// "zz\n" plus 5 digits is 8 bytes, is cut to 3, and only then is "zz" refused. A log ending in a
// line feed is never cut, so the refused 131-byte and 64-byte logs keep their size. JSON entries
// go in first and log lines overwrite them with true; a null is dropped, while a false stays in
// the map.
TEST(PinLog, LoadCutsTornTailsAndChecksLines) {
  const std::string bad_log = "invalid filesystem durability pin log; preserving storage";
  const std::string bad_json = "invalid filesystem durability pins; preserving storage";
  struct Case {
    const char* name;
    std::string log;          // "-": no log file
    std::string json;         // "-": no JSON file
    std::string pins;         // rendered, or the error
    std::int64_t size_after;  // of the log; -1 when absent
  } cases[] = {
      {"two lines and a torn third", Line('a') + Line('b') + Hash('c').substr(0, 30), "-",
       "aaaa=1 bbbb=1", 130},
      {"only a torn line", std::string(40, 'd'), "-", "", 0},
      {"empty log", "", "-", "", 0},
      {"repeated line", Line('a') + Line('a'), "-", "aaaa=1", 130},
      {"upper case kept as written", Line('A'), "-", "AAAA=1", 65},
      {"empty line", Line('a') + "\n" + Line('b'), "-", bad_log, 131},
      {"short line", Hash('a').substr(1) + "\n", "-", bad_log, 64},
      {"bad line before a torn tail", "zz\n" + Hash('a').substr(0, 5), "-", bad_log, 3},
      {"json values join the pins", Line('a'), R"({"bbbb":true,"cccc":false,"dddd":null})",
       "aaaa=1 bbbb=1 cccc=0", 65},
      {"log pins a chunk the json leaves unpinned", Line('c'), R"({")" + Hash('c') + R"(":false})",
       "cccc=1", 65},
      {"json alone", "-", R"({"eeee":true})", "eeee=1", -1},
      {"json list", "-", "[]", bad_json, -1},
      {"json of texts", "-", R"({"a":"true"})", bad_json, -1},
      {"json cut short", "-", R"({"a":true)", bad_json, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string log = dir / "filesystem-pins.log";
    if (c.log != "-") WriteAll(log, c.log);
    if (c.json != "-") WriteAll(dir / "filesystem-pins.json", c.json);
    auto pins = loadFilesystemPins(*DefaultDisk(), dir.path());
    // Pins and error text share one expected field, so a load that fails where pins were expected
    // shows its message in the mismatch.
    EXPECT_EQ(pins ? Render(*pins) : pins.error().message, c.pins);
    if (c.size_after < 0) {
      EXPECT_FALSE(Exists(log));
    } else {
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(log)), c.size_after);
    }
  }
}

TEST(PinLog, UnreadableFilesStopTheLoad) {
  for (std::string name : {"filesystem-pins.log", "filesystem-pins.json"}) {
    SCOPED_TRACE(name);
    TestDir dir;
    // A directory under the file's name exists but cannot be read as a file, so the error is not
    // "does not exist" and must stop the load instead of giving no pins.
    ASSERT_TRUE(std::filesystem::create_directory(dir / name));
    auto pins = loadFilesystemPins(*DefaultDisk(), dir.path());
    ASSERT_FALSE(pins);
    EXPECT_NE(pins.error().os_errno, 0) << pins.error().message;
    EXPECT_NE(pins.error().message.find(name), std::string::npos) << pins.error().message;
  }
  // A storage directory that is a regular file is not a missing file either.
  TestDir dir;
  WriteAll(dir / "root", "");
  // Looking up a name below a regular file gives ENOTDIR, not ENOENT.
  EXPECT_FALSE(loadFilesystemPins(*DefaultDisk(), dir / "root"));
}

TEST(PinLog, AppendCreatesPrivateLogAndReplacesTornTail) {
  TestDir dir;
  const std::string log = dir / "filesystem-pins.log";
  ASSERT_TRUE(appendFilesystemPins(*DefaultDisk(), dir.path(), {Hash('a')}));
  EXPECT_EQ(ReadAll(log), Line('a'));
  EXPECT_EQ(Mode(log), 0600u);

  // The log is now 75 bytes. The append reads its last 65, from offset 10, finds the line feed at
  // offset 64 and cuts to 65, so the new lines start right after the first one.
  WriteAll(log, Line('a') + Hash('f').substr(0, 10));
  ASSERT_TRUE(appendFilesystemPins(*DefaultDisk(), dir.path(), {Hash('b'), Hash('C')}));
  EXPECT_EQ(ReadAll(log), Line('a') + Line('b') + Line('C'));
  EXPECT_EQ(Render(loadFilesystemPins(*DefaultDisk(), dir.path()).value()), "CCCC=1 aaaa=1 bbbb=1");

  // An empty list is a valid append that adds no bytes.
  ASSERT_TRUE(appendFilesystemPins(*DefaultDisk(), dir.path(), {}));
  EXPECT_EQ(ReadAll(log).size(), 3u * 65);
}

// All hashes are checked before the log is opened, so a good hash ahead of a bad one is not
// written either, and no log is created. The message quotes the bad text: control bytes and bytes
// that are not UTF-8 are escaped, while a printable character such as é is kept.
TEST(PinLog, AppendRefusesBadHashesAndWritesNothing) {
  struct Case {
    std::vector<std::string> hashes;
    std::string error;
  } cases[] = {
      {{Hash('a'), Hash('b').substr(1)}, "invalid chunk hash \"" + Hash('b').substr(1) + "\""},
      {{Hash('g')}, "invalid chunk hash \"" + Hash('g') + "\""},
      {{"a\"b\n\x01\xff\\"}, R"(invalid chunk hash "a\"b\n\x01\xff\\")"},
      {{"é"}, "invalid chunk hash \"é\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TestDir dir;
    auto r = appendFilesystemPins(*DefaultDisk(), dir.path(), c.hashes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(List(dir.path()), "");
    WriteAll(dir / "filesystem-pins.log", Line('e'));
    EXPECT_FALSE(appendFilesystemPins(*DefaultDisk(), dir.path(), c.hashes));
    EXPECT_EQ(ReadAll(dir / "filesystem-pins.log"), Line('e'));
  }
}

// Two new lines are 130 bytes, so the torn write leaves 65: exactly one whole line for 'c'. No
// tail check could tell it from an acknowledged pin, so the append itself must cut back to the old
// length. With the data flush failing, all 130 bytes are there to be cut.
TEST(PinLog, TornInjectedWriteIsCutBack) {
  TestDir dir;
  const std::string log = dir / "filesystem-pins.log";
  WriteAll(log, Line('a') + Hash('b').substr(0, 20));
  FaultDisk disk(DefaultDisk());
  for (DiskOp op : {DiskOp::kWriteAt, DiskOp::kDataSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    disk.FailCall(1, op);
    auto r = appendFilesystemPins(disk, dir.path(), {Hash('c'), Hash('d')});
    ASSERT_FALSE(r);
    EXPECT_TRUE(disk.fired());
    EXPECT_EQ(ReadAll(log), Line('a'));
    EXPECT_EQ(disk.open_descriptors(), 0);
  }
  disk.Reset();
  ASSERT_TRUE(appendFilesystemPins(disk, dir.path(), {Hash('c')}));
  EXPECT_EQ(ReadAll(log), Line('a') + Line('c'));
}

// Walks one failure through every call of an append, for a log that exists and one that does
// not: the log holds its previous lines or all the new ones, never a part, and no descriptor leaks.
TEST(PinLog, FailureAtEveryCallOfAnAppend) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing log" : "new log");
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(n);
      // Ends the walk if the armed failure keeps firing.
      ASSERT_LT(n, 100);
      TestDir dir;
      const std::string log = dir / "filesystem-pins.log";
      const std::string before = exists ? Line('a') + "torn" : "";
      if (exists) WriteAll(log, before);
      FaultDisk disk(DefaultDisk());
      disk.FailCall(n);
      auto r = appendFilesystemPins(disk, dir.path(), {Hash('b'), Hash('c')});
      EXPECT_EQ(disk.open_descriptors(), 0);
      const std::string lines = (exists ? Line('a') : "") + Line('b') + Line('c');
      // A log not yet created counts as empty, which matches the state before the append.
      std::string content = Exists(log) ? ReadAll(log) : "";
      if (r) {
        EXPECT_EQ(content, lines);
      } else {
        // The old content, torn tail included, remains when a call before the cut fails; the bare
        // first line after a cut or a rollback; all the new lines when only a late call such as
        // the final Close fails.
        EXPECT_TRUE(content == before || content == (exists ? Line('a') : "") || content == lines)
            << content;
        // Whatever the failure left, the next load reads whole lines only.
        EXPECT_TRUE(loadFilesystemPins(*DefaultDisk(), dir.path()));
      }
      // The walk stops when n passes the last call, not at the first success, so no call is
      // skipped.
      if (!disk.fired()) {
        ASSERT_TRUE(r) << r.error().message;
        break;
      }
    }
    // n ends one past the number of calls made. With the existing log these are open, seek, read,
    // truncate, write, data flush and close, so n reaches 8; a small n would mean the walk missed
    // steps.
    EXPECT_GT(n, 4);
  }
}

// An append that created the log but failed before its directory entry was durable leaves an
// empty log behind. The next append is acknowledged, so a power cut after it must keep its pins:
// it flushes the directory as the creating one would have.
TEST(PinLog, AppendAfterAFailedCreationSurvivesAPowerCut) {
  struct Case {
    const char* name;
    DiskOp op;  // The first call of this kind fails in the creating append.
  } cases[] = {{"write", DiskOp::kWriteAt},
               {"log flush", DiskOp::kDataSync},
               {"directory flush", DiskOp::kSync}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    FaultDisk disk(DefaultDisk());
    // Must come before the first append, since crash mode follows only descriptors opened after
    // it.
    disk.TrackDurability();
    disk.FailCall(1, c.op);
    ASSERT_FALSE(appendFilesystemPins(disk, dir.path(), {Hash('a')}));
    ASSERT_TRUE(disk.fired());
    disk.Reset();
    ASSERT_TRUE(appendFilesystemPins(disk, dir.path(), {Hash('b')}));
    ASSERT_TRUE(disk.PowerCut());
    auto pins = loadFilesystemPins(*DefaultDisk(), dir.path());
    ASSERT_TRUE(pins) << pins.error().message;
    // The pin for 'a' was never acknowledged and was cut back, so only 'b' may appear. Had the
    // second append skipped the directory flush, the log's name would vanish in the cut and no
    // pins would load.
    EXPECT_EQ(Render(*pins), "bbbb=1");
  }
}

}  // namespace
}  // namespace qtb::store
