/*
 * Tests how a store keeps chunks as files named by their hash under objects/, and how its accounts
 * (free room, object count, version) follow those files. A test opens a store on a fresh
 * directory, puts chunks, then often changes the files behind the store's back or makes a disk
 * call fail. It then checks both what the store reports and what lies on disk. Opening a second
 * store on the same root shows which state comes back from the files. Error messages are compared
 * as exact text, so rewording one in the store breaks these tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using testdir::Exists;
using testdir::ReadAll;
using testdir::WriteAll;
using testing::Chunk;
using testing::MakeChunk;

// Chunks of one size with ascending names.
std::vector<Chunk> SortedChunks(int n, std::size_t size) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < n; ++i) chunks.push_back(MakeChunk(size));
  // Eviction goes by name, so sorting by hash makes an index in the result stand for a chunk's
  // place in the eviction order.
  std::sort(chunks.begin(), chunks.end(),
            [](const Chunk& a, const Chunk& b) { return a.hash < b.hash; });
  return chunks;
}

// gtest builds a new fixture for each test, so dir_ and the paths below it are not shared between
// tests. Within one test, repeated Open calls use the same root and so meet the same files.
class BlobTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_ / "node"; }
  std::string object(const std::string& hash) const { return root() + "/objects/" + hash; }
  // A failed opening is recorded as a test failure and comes back as null. A quota of 0 selects
  // the default quota.
  std::unique_ptr<Store> Open(std::int64_t quota = 0) {
    auto store = OpenStore(root(), quota);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  // Name, size and bytes come from the same chunk and so agree; tests of a mismatch call PutBlob
  // directly.
  static Result<> Put(Store& store, const Chunk& c) {
    return store.PutBlob(c.hash, c.size(), c.bytes);
  }

  testdir::TestDir dir_;
};

TEST_F(BlobTest, SizeBoundsAndMismatches) {
  auto store = Open();
  // Sizes 28 and 1,048,604 are the inclusive limits, so 27 and 1,048,605 are the nearest refused
  // values on either side.
  for (std::size_t size : {std::size_t{27}, std::size_t{1'048'605}}) {
    const Chunk c = MakeChunk(size);
    EXPECT_EQ(Put(*store, c).error().message, "invalid chunk") << size;
  }
  // The declared size is within the limits, and the message is not the mismatch one, so the name
  // is judged before the bytes are compared with it.
  EXPECT_EQ(store->PutBlob("xyz", 28, {}).error().message, "invalid chunk");
  for (std::size_t size : {std::size_t{28}, std::size_t{1'048'604}}) {
    const Chunk c = MakeChunk(size);
    EXPECT_TRUE(Put(*store, c)) << size;
    EXPECT_EQ(ReadAll(object(c.hash)).size(), size);
  }
  Chunk c = MakeChunk(100);
  Bytes longer = c.bytes;
  longer.push_back(1);
  EXPECT_EQ(store->PutBlob(c.hash, 100, longer).error().message,
            "ciphertext hash or length mismatch");
  Bytes altered = c.bytes;
  // The length stays 100, so only the hash can reveal this change; the case above differs in
  // length, 101 bytes against a declared 100.
  altered[0] ^= 1;
  EXPECT_EQ(store->PutBlob(c.hash, 100, altered).error().message,
            "ciphertext hash or length mismatch");
  EXPECT_FALSE(Exists(object(c.hash)));
  EXPECT_EQ(store->ObjectCount(), 2);
  // The refused puts charged nothing: just the two accepted chunks, 1,048,632 bytes together, are
  // taken off.
  EXPECT_EQ(store->Free(), kDefaultQuota - 28 - 1'048'604);
}

TEST_F(BlobTest, DurableNodeFillsToTheByte) {
  auto store = Open(300);
  // 200 + 100 fills the quota of 300 exactly, and 28 is the smallest valid size, so c is refused
  // for lack of room and not for its size. If the repeated put of a were charged again, 400 bytes
  // would exceed the quota.
  const Chunk a = MakeChunk(200), b = MakeChunk(100), c = MakeChunk(28);
  ASSERT_TRUE(Put(*store, a));
  ASSERT_TRUE(Put(*store, a)) << "storing it again takes no room";
  ASSERT_TRUE(Put(*store, b)) << "exactly the quota";
  EXPECT_EQ(store->Free(), 0);
  EXPECT_EQ(store->Quota(), 300) << "the limit, not what is left of it";
  EXPECT_EQ(Put(*store, c).error().message,
            "peer storage quota is full; unsynchronized files are retained");
  EXPECT_EQ(store->ObjectCount(), 2);
  EXPECT_FALSE(Exists(object(c.hash)));
}

TEST_F(BlobTest, EvictionGoesByNameAndSkipsRetainedChunks) {
  const auto chunks = SortedChunks(5, 100);
  auto store = Open(500);
  // Without this call a full store refuses new chunks, as the previous test shows; with it,
  // unretained chunks make way.
  store->SetEvict(true);
  for (const auto& c : chunks) ASSERT_TRUE(Put(*store, c));
  // Two separate ways to retain a chunk, an upload pin and a filesystem protection, must both hold
  // eviction off.
  ASSERT_TRUE(store->Pin({chunks[0].blob()}, true));
  ASSERT_TRUE(store->protectFilesystem({chunks[2].blob()}));

  // 150 bytes of room need two unretained chunks: 1 and 3 go, 0 and 2 are retained.
  const Chunk big = MakeChunk(150);
  ASSERT_TRUE(Put(*store, big));
  std::vector<std::string> expected = {chunks[0].hash, chunks[2].hash, chunks[4].hash, big.hash};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store->objectHashes(), expected);
  EXPECT_EQ(store->ObjectRemovals(), 2u);
  // Three old chunks of 100 and the new one of 150 make 450. Removing one chunk would have freed
  // 100, too little for 150.
  EXPECT_EQ(store->Free(), 500 - 450);

  // Only retained chunks (and the newest) remain after the next eviction; then nothing fits.
  ASSERT_TRUE(Put(*store, MakeChunk(200)));
  // The two retained chunks hold 200 of the 500, so at most 300 can ever be freed; 301 is one byte
  // too many.
  const Chunk last = MakeChunk(301);
  EXPECT_EQ(Put(*store, last).error().message,
            "peer storage quota is full; unsynchronized files are retained");
  EXPECT_TRUE(store->hasObject(chunks[0].hash, 100));
  EXPECT_TRUE(store->hasObject(chunks[2].hash, 100));
  auto reopened = Open(500);
  // Compared with the live store and not with fixed numbers, because which evictable chunks are
  // left depends on where the names of the later chunks sort.
  EXPECT_EQ(reopened->Free(), store->Free());
  EXPECT_EQ(reopened->objectHashes(), store->objectHashes());
}

TEST_F(BlobTest, DamagedFileIsReplacedAndUsageCorrected) {
  const Chunk c = MakeChunk(1000);
  {
    auto store = Open();
    ASSERT_TRUE(Put(*store, c));
  }
  WriteAll(object(c.hash), std::string(400, 'x'));
  auto store = Open();
  // Opening counts the size found on disk, 400, not the 1000 once stored.
  EXPECT_EQ(store->Free(), kDefaultQuota - 400);
  EXPECT_EQ(store->Blob(c.hash).error().message, "ciphertext integrity failure");
  // Neither size is accepted: 400 fits the file but its bytes do not match the name, and 1000 does
  // not fit the file.
  EXPECT_FALSE(store->HasBlob(c.hash, 400));
  EXPECT_FALSE(store->HasBlob(c.hash, 1000));
  ASSERT_TRUE(Put(*store, c));
  // The replacement takes back the 400 counted before charging 1000; adding without that would
  // show 1400 used.
  EXPECT_EQ(store->Free(), kDefaultQuota - 1000);
  EXPECT_EQ(*store->Blob(c.hash), c.bytes);
}

TEST_F(BlobTest, VerificationStampFollowsTheModificationTime) {
  auto store = Open();
  const Chunk c = MakeChunk(500);
  ASSERT_TRUE(Put(*store, c));
  ASSERT_TRUE(store->Blob(c.hash));
  // Taken before the file is overwritten, since writing it changes the modification time that has
  // to be put back.
  struct stat st {};
  ASSERT_EQ(::stat(object(c.hash).c_str(), &st), 0);

  // Same size, same modification time: trusted without reading the file again.
  std::string damaged = ReadAll(object(c.hash));
  damaged[10] ^= 1;
  WriteAll(object(c.hash), damaged);
  // utimensat expects the access time first and the modification time second.
  const timespec keep[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, object(c.hash).c_str(), keep, 0), 0);
  EXPECT_TRUE(store->HasBlob(c.hash, 500));
  // The stamp does not stand in for the size, which is still compared with the one asked for.
  EXPECT_FALSE(store->HasBlob(c.hash, 499));

  // A new modification time makes it read and verify again.
  timespec later[2] = {st.st_atim, st.st_mtim};
  // One nanosecond is enough to differ. The remainder keeps the field within the range utimensat
  // accepts: 999,999,999 becomes 0, not 1,000,000,000.
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, object(c.hash).c_str(), later, 0), 0);
  EXPECT_FALSE(store->HasBlob(c.hash, 500));
  EXPECT_EQ(store->Blob(c.hash).error().message, "ciphertext integrity failure");
  // A malformed name is an error of its own, while a well-formed name that is not stored gives a
  // not-exist error.
  EXPECT_EQ(store->Blob("zz").error().message, "invalid chunk hash");
  EXPECT_TRUE(store->Blob(std::string(64, 'a')).error().IsNotExist());
}

// A window of a stored chunk is read in place; it is refused outside the chunk, for a chunk not
// held with that size, and for a damaged file whose stamp no longer matches.
TEST_F(BlobTest, BlobRangeReadsAVerifiedWindow) {
  auto store = Open();
  const Chunk c = MakeChunk(5000);
  ASSERT_TRUE(Put(*store, c));
  const Bytes whole(c.bytes.begin(), c.bytes.end());
  struct Case {
    std::int64_t size, offset, length;
    std::string expected;  // "" when the bytes at [offset, offset + length) come back.
  };
  // The end of a window may touch the end of the chunk: 904 + 4096 = 5000 passes and 904 + 4097 =
  // 5001 does not. An empty window at offset 5000 is allowed too. In the last case the window
  // would fit, so the wrong size alone causes the refusal.
  const std::vector<Case> cases = {
      {5000, 0, 4096, ""},
      {5000, 904, 4096, ""},
      {5000, 4999, 1, ""},
      {5000, 5000, 0, ""},
      {5000, 904, 4097, "chunk range out of bounds"},
      {5000, -1, 10, "chunk range out of bounds"},
      {4999, 0, 10, "chunk is not held"},
  };
  for (const auto& k : cases) {
    auto got = store->BlobRange(c.hash, k.size, k.offset, k.length);
    if (k.expected.empty()) {
      ASSERT_TRUE(got) << k.offset << ": " << got.error().message;
      EXPECT_EQ(*got, Bytes(whole.begin() + k.offset, whole.begin() + k.offset + k.length));
    } else {
      // An unexpected success is turned into "ok", so the comparison fails with readable text and
      // error() is not asked of a good result.
      EXPECT_EQ(got ? "ok" : got.error().message, k.expected) << k.offset;
    }
  }
  EXPECT_EQ(store->BlobRange(std::string(64, 'a'), 5000, 0, 1).error().message,
            "chunk is not held");
  // Damaged with a new modification time: verified again, and refused.
  std::string damaged = ReadAll(object(c.hash));
  damaged[10] ^= 1;
  WriteAll(object(c.hash), damaged);
  struct stat st {};
  ASSERT_EQ(::stat(object(c.hash).c_str(), &st), 0);
  timespec later[2] = {st.st_atim, st.st_mtim};
  // A whole second is added so that the time differs from the old stamp even if the rewrite fell
  // within the same clock tick.
  later[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, object(c.hash).c_str(), later, 0), 0);
  // Damage shows here as a chunk that is not held, whereas Blob reports an integrity failure.
  EXPECT_EQ(store->BlobRange(c.hash, 5000, 0, 1).error().message, "chunk is not held");
}

// An unchecked read returns the file's bytes as they are, damaged ones too (the reader
// authenticates them), and refuses a chunk not held with exactly that size.
TEST_F(BlobTest, UncheckedChunkReadsTheFileAsItIs) {
  auto store = Open();
  const Chunk c = MakeChunk(5000);
  ASSERT_TRUE(Put(*store, c));
  auto got = store->UncheckedChunk(c.hash, 5000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, Bytes(c.bytes.begin(), c.bytes.end()));
  // One byte less, one byte more, an unknown name and a malformed name all give the same message;
  // unlike Blob, this call does not single out a bad name.
  for (const auto& [hash, size] : std::vector<std::pair<std::string, std::int64_t>>{
           {c.hash, 4999}, {c.hash, 5001}, {std::string(64, 'a'), 5000}, {"zz", 5000}}) {
    got = store->UncheckedChunk(hash, size);
    EXPECT_EQ(got ? "ok" : got.error().message, "chunk is not held") << hash << " " << size;
  }
  std::string damaged = ReadAll(object(c.hash));
  // Flipping a bit keeps the length at 5000, so the size check still passes and the altered bytes
  // come back.
  damaged[10] ^= 1;
  WriteAll(object(c.hash), damaged);
  got = store->UncheckedChunk(c.hash, 5000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(AsText(*got), damaged);
}

TEST_F(BlobTest, PinsAndRemoval) {
  auto store = Open();
  const Chunk a = MakeChunk(100), b = MakeChunk(100), c = MakeChunk(100);
  for (const auto* x : {&a, &b, &c}) ASSERT_TRUE(Put(*store, *x));
  EXPECT_FALSE(store->hasUploadPins());
  // b was never pinned, so this removal changes nothing, yet the file is written with an empty
  // object.
  ASSERT_TRUE(store->Pin({b.blob()}, false));
  EXPECT_EQ(ReadAll(root() + "/pins.json"), "{}") << "rewritten although nothing changed";
  ASSERT_TRUE(store->Pin({a.blob()}, true));
  EXPECT_EQ(ReadAll(root() + "/pins.json"), "{\"" + a.hash + "\":true}");
  // One pinned chunk in the list is enough: b has no pin but a has.
  EXPECT_TRUE(store->Pinned({b.blob(), a.blob()}));
  EXPECT_FALSE(store->Pinned({b.blob()}));
  ASSERT_TRUE(store->protectFilesystem({b.blob()}));
  // a is held by its upload pin and b by the filesystem protection; removal refuses both with the
  // same message.
  for (const auto* x : {&a, &b}) {
    EXPECT_TRUE(store->retained(x->hash));
    EXPECT_EQ(store->removeBlob(x->hash).error().message, "pending upload retained");
  }
  const auto version = store->ObjectsVersion();
  ASSERT_TRUE(store->removeBlob(c.hash));
  EXPECT_FALSE(Exists(object(c.hash)));
  EXPECT_EQ(store->ObjectsVersion(), version + 1);
  EXPECT_EQ(store->ObjectRemovals(), 1u);
  EXPECT_EQ(store->Free(), kDefaultQuota - 200);
  EXPECT_TRUE(store->removeBlob(c.hash).error().IsNotExist());

  // Both kinds of retention must be read back from disk, or a restart would leave these chunks
  // open to removal.
  auto reopened = Open();
  EXPECT_TRUE(reopened->retained(a.hash));
  EXPECT_TRUE(reopened->retained(b.hash));
}

TEST_F(BlobTest, BlobPermissionNamesTheRecordsChunks) {
  auto store = Open();
  const record::Key owner = record::NewKey({});
  const record::Record file = record::testing::NewFile(owner);
  ASSERT_TRUE(store->ApplyBatch({file}, true));
  // The permission yields the size the record gives for the chunk. An unknown chunk or an unknown
  // record yields nothing, as the next two checks show.
  EXPECT_EQ(store->BlobPermission(file.Hash(), file.blobs[0].hash), file.blobs[0].size);
  EXPECT_FALSE(store->BlobPermission(file.Hash(), std::string(64, 'a')));
  EXPECT_FALSE(store->BlobPermission(std::string(64, 'a'), file.blobs[0].hash));
}

TEST_F(BlobTest, QuotaBelowOneMeansOneTebibyte) {
  for (std::int64_t quota : {std::int64_t{0}, std::int64_t{-5}}) {
    auto store = Open(quota);
    EXPECT_EQ(store->Quota(), 1'099'511'627'776) << quota;
    EXPECT_EQ(store->Free(), 1'099'511'627'776) << quota;
  }
  // The smallest quota taken literally; 0 and -5 above fall back to 2^40 bytes.
  EXPECT_EQ(Open(1)->Free(), 1);
  EXPECT_EQ(Open(1)->Quota(), 1);
}

TEST_F(BlobTest, FreeIsNegativeWhenOpeningOverQuota) {
  // The directory is made by hand because the files must be there before the first opening.
  std::filesystem::create_directories(root() + "/objects");
  const Chunk c = MakeChunk(100);
  WriteAll(object(c.hash), std::string(c.bytes.begin(), c.bytes.end()));
  WriteAll(root() + "/objects/.pending-x", "temporary");
  auto store = Open(60);
  // 60 - 100 = -40, with no clamp at zero. Had the 9 bytes of the pending file been counted, it
  // would be -49 and two objects.
  EXPECT_EQ(store->Free(), -40);
  EXPECT_EQ(store->ObjectCount(), 1);
}

TEST_F(BlobTest, WriteFailuresKeepTheAccounts) {
  // A failure before the rename leaves nothing; a failed directory flush after it is returned,
  // but the chunk in place is counted, so the accounts match the files.
  struct Case {
    const char* name;
    DiskOp op;
    // Counts calls of the same kind from the moment the fault is set: the first flush of a put is
    // the file's, the second the directory's.
    int nth;
    bool in_place;
  } cases[] = {
      {"write", DiskOp::kWrite, 1, false},
      {"file flush", DiskOp::kSync, 1, false},
      {"rename", DiskOp::kRename, 1, false},
      {"directory flush", DiskOp::kSync, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    // Declared before the store, which works through it, so that it is destroyed after the store.
    FaultDisk disk(DefaultDisk());
    auto store = OpenStore(disk, root(), 1000);
    ASSERT_TRUE(store);
    const Chunk chunk = MakeChunk(100);
    disk.FailCall(c.nth, c.op);
    ASSERT_FALSE((*store)->PutBlob(chunk.hash, chunk.size(), chunk.bytes));
    EXPECT_EQ(Exists(object(chunk.hash)), c.in_place);
    EXPECT_EQ((*store)->hasObject(chunk.hash, 100), c.in_place);
    EXPECT_EQ((*store)->Free(), c.in_place ? 900 : 1000);
    EXPECT_EQ(testdir::List(root() + "/objects").find(".pending-"), std::string::npos);
    EXPECT_EQ(disk.open_descriptors(), 0);
    // The retry must succeed and end at 900 in all four cases. After the directory flush failure
    // the chunk is already counted, so charging it again would give 800.
    ASSERT_TRUE((*store)->PutBlob(chunk.hash, chunk.size(), chunk.bytes));
    EXPECT_EQ((*store)->Free(), 900);
  }
}

TEST_F(BlobTest, ConcurrentStoresKeepTheAccounts) {
  const auto chunks = SortedChunks(16, 4096);
  // Room for exactly 16 chunks: if two threads storing the same chunk both charged it, a later put
  // would be refused.
  auto store = Open(16 * 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 16; ++i) {
        // Each thread starts one chunk further on and wraps around, thread 7 going from 7 to 15
        // and then 0 to 6, so the threads mix repeats with first writes.
        const Chunk& c = chunks[(i + t) % 16];
        EXPECT_TRUE(Put(*store, c));
        EXPECT_TRUE(store->HasBlob(c.hash, c.size()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Free(), 0);
  EXPECT_EQ(store->ObjectCount(), 16);
  EXPECT_EQ(Open(16 * 4096)->Free(), 0);
}

TEST_F(BlobTest, StoredChunkIsNeitherReadNorWrittenAgain) {
  const Chunk c = MakeChunk(300);
  Bytes wrong(c.bytes.size(), 0);  // The right length, other bytes: shows they are not read.
  {
    FaultDisk disk(DefaultDisk());
    auto store = OpenStore(disk, root(), 0);
    ASSERT_TRUE(store);
    const auto version = (*store)->ObjectsVersion();
    ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), c.bytes));
    EXPECT_EQ((*store)->ObjectsVersion(), version + 1) << "one step per chunk written";
    // Clears the call count, so that the check below sees the second put alone.
    disk.Reset();
    ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), wrong));
    EXPECT_EQ(disk.calls(), 0) << "nothing touched the disk";
    EXPECT_EQ((*store)->ObjectsVersion(), version + 1);
  }

  // After a restart the file, found by its name and size, counts as stored just the same.
  FaultDisk disk(DefaultDisk());
  auto store = OpenStore(disk, root(), 0);
  ASSERT_TRUE(store);
  const auto version = (*store)->ObjectsVersion();
  // A chunk is written to a temporary file and renamed into place, so a rewrite would show as a
  // new inode number even with equal contents.
  const ino_t inode = [&] {
    struct stat st {};
    ::stat(object(c.hash).c_str(), &st);
    return st.st_ino;
  }();
  disk.Reset();
  ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), wrong));
  EXPECT_EQ(disk.calls(), 0);
  EXPECT_EQ((*store)->ObjectsVersion(), version);
  struct stat st {};
  ::stat(object(c.hash).c_str(), &st);
  EXPECT_EQ(st.st_ino, inode) << "the file was not replaced";
  EXPECT_EQ((*store)->Free(), kDefaultQuota - 300);

  // Damage of the same size is the reader's to find; another size is stored anew.
  std::string damaged = ReadAll(object(c.hash));
  damaged[0] ^= 1;
  WriteAll(object(c.hash), damaged);
  ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), c.bytes));
  EXPECT_EQ((*store)->Blob(c.hash).error().message, "ciphertext integrity failure");
  EXPECT_FALSE((*store)->HasBlob(c.hash, c.size()));
  // Five bytes instead of 300 end the shortcut: the offered bytes are checked again, so the wrong
  // ones that passed above are now refused.
  WriteAll(object(c.hash), "short");
  EXPECT_EQ((*store)->PutBlob(c.hash, c.size(), wrong).error().message,
            "ciphertext hash or length mismatch");
  ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), c.bytes));
  EXPECT_EQ(*(*store)->Blob(c.hash), c.bytes);
  // Of the puts since the restart, just the last wrote a file; the skipped and refused ones leave
  // the version alone.
  EXPECT_EQ((*store)->ObjectsVersion(), version + 1);
}

TEST_F(BlobTest, ChunkWhoseFlushFailedIsStoredAgain) {
  FaultDisk disk(DefaultDisk());
  auto store = OpenStore(disk, root(), 0);
  ASSERT_TRUE(store);
  const Chunk c = MakeChunk(100);
  disk.FailCall(2, DiskOp::kSync);  // The file's flush passes, the directory's fails.
  ASSERT_FALSE((*store)->PutBlob(c.hash, c.size(), c.bytes));
  // The chunk is in place and counted although the put failed, so its presence alone must not let
  // the next put skip the disk.
  EXPECT_TRUE((*store)->hasObject(c.hash, 100));
  disk.Reset();
  ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), c.bytes));
  EXPECT_GT(disk.calls(), 0) << "written and flushed again";
  disk.Reset();
  // Once a put has been flushed in full, a repeat costs no disk call again.
  ASSERT_TRUE((*store)->PutBlob(c.hash, c.size(), c.bytes));
  EXPECT_EQ(disk.calls(), 0);
}

}  // namespace
}  // namespace qtb::store
