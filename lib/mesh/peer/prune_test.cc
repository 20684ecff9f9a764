// Pruning: which chunks a pass keeps, which it removes at once, which it gives up only after two
// window proofs, and the back-off of chunks whose removal was not confirmed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/peer/testing/chunk_testing.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeHolder;
using testing::FileWith;
using testing::Holder;
using testing::NewChunk;
using testing::PeerHarness;

std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// One node under a manual clock with fake peers around it. Records go into one certified space
// whose authority is made, on the first commit, of the holders marked as its members.
class PruneNode {
 public:
  explicit PruneNode(bool durable, std::string_view mode = kModeBalanced) {
    PeerConfig config = h_.Config();
    config.durable = durable;
    config.storage_mode = std::string(mode);
    auto opened = h_.Open(config, &clock_);
    if (!opened) ADD_FAILURE() << opened.error().message;
    peer_ = std::move(*opened);
  }
  ~PruneNode() {
    holders_.clear();
    if (peer_) h_.Close(*peer_);
  }

  Peer& peer() { return *peer_; }
  store::Store& store() { return peer_->store(); }
  ManualClock& clock() { return clock_; }

  FakeHolder& AddHolder(Holder kind, bool durable, bool in_authority = true) {
    holders_.push_back(std::make_unique<FakeHolder>(h_, kind, durable));
    if (in_authority) members_.push_back(holders_.back()->info());
    return *holders_.back();
  }
  std::vector<PeerInfo> Peers() const {
    std::vector<PeerInfo> peers;
    for (const auto& holder : holders_) peers.push_back(holder->info());
    return peers;
  }
  int Requests() const {
    int n = 0;
    for (const auto& holder : holders_) n += holder->requests();
    return n;
  }

  // A stored chunk whose file was last modified `age` ago on the node's wall clock.
  Chunk Stored(std::int64_t size, Duration age) {
    Chunk c = NewChunk(size);
    EXPECT_EQ(Message(store().PutBlob(c.blob.hash, c.blob.size, c.bytes)), "ok");
    SetAge(c, age);
    return c;
  }
  void SetAge(const Chunk& c, Duration age) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (clock_.Wall() - age).time_since_epoch());
    const timespec at{static_cast<time_t>(since_epoch.count() / 1'000'000'000),
                      static_cast<long>(since_epoch.count() % 1'000'000'000)};
    const timespec times[2] = {at, at};
    const std::string path = store().root() + "/objects/" + c.blob.hash;
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  bool Has(const Chunk& c) { return store().hasObject(c.blob.hash, c.blob.size); }

  const record::Key& key() { return Space().key; }
  std::string space_id() { return Space().key.capability.Space(); }
  // Commits the records as the heads of their items.
  void Commit(const std::vector<record::Record>& records) {
    ASSERT_EQ(Message(store().ApplyCanonical(store::testing::Commit(
                  Space(), ++generation_, records, store::testing::HeadsOf(records)))),
              "ok");
  }
  // The next revision of r, listing the chunks instead.
  record::Record Revise(const record::Record& r, const std::vector<Chunk>& chunks) {
    record::Record next = record::testing::Next(r, key());
    next.blobs.clear();
    for (const auto& c : chunks) next.blobs.push_back(c.blob);
    record::testing::Resign(next, key());
    return next;
  }
  // A chunk stored here (a fresh file) whose placement among the holders and this node does or
  // does not choose this node.
  Chunk Placed(bool here, const record::Record& r, std::int64_t size = 2000) {
    std::vector<PeerInfo> targets = Peers();
    targets.push_back(peer_->Info());
    const StoragePolicy policy = peer_->Policy();
    for (;;) {
      Chunk c = NewChunk(size);
      bool chosen = false;
      for (const auto& p : Placement(r, c.blob, targets, {}, policy.replicas)) {
        chosen = chosen || p.id == peer_->id();
      }
      if (chosen != here) continue;
      EXPECT_EQ(Message(store().PutBlob(c.blob.hash, c.blob.size, c.bytes)), "ok");
      return c;
    }
  }

  // Commits the genesis of a second space certified to another authority, so that the store no
  // longer names one authority and the node trusts none.
  void TrustNoAuthority() {
    (void)Space();
    ASSERT_EQ(Message(store().ApplyCanonical(
                  store::testing::Commit(store::testing::NewCertifiedSpace(), 1, {}, {}))),
              "ok");
    ASSERT_FALSE(peer_->OwnAuthority().has_value());
  }

  bool Pass(Context ctx = Context()) {
    return BoundedBlockOn(h_.runtime().executor(), peer_->PrunePlacement(ctx, Peers(), Offers{}));
  }

 private:
  const store::testing::CertifiedSpace& Space() {
    if (!space_) {
      std::vector<record::testing::Coordinator> nodes;
      for (const auto& m : members_) {
        record::testing::Coordinator c = record::testing::NewCoordinator(m.url);
        c.node.id = m.id;
        nodes.push_back(std::move(c));
      }
      for (int port = 1; nodes.size() < 2; ++port) {
        nodes.push_back(
            record::testing::NewCoordinator("http://127.0.0.1:" + std::to_string(port)));
      }
      space_ = store::testing::NewCertifiedSpace(record::testing::DescriptorOf(nodes));
    }
    return *space_;
  }

  ManualClock clock_;
  PeerHarness h_;
  std::unique_ptr<Peer> peer_;
  std::vector<PeerInfo> members_;
  std::optional<store::testing::CertifiedSpace> space_;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<FakeHolder>> holders_;
};

// ---- What the node's own view decides ----------------------------------------------------------

TEST(PruneTest, UnreferencedChunksGoOnlyWhenOldAndUnlistedOrProven) {
  PruneNode node(/*durable=*/true);
  FakeHolder& a = node.AddHolder(Holder::kHonest, true);
  FakeHolder& b = node.AddHolder(Holder::kHonest, true);

  const Chunk young = node.Stored(3000, 23h);
  const Chunk old = node.Stored(3000, 25h);
  const Chunk pinned_old = node.Stored(3000, 25h);
  ASSERT_EQ(Message(node.store().Pin({pinned_old.blob}, true)), "ok");
  // Listed only by the first revision of a file whose head lists `current`.
  const Chunk superseded_old = node.Stored(3000, 25h);
  const Chunk superseded_young = node.Stored(3000, 23h);
  const record::Record first = FileWith(node.key(), {superseded_old, superseded_young});
  node.Commit({first});
  const Chunk current = node.Placed(true, first);
  node.Commit({node.Revise(first, {current})});
  for (const Chunk& c : {superseded_old, superseded_young}) {
    a.Hold(c);
    b.Hold(c);
  }

  auto render = [&] {
    std::string out;
    for (const auto& [name, c] :
         std::vector<std::pair<std::string, Chunk>>{{"young", young},
                                                    {"old", old},
                                                    {"pinned_old", pinned_old},
                                                    {"superseded_old", superseded_old},
                                                    {"superseded_young", superseded_young},
                                                    {"current", current}}) {
      out += name + (node.Has(c) ? " kept\n" : " gone\n");
    }
    return out;
  };
  const std::string all =
      "young kept\nold kept\npinned_old kept\nsuperseded_old kept\nsuperseded_young kept\n"
      "current kept\n";

  // A mirror prunes nothing, not even a chunk nobody lists, and asks nobody.
  ASSERT_EQ(Message(node.peer().SetPolicy(DefaultPolicy(kModeMirror))), "ok");
  EXPECT_FALSE(node.Pass());
  EXPECT_EQ(render(), all);
  EXPECT_EQ(node.Requests(), 0);

  // Balanced without peers: the old unlisted chunk goes without a question; the old chunk an
  // older revision lists waits for proofs it cannot get.
  ASSERT_EQ(Message(node.peer().SetPolicy(DefaultPolicy(kModeBalanced))), "ok");
  const std::vector<PeerInfo> none;
  EXPECT_FALSE(
      BoundedBlockOn(node.peer().executor(), node.peer().PrunePlacement(Context(), none, {})));
  EXPECT_EQ(render(),
            "young kept\nold gone\npinned_old kept\nsuperseded_old kept\nsuperseded_young kept\n"
            "current kept\n");
  EXPECT_EQ(node.Requests(), 0);

  // With two holders that prove it, the superseded old chunk goes once its back-off is over;
  // the young one is not even asked about.
  node.clock().Advance(kPruneFirstDelay);
  EXPECT_FALSE(node.Pass());
  EXPECT_EQ(render(),
            "young kept\nold gone\npinned_old kept\nsuperseded_old gone\nsuperseded_young kept\n"
            "current kept\n");
  EXPECT_EQ(a.gets(), 1);
  EXPECT_EQ(b.gets(), 1);
  EXPECT_FALSE(node.peer().PruneRetryDue(node.clock().Now() + 10h));
}

TEST(PruneTest, PlacementAndPinsKeepChunksThatOthersHold) {
  PruneNode node(/*durable=*/true);
  FakeHolder& a = node.AddHolder(Holder::kHonest, true);
  FakeHolder& b = node.AddHolder(Holder::kHonest, true);
  const record::Record shape = FileWith(node.key(), {NewChunk(100)});
  const Chunk here = node.Placed(true, shape);
  const Chunk elsewhere = node.Placed(false, shape);
  const Chunk pinned = node.Placed(false, shape);
  ASSERT_EQ(Message(node.store().Pin({pinned.blob}, true)), "ok");
  record::Record r = shape;
  r.blobs = {here.blob, elsewhere.blob, pinned.blob};
  record::testing::Resign(r, node.key());
  node.Commit({r});
  for (const Chunk& c : {here, elsewhere, pinned}) {
    a.Hold(c);
    b.Hold(c);
  }

  EXPECT_FALSE(node.Pass());
  EXPECT_TRUE(node.Has(here));
  EXPECT_FALSE(node.Has(elsewhere));
  EXPECT_TRUE(node.Has(pinned));
  // Only the chunk that went was asked about, once at each holder.
  EXPECT_EQ(a.gets() + b.gets(), 2);
}

TEST(PruneTest, ActiveBlobsNameTheLastStorageRecordThatListsAChunk) {
  PruneNode node(/*durable=*/true);
  const Chunk shared = NewChunk(500);
  std::vector<record::Record> files;
  for (int i = 0; i < 4; ++i) files.push_back(FileWith(node.key(), {NewChunk(500), shared}));
  node.Commit(files);

  const auto records = node.peer().StorageRecords();
  const std::vector<ActiveBlob> active = node.peer().ActiveBlobs();
  ASSERT_EQ(active.size(), 5u);
  for (std::size_t i = 1; i < active.size(); ++i) {
    EXPECT_LT(active[i - 1].blob.hash, active[i].blob.hash);
  }
  for (const auto& a : active) {
    store::RecordRef last;
    for (const auto& stored : *records) {
      for (const auto& b : stored->record.blobs) {
        if (b.hash == a.blob.hash) last = stored;
      }
    }
    EXPECT_EQ(a.record, last) << a.blob.hash;
  }
}

// ---- Proofs ------------------------------------------------------------------------------------

TEST(PruneTest, OnlyWindowProofsFromDurableAuthorityPeersConfirm) {
  struct Case {
    std::string name;
    Holder kind;
    bool durable;
    bool in_authority;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a second honest durable peer confirms", Holder::kHonest, true, true, true},
      {"a peer that is not durable", Holder::kHonest, false, true, false},
      {"a durable peer outside the trusted authority", Holder::kHonest, true, false, false},
      {"wrong window bytes", Holder::kLiar, true, true, false},
      {"a Content-Range of another size", Holder::kWrongRange, true, true, false},
      {"the hash header of another chunk", Holder::kWrongHash, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PruneNode node(/*durable=*/false);
    FakeHolder& honest = node.AddHolder(Holder::kHonest, true);
    FakeHolder& other = node.AddHolder(c.kind, c.durable, c.in_authority);
    const Chunk chunk = node.Stored(5000, 1h);
    other.claimed_size_ = chunk.blob.size;
    node.Commit({FileWith(node.key(), {chunk})});
    honest.Hold(chunk);
    other.Hold(chunk);

    EXPECT_FALSE(node.Pass());
    EXPECT_EQ(node.Has(chunk), !c.removed);
    // An unconfirmed chunk is deferred by the first back-off step.
    const MonoTime now = node.clock().Now();
    EXPECT_FALSE(node.peer().PruneRetryDue(now + kPruneFirstDelay - 1s));
    EXPECT_EQ(node.peer().PruneRetryDue(now + kPruneFirstDelay), !c.removed);
    // Peers that cannot count are not asked at all.
    EXPECT_EQ(other.gets(), c.durable && c.in_authority ? 1 : 0);
  }
}

// Any peer can "prove" a window it has just read from this node's own ranged GET, so proofs from
// self-declared durable peers outside a trusted authority must not cost this node its copy.
TEST(PruneTest, WithoutATrustedAuthorityNoListedChunkIsGivenUp) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    PruneNode node(durable);
    FakeHolder& a = node.AddHolder(Holder::kHonest, true);
    FakeHolder& b = node.AddHolder(Holder::kHonest, true);
    const Chunk superseded = node.Stored(2000, 25h);
    const Chunk unlisted = node.Stored(3000, 25h);
    const record::Record first = FileWith(node.key(), {superseded});
    node.Commit({first});
    const Chunk elsewhere = node.Placed(false, first);
    node.Commit({node.Revise(first, {elsewhere})});
    for (const Chunk& c : {superseded, elsewhere}) {
      a.Hold(c);
      b.Hold(c);
    }
    node.TrustNoAuthority();

    EXPECT_FALSE(node.Pass());
    EXPECT_TRUE(node.Has(elsewhere));
    EXPECT_TRUE(node.Has(superseded));
    // Nobody can ask for a chunk no record lists: it still goes.
    EXPECT_FALSE(node.Has(unlisted));
    EXPECT_EQ(node.Requests(), 0);
    EXPECT_FALSE(node.peer().PruneRetryDue(node.clock().Now() + 10h));
  }
}

TEST(PruneTest, UnconfirmedChunksBackOffDoublingToAnHour) {
  PruneNode node(/*durable=*/false);
  FakeHolder& a = node.AddHolder(Holder::kHonest, true);
  FakeHolder& b = node.AddHolder(Holder::kHonest, true);  // Does not hold it, at first.
  const Chunk chunk = node.Stored(2000, 1h);
  node.Commit({FileWith(node.key(), {chunk})});
  a.Hold(chunk);

  std::vector<int> delays;
  for (int round = 0; round < 9; ++round) {
    const int asked = node.Requests();
    EXPECT_FALSE(node.Pass());
    EXPECT_EQ(node.Requests(), asked + 2);
    const MonoTime t = node.clock().Now();
    int delay = 0;
    while (delay <= 7200 && !node.peer().PruneRetryDue(t + std::chrono::seconds(delay))) ++delay;
    ASSERT_LE(delay, 7200) << "the retry never falls due within two hours";
    delays.push_back(delay);
    // Before it falls due, a pass leaves the chunk alone.
    node.clock().Advance(std::chrono::seconds(delay) - 1s);
    EXPECT_FALSE(node.Pass());
    EXPECT_EQ(node.Requests(), asked + 2);
    node.clock().Advance(1s);
  }
  EXPECT_EQ(delays, (std::vector<int>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_TRUE(node.Has(chunk));

  // A back-off not tried within one more delay after its due time lapses: a pass that skips the
  // chunk (pinned meanwhile) then finds it stale, and the next failure starts again at 60 s.
  ASSERT_EQ(Message(node.store().Pin({chunk.blob}, true)), "ok");
  node.clock().Advance(3600s + 1s);
  EXPECT_FALSE(node.Pass());
  EXPECT_FALSE(node.peer().PruneRetryDue(node.clock().Now() + 10h));
  ASSERT_EQ(Message(node.store().Pin({chunk.blob}, false)), "ok");
  EXPECT_FALSE(node.Pass());
  const MonoTime t = node.clock().Now();
  EXPECT_FALSE(node.peer().PruneRetryDue(t + 59s));
  EXPECT_TRUE(node.peer().PruneRetryDue(t + 60s));

  // Once both holders prove it, it goes and its back-off with it.
  node.clock().Advance(60s);
  b.Hold(chunk);
  EXPECT_FALSE(node.Pass());
  EXPECT_FALSE(node.Has(chunk));
  EXPECT_FALSE(node.peer().PruneRetryDue(node.clock().Now() + 10h));
}

TEST(PruneTest, APassCollectsAtMost256JobsAndTheNextTakesTheRest) {
  PruneNode node(/*durable=*/false);
  FakeHolder& a = node.AddHolder(Holder::kHonest, true);
  FakeHolder& b = node.AddHolder(Holder::kHonest, true);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 300; ++i) {
    chunks.push_back(node.Stored(100, 1h));
    a.Hold(chunks.back());
    b.Hold(chunks.back());
  }
  node.Commit({FileWith(node.key(), std::vector<Chunk>(chunks.begin(), chunks.begin() + 150)),
               FileWith(node.key(), std::vector<Chunk>(chunks.begin() + 150, chunks.end()))});

  EXPECT_TRUE(node.Pass());
  EXPECT_EQ(node.store().ObjectCount(), 300 - static_cast<std::int64_t>(kPruneJobLimit));
  EXPECT_EQ(a.gets(), 256);
  EXPECT_FALSE(node.Pass());
  EXPECT_EQ(node.store().ObjectCount(), 0);
  EXPECT_EQ(a.gets(), 300);
}

TEST(PruneTest, ACancelledPassLeavesNoBackOff) {
  PruneNode node(/*durable=*/false);
  FakeHolder& a = node.AddHolder(Holder::kHonest, true);
  FakeHolder& b = node.AddHolder(Holder::kHonest, true);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 20; ++i) {
    chunks.push_back(node.Stored(1000, 1h));
    a.Hold(chunks.back());
    b.Hold(chunks.back());
  }
  node.Commit({FileWith(node.key(), chunks)});
  const Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(node.Pass(cancelled));
  EXPECT_EQ(node.store().ObjectCount(), 20);
  EXPECT_FALSE(node.peer().PruneRetryDue(node.clock().Now() + 10h));
  // The next pass, not cut short, takes them all.
  EXPECT_FALSE(node.Pass());
  EXPECT_EQ(node.store().ObjectCount(), 0);
}

// ---- Workspaces --------------------------------------------------------------------------------

TEST(PruneTest, OnlyANodeThatIsNotDurableKeepsItsWorkspacesWhole) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    PruneNode node(durable);
    FakeHolder& a = node.AddHolder(Holder::kHonest, true);
    FakeHolder& b = node.AddHolder(Holder::kHonest, true);
    StoragePolicy policy = DefaultPolicy(kModeBalanced);
    policy.workspaces = std::vector<Workspace>{{node.space_id(), {}}};
    ASSERT_EQ(Message(node.peer().SetPolicy(policy)), "ok");

    const Chunk superseded = node.Stored(2000, 25h);
    record::Record first = FileWith(node.key(), {superseded});
    node.Commit({first});
    const Chunk current = node.Placed(false, first);
    node.Commit({node.Revise(first, {current})});
    for (const Chunk& c : {superseded, current}) {
      a.Hold(c);
      b.Hold(c);
    }

    EXPECT_FALSE(node.Pass());
    EXPECT_EQ(node.Has(current), !durable);
    EXPECT_EQ(node.Has(superseded), !durable);
    EXPECT_EQ(node.Requests(), durable ? 4 : 0);
  }
}

}  // namespace
}  // namespace qtb::peer
