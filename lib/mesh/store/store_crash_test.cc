// Power cuts at every disk call of a store's life: after reopening, nothing acknowledged is lost,
// nothing is half applied, and no temporary or torn file is taken as data.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include "mesh/store/fault_disk.h"
#include "mesh/store/pinlog.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using record::Record;
using namespace record::testing;
using namespace store::testing;

// One life of a node's store: every durable writer in turn, and each kind twice, so that the
// second run of a writer finds its files and directories already there.
class Life {
 public:
  enum Step {
    kOpen,
    kChunk1,    // PutBlob c1, the first write after the opening made the directories.
    kBatch,     // Records a and b, one batch.
    kPin,       // Upload pin on c1 ("pins.json").
    kGenesis,   // Canonical generation 1 of the space, with record g1.
    kProtect1,  // Durability pin of c1: creates the pin log.
    kBatch2,    // The next revision of a.
    kChunk2,    // PutBlob c2.
    kGeneration2,
    kProtect2,  // Appends to the pin log.
    kUnpin,     // Upload pin of c1 removed ("pins.json" rewritten).
    kSteps,
  };

  Life() {
    a_ = NewFile(owner_);
    b_ = NewFile(owner_);
    a2_ = Next(a_, owner_);
    g1_ = NewFile(space_.key);
    g2_ = Next(g1_, space_.key);
  }

  // Runs the steps on disk until one fails, and returns how many were acknowledged.
  int Run(Disk& disk, const std::string& root) const {
    auto opened = OpenStore(disk, root, 0);
    if (!opened) return kOpen;
    Store& store = **opened;
    const std::pair<Step, std::function<Result<>()>> steps[] = {
        {kChunk1, [&] { return store.PutBlob(c1_.hash, c1_.size(), c1_.bytes); }},
        {kBatch,
         [&] {
           return store.ApplyBatch({a_, b_}, true);
         }},
        {kPin, [&] { return store.Pin({c1_.blob()}, true); }},
        {kGenesis, [&] { return store.ApplyCanonical(Commit(space_, 1, {g1_}, HeadsOf({g1_}))); }},
        {kProtect1, [&] { return store.protectFilesystem({c1_.blob()}); }},
        {kBatch2, [&] { return store.ApplyBatch({a2_}, true); }},
        {kChunk2, [&] { return store.PutBlob(c2_.hash, c2_.size(), c2_.bytes); }},
        {kGeneration2,
         [&] { return store.ApplyCanonical(Commit(space_, 2, {g2_}, HeadsOf({g2_}))); }},
        {kProtect2, [&] { return store.protectFilesystem({c2_.blob()}); }},
        {kUnpin, [&] { return store.Pin({c1_.blob()}, false); }},
    };
    int acknowledged = kOpen + 1;
    for (const auto& [step, run] : steps) {
      if (step != acknowledged) Fatal("the steps are out of order");
      if (!run()) break;
      ++acknowledged;
    }
    return acknowledged;
  }

  // Checks a store reopened after a power cut that struck with `acknowledged` steps done: each of
  // those is there whole, the step in flight is there whole or not at all, later ones are absent.
  void Check(const std::string& root, int acknowledged) const {
    FaultDisk disk(DefaultDisk());
    disk.TrackDurability();  // Only so that the opening's flushes cost no time.
    auto opened = OpenStore(disk, root, 0);
    ASSERT_TRUE(opened) << opened.error().message;
    Store& store = **opened;
    // done: acknowledged, so it must be there; open: in flight, either way.
    auto done = [&](Step step) { return acknowledged > step; };
    auto open = [&](Step step) { return acknowledged == step; };
    auto expect = [&](Step step, bool present, const char* what) {
      if (!open(step)) {
        EXPECT_EQ(present, done(step)) << what;
      }
    };

    const int batch =
        (store.FindRecord(a_.Hash()) != nullptr) + (store.FindRecord(b_.Hash()) != nullptr);
    EXPECT_TRUE(batch == 0 || batch == 2) << "a batch is stored whole or not at all";
    expect(kBatch, batch == 2, "first batch");
    expect(kBatch2, store.FindRecord(a2_.Hash()) != nullptr, "second batch");
    for (const auto& hash : store.Inventory()) {
      EXPECT_TRUE(std::set<std::string>({a_.Hash(), b_.Hash(), a2_.Hash(), g1_.Hash(), g2_.Hash()})
                      .count(hash))
          << "unknown record " << hash;
    }

    // Chunks: every chunk the store counts reads back whole.
    for (const auto& hash : store.objectHashes()) {
      EXPECT_TRUE(hash == c1_.hash || hash == c2_.hash) << "unknown chunk " << hash;
      auto bytes = store.Blob(hash);
      EXPECT_TRUE(bytes) << "torn chunk: " << bytes.error().message;
    }
    expect(kChunk1, store.hasObject(c1_.hash, c1_.size()), "first chunk");
    expect(kChunk2, store.hasObject(c2_.hash, c2_.size()), "second chunk");

    // The upload pin: set by one step, taken away by a later one.
    const bool pinned = store.Pinned({c1_.blob()});
    if (!open(kPin) && !open(kUnpin)) {
      EXPECT_EQ(pinned, done(kPin) && !done(kUnpin)) << "upload pin";
    }

    // The canonical journal: the generation and what it accepted agree.
    const std::string space = space_.key.capability.Space();
    const auto generation = store.CanonicalGeneration(space);
    EXPECT_EQ(store.CanonicalAccepted(space, g1_.Hash()), generation >= 1);
    EXPECT_EQ(store.CanonicalAccepted(space, g2_.Hash()), generation >= 2);
    expect(kGenesis, generation >= 1, "genesis");
    expect(kGeneration2, generation >= 2, "second generation");

    // Durability pins, read from the log itself.
    auto pins = loadFilesystemPins(*DefaultDisk(), root);
    ASSERT_TRUE(pins) << pins.error().message;
    expect(kProtect1, pins->count(c1_.hash) != 0, "first durability pin");
    expect(kProtect2, pins->count(c2_.hash) != 0, "second durability pin");
  }

 private:
  record::Key owner_ = record::NewKey({});
  CertifiedSpace space_ = NewCertifiedSpace();
  Record a_, b_, a2_, g1_, g2_;
  Chunk c1_ = MakeChunk(100);
  Chunk c2_ = MakeChunk(5000);
};

TEST(StoreCrash, PowerCutAtEveryCallLosesNothingAcknowledged) {
  const Life life;
  int cuts = 0;
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut at call " << cut);
    testdir::TestDir dir;
    const std::string root = dir / "node";
    FaultDisk disk(DefaultDisk());
    disk.CutPowerAt(cut);
    const int acknowledged = life.Run(disk, root);
    const bool struck = disk.powered_off();
    EXPECT_EQ(disk.open_descriptors(), 0);
    ASSERT_TRUE(disk.PowerCut());
    life.Check(root, acknowledged);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << acknowledged << " steps acknowledged";
      break;
    }
    if (!struck) {
      EXPECT_EQ(acknowledged, Life::kSteps) << "the whole life ran without a cut";
      break;
    }
    ++cuts;
  }
  EXPECT_GT(cuts, 50) << "every call of the life was cut once";
  std::printf("power cut at each of %d calls\n", cuts);
}

// A write whose last flush failed leaves its file in place. A process started after it finds the
// file and acknowledges a repeat of that write without writing again; the power may fail after
// that acknowledgement, as the page cache outlives the process.
TEST(StoreCrash, RepeatAcknowledgedAfterARestartSurvivesAPowerCut) {
  testdir::TestDir dir;
  const std::string root = dir / "node";
  const CertifiedSpace space = NewCertifiedSpace();
  const Record file = NewFile(space.key);
  const auto genesis = Commit(space, 1, {file}, HeadsOf({file}));
  const Chunk chunk = MakeChunk(100);
  const record::Key owner = record::NewKey({});
  const Record record = NewFile(owner);

  FaultDisk disk(DefaultDisk());
  disk.TrackDurability();
  {
    auto store = OpenStore(disk, root, 0);
    ASSERT_TRUE(store) << store.error().message;
    // Flushes of each write: the file's, then its directory's, which fails.
    disk.FailCall(2, DiskOp::kSync);
    ASSERT_FALSE((*store)->PutBlob(chunk.hash, chunk.size(), chunk.bytes));
    disk.FailCall(2, DiskOp::kSync);
    ASSERT_FALSE((*store)->ApplyCanonical(genesis));
    disk.FailCall(4, DiskOp::kSync);  // The journal's two, the record's, then records/.
    ASSERT_FALSE((*store)->ApplyBatch({record}, true));
    disk.Reset();
  }
  {
    auto store = OpenStore(disk, root, 0);  // The process starts again; the files are there.
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->PutBlob(chunk.hash, chunk.size(), chunk.bytes));
    ASSERT_TRUE((*store)->ApplyCanonical(genesis));
    ASSERT_TRUE((*store)->ApplyBatch({record}, true));
  }
  ASSERT_TRUE(disk.PowerCut());
  auto store = OpenStore(root, 0);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE((*store)->hasObject(chunk.hash, chunk.size()));
  EXPECT_EQ((*store)->CanonicalGeneration(space.key.capability.Space()), 1u);
  EXPECT_NE((*store)->FindRecord(record.Hash()), nullptr);
}

}  // namespace
}  // namespace qtb::store
