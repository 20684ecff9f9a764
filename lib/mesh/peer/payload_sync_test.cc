// Payload sync and the pruning schedule: the keys that decide when a plan or a pruning pass is
// redone, which chunks a node wants, and passes against fake peers on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/peer/reclaim/plan.h"
#include "mesh/peer/testing/chunk_testing.h"
#include "mesh/peer/testing/peer_testing.h"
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
using testing::NewPeerID;
using testing::PeerHarness;

constexpr std::int64_t kMiB = 1'048'576;
// The largest chunk, 28 bytes above kMiB. Two of them fit in 2,500,000 bytes and three do not,
// which the free-space test relies on.
constexpr std::int64_t kMaxChunk = 1'048'604;

// Gives "ok" on success, so that a failed comparison with "ok" prints the error's own message.
std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// A candidate for tests that work on keys, placement or a replaced pruning pass. Those never
// contact it, so nothing has to listen at its URL.
PeerInfo Candidate(bool durable) {
  PeerInfo peer;
  peer.id = NewPeerID();
  peer.url = "http://127.0.0.1:1";
  peer.durable = durable;
  return peer;
}

// An offer that matches the peer's ID and durable flag. Its 3 MiB foreign limit lies above
// kKeyForeignLimitCap and enters the keys as 2,097,152, so a test that wants a limit to move a key
// must go below 2 MiB.
StorageOffer OfferOf(const PeerInfo& peer, std::string_view mode) {
  StorageOffer offer;
  offer.id = peer.id;
  offer.durable = peer.durable;
  offer.policy = DefaultPolicy(mode);
  offer.quota_bytes = std::int64_t{1} << 30;
  offer.foreign_limit_bytes = 3 * kMiB;
  return offer;
}

// ---- Keys -------------------------------------------------------------------------------------

// What the keys are computed from. The candidates are two durable peers, one cache peer and this
// node last; every candidate and one peer that is no candidate have offers.
struct KeyInputs {
  // Revision 10, placement version 2 and one removal. They enter the sync key but not the
  // placement key.
  StoreMarks marks{10, 2, 1};
  std::vector<PeerInfo> candidates;
  Offers offers;
  StoragePolicy policy = DefaultPolicy(kModeBalanced);
  bool durable_node = false;

  // Candidate 2 is the cache peer; the cases below address candidates by these positions. The
  // stranger gets an offer but no place among the candidates, so its offer counts for the sync key
  // and not for the placement key.
  KeyInputs() {
    candidates = {Candidate(true), Candidate(true), Candidate(false), Candidate(true)};
    for (const auto& c : candidates) offers[c.id] = OfferOf(c, kModeBalanced);
    const PeerInfo stranger = Candidate(true);
    stranger_id = stranger.id;
    offers[stranger.id] = OfferOf(stranger, kModeBalanced);
  }
  // Finds the offer through the candidate's current position, so a case that reorders or erases
  // candidates changes what an index means. A candidate without an offer would get a default one
  // inserted here.
  StorageOffer& offer(std::size_t candidate) { return offers[candidates[candidate].id]; }
  // Both keys are computed afresh on each call, which lets a test take them before and after a
  // change to the same object.
  std::string sync() const { return SyncKey(marks, candidates, offers, policy); }
  std::string placement() const { return PlacementKey(candidates, offers, policy, durable_node); }

  std::string stranger_id;
};

// Takes both keys, applies one change and checks for each key whether it moved. A key that fails
// to move would leave a stale plan or schedule in use; one that moves needlessly would cause work
// to be redone.
TEST(PayloadKeysTest, WhichInputsMoveWhichKey) {
  using Change = std::function<void(KeyInputs&)>;
  struct Case {
    std::string name;
    bool durable_node;
    Change before;  // Applied to both sides.
    Change change;
    // Whether the change must move the sync key; the next field says the same of the placement
    // key.
    bool sync;
    bool placement;
  };
  const Change nothing = [](KeyInputs&) {};
  // Limits are capped before they are digested: 3 and 5 MiB both become 2,097,152 and move
  // nothing, while 1 to 2 MiB goes from 1,048,576 to 2,097,152 and moves the keys. On a durable
  // node the placement key leaves out candidate 2, the cache peer, until it turns durable.
  // Reordering the candidates changes nothing because their texts are sorted.
  const std::vector<Case> cases = {
      {"a foreign limit from 3 to 5 MiB: both capped", false, nothing,
       [](KeyInputs& k) { k.offer(0).foreign_limit_bytes = 5 * kMiB; }, false, false},
      {"a candidate's foreign limit from 1 to 2 MiB", false,
       [](KeyInputs& k) { k.offer(0).foreign_limit_bytes = kMiB; },
       [](KeyInputs& k) { k.offer(0).foreign_limit_bytes = 2 * kMiB; }, true, true},
      {"the foreign limit from 1 to 2 MiB of a peer that is no candidate", false,
       [](KeyInputs& k) { k.offers[k.stranger_id].foreign_limit_bytes = kMiB; },
       [](KeyInputs& k) { k.offers[k.stranger_id].foreign_limit_bytes = 2 * kMiB; }, true, false},
      {"durable node: a cache candidate's offer changes", true, nothing,
       [](KeyInputs& k) { k.offer(2).quota_bytes += 1; }, true, false},
      {"node that is not durable: a cache candidate's offer changes", false, nothing,
       [](KeyInputs& k) { k.offer(2).quota_bytes += 1; }, true, true},
      {"durable node: a cache candidate joins", true, nothing,
       [](KeyInputs& k) { k.candidates.push_back(Candidate(false)); }, true, false},
      {"a durable candidate joins", true, nothing,
       [](KeyInputs& k) { k.candidates.insert(k.candidates.begin(), Candidate(true)); }, true,
       true},
      {"a candidate turns durable", true, nothing,
       [](KeyInputs& k) { k.candidates[2].durable = true; }, true, true},
      {"a candidate leaves", false, nothing,
       [](KeyInputs& k) { k.candidates.erase(k.candidates.begin()); }, true, true},
      {"the candidates in another order", false, nothing,
       [](KeyInputs& k) { std::reverse(k.candidates.begin(), k.candidates.end()); }, false, false},
      {"an offer's mode", false, nothing,
       [](KeyInputs& k) { k.offer(1).policy.mode = std::string(kModeMirror); }, true, true},
      {"an offer's workspaces", false, nothing,
       [](KeyInputs& k) { k.offer(1).policy.workspaces = std::vector<Workspace>{}; }, true, true},
      {"an offer's usage and signature", false, nothing,
       [](KeyInputs& k) {
         // None of these three fields is part of MemberText, so a peer that merely stores more
         // data or signs its offer again causes no new plan and no pruning pass.
         k.offer(1).used_bytes = 12345;
         k.offer(1).foreign_bytes = 777;
         k.offer(1).signature = "x";
       },
       false, false},
      {"the policy's replicas", false, nothing, [](KeyInputs& k) { k.policy.replicas = 3; }, true,
       true},
      {"the policy's mode", false, nothing,
       [](KeyInputs& k) { k.policy.mode = std::string(kModeMirror); }, true, true},
      {"the store revision", false, nothing, [](KeyInputs& k) { ++k.marks.revision; }, true, false},
      {"the placement catalog version", false, nothing,
       [](KeyInputs& k) { ++k.marks.placement_version; }, true, false},
      {"a chunk removal", false, nothing, [](KeyInputs& k) { ++k.marks.removals; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyInputs k;
    k.durable_node = c.durable_node;
    // Must come before the first keys are taken; otherwise the setup itself would count as the
    // change.
    c.before(k);
    const std::string sync = k.sync();
    const std::string placement = k.placement();
    EXPECT_EQ(sync.size(), 64u);
    // The same inputs must still give two different digests, since the sync key also covers the
    // store marks.
    EXPECT_NE(sync, placement);
    c.change(k);
    // Comparing the outcome with the expected flag catches both a missed move and an unwanted one.
    EXPECT_EQ(k.sync() != sync, c.sync);
    EXPECT_EQ(k.placement() != placement, c.placement);
  }
}

// Pins the exact texts behind the digests. Any change of field order, separator or JSON form would
// move the keys although no input had changed.
TEST(PayloadKeysTest, TextForms) {
  PeerInfo peer;
  peer.id = "ab";
  peer.durable = true;
  EXPECT_EQ(PeerText(peer), "ab:true");
  StorageOffer offer;
  // Differs from the ID passed to MemberText, to show that the text uses the filing ID and ignores
  // the offer's own.
  offer.id = "not the filed id";
  offer.policy = DefaultPolicy(kModeBalanced);
  offer.quota_bytes = 500;
  offer.foreign_limit_bytes = 9 * kMiB;
  // The 9 MiB limit, 9,437,184 bytes, is written as the cap 2,097,152. Unset workspaces are
  // written as null, which is distinct from an empty list.
  EXPECT_EQ(MemberText("cd", offer), "cd:balanced:500:2097152:null");
  offer.policy.workspaces = std::vector<Workspace>{{std::string(64, 'e'), std::nullopt}};
  // Below the cap, so it appears in the text unchanged.
  offer.foreign_limit_bytes = 1000;
  EXPECT_EQ(MemberText("cd", offer),
            "cd:balanced:500:1000:[{\"space\":\"" + std::string(64, 'e') + "\",\"scope\":null}]");
  // The sync key is the digest of the JSON array, member texts under their filing IDs (and as
  // JSON strings, their quotes escaped).
  const StoragePolicy policy = DefaultPolicy(kModeMirror);
  // Turns the peer's text into "ab:false", the form expected inside the digested array below.
  peer.durable = false;
  EXPECT_EQ(SyncKey({7, 8, 9}, {peer}, {{"cd", offer}}, policy),
            crypto::digest(std::string_view(
                "[7,8,9,{\"mode\":\"mirror\",\"workspaces\":null,\"replicas\":2},[\"ab:false\"],"
                "[\"cd:balanced:500:1000:[{\\\"space\\\":\\\"" +
                std::string(64, 'e') + "\\\",\\\"scope\\\":null}]\"]]")));
}

// ---- Wanted chunks ----------------------------------------------------------------------------

TEST(WantedBlobsTest, MirrorWantsEveryChunkBalancedOnlyThosePlacedHere) {
  // One record with 60 chunks gives the balanced policy enough separate placements to show a
  // share, while mirror must return the whole list.
  const record::Key key = record::NewKey({});
  std::vector<Chunk> chunks;
  for (int i = 0; i < 60; ++i) chunks.push_back(NewChunk(100));
  const record::Record r = FileWith(key, chunks);
  const std::vector<PeerInfo> candidates = {Candidate(true), Candidate(true), Candidate(true),
                                            Candidate(true)};
  const std::string self = candidates.back().id;

  // Comparing the JSON texts checks the order of the chunks along with their contents.
  EXPECT_EQ(json::Write(WantedBlobs(r, candidates, {}, DefaultPolicy(kModeMirror), self)),
            json::Write(r.blobs));

  StoragePolicy balanced = DefaultPolicy(kModeBalanced);
  // With a single copy, a chunk belongs here exactly when its placement puts this node first,
  // which is what the loop below recomputes.
  balanced.replicas = 1;
  const auto wanted = WantedBlobs(r, candidates, {}, balanced, self);
  // One copy among four equal peers: about a quarter, in record order.
  EXPECT_GT(wanted.size(), 3u);
  // The average share is 60 / 4 = 15 chunks. Accepting 4 to 29 leaves room for uneven placement
  // but still rejects a node that wants almost nothing or half of the chunks.
  EXPECT_LT(wanted.size(), 30u);
  std::vector<record::Blob> expected;
  for (const auto& blob : r.blobs) {
    if (Placement(r, blob, candidates, {}, 1).front().id == self) expected.push_back(blob);
  }
  EXPECT_EQ(json::Write(wanted), json::Write(expected));
}

// ---- Passes against fake peers ----------------------------------------------------------------

// A peer (not served) whose storage records are file records of one certified space.
class PayloadSyncTest : public ::testing::Test {
 protected:
  // A failed assertion returns from this helper alone and leaves peer_ null, which TearDown allows
  // for.
  void Open(PeerConfig config, Clock* clock = nullptr) {
    auto peer = h_.Open(std::move(config), clock);
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
  }
  void TearDown() override {
    if (peer_) h_.Close(*peer_);
  }
  // Commits a file record listing the chunks; returns it.
  record::Record Commit(const std::vector<Chunk>& chunks) {
    // The record is signed with the key of the space it is committed to. Each call uses the next
    // generation, so the first commit has generation 1.
    record::Record r = FileWith(space_.key, chunks);
    EXPECT_EQ(Message(peer_->store().ApplyCanonical(store::testing::Commit(
                  space_, ++generation_, {r}, store::testing::HeadsOf({r})))),
              "ok");
    return r;
  }
  // Puts the chunk into the store of the peer under test; FakeHolder::Hold puts it at a remote
  // peer instead.
  void Hold(const Chunk& c) {
    EXPECT_EQ(Message(peer_->store().PutBlob(c.blob.hash, c.blob.size, c.bytes)), "ok");
  }
  bool Held(const Chunk& c) { return peer_->store().hasObject(c.blob.hash, c.blob.size); }
  // Runs one pass to its end and returns its sync key. SyncPayloads waits for its fetch jobs, so a
  // test can check the store and the request counts right afterwards.
  std::string Sync(std::vector<PeerInfo> peers, Offers offers = {}) {
    return BoundedBlockOn(h_.runtime().executor(),
                          peer_->SyncPayloads(Context(), std::move(peers), std::move(offers)));
  }
  // The plan's work as chunk names, in plan order.
  std::string Work(const std::map<std::string, std::string>& names) {
    std::string out;
    for (const auto& item : peer_->CurrentSyncPlan().work) {
      auto it = names.find(item.blob.hash);
      // A hash without a name is printed as it is, so an unexpected chunk shows up in the failure
      // text.
      out += (out.empty() ? "" : " ") + (it == names.end() ? item.blob.hash : it->second);
    }
    return out;
  }

  // Declared before peer_ and therefore destroyed after it.
  PeerHarness h_;
  std::unique_ptr<Peer> peer_;
  store::testing::CertifiedSpace space_ = store::testing::NewCertifiedSpace();
  std::uint64_t generation_ = 0;
};

// Free space is handed out in plan order: the first chunk leaves 2,500,000 - 1,048,604 = 1,451,396
// bytes and the second 402,792, too little for the third. That one stays in the plan without a
// request.
TEST_F(PayloadSyncTest, FetchesInPlanOrderWithinTheFreeSpace) {
  PeerConfig config = h_.Config();
  config.quota = 2'500'000;
  Open(config);
  FakeHolder holder(h_, Holder::kHonest, true);
  const Chunk a = NewChunk(kMaxChunk), b = NewChunk(kMaxChunk), c = NewChunk(kMaxChunk);
  for (const auto* chunk : {&a, &b, &c}) holder.Hold(*chunk);
  Commit({a, b, c});
  // The sums above need the full quota to be free, so this checks that committing the record has
  // used none of it.
  ASSERT_EQ(peer_->store().Free(), 2'500'000);
  const std::map<std::string, std::string> names = {
      {a.blob.hash, "a"}, {b.blob.hash, "b"}, {c.blob.hash, "c"}};

  const std::string key = Sync({holder.info()});
  EXPECT_TRUE(Held(a));
  EXPECT_TRUE(Held(b));
  EXPECT_FALSE(Held(c));
  EXPECT_EQ(holder.gets(), 2) << "the third chunk gets no job";
  EXPECT_EQ(Work(names), "a b c") << "fetched items stay listed until the next pass";

  // Stored chunks move no key: the plan carries over, the fetched items drop out, and the third
  // still does not fit what is left.
  EXPECT_EQ(Sync({holder.info()}), key);
  // Still two requests: a chunk that does not fit is held back before a job exists, so the holder
  // is not asked for it.
  EXPECT_EQ(holder.gets(), 2);
  EXPECT_EQ(Work(names), "c");
  EXPECT_FALSE(Held(c));
}

// Follows three one-chunk records: one whose chunk nobody can deliver, one complete from the start
// and one completed by the first pass. The removal at the end must reopen the decision that was
// already complete.
TEST_F(PayloadSyncTest, UndeliverableChunksStayAndARemovalRechecksCompleteDecisions) {
  Open(h_.Config());
  FakeHolder holder(h_, Holder::kHonest, true);
  const Chunk lost = NewChunk(5000);  // No peer holds it.
  const Chunk kept = NewChunk(6000);  // Held here and by the fake peer.
  const Chunk fetched = NewChunk(7000);
  holder.Hold(kept);
  holder.Hold(fetched);
  Hold(kept);
  Commit({lost});
  Commit({kept});
  Commit({fetched});
  const std::map<std::string, std::string> names = {
      {lost.blob.hash, "lost"}, {kept.blob.hash, "kept"}, {fetched.blob.hash, "fetched"}};
  auto work = [&] {
    std::vector<std::string> items;
    for (const auto& item : peer_->CurrentSyncPlan().work)
      items.push_back(names.at(item.blob.hash));
    // Sorted because the chunks come from separate records, whose order in the plan is not what
    // this test is about.
    std::sort(items.begin(), items.end());
    return items;
  };

  const std::string key = Sync({holder.info()});
  EXPECT_TRUE(Held(fetched));
  EXPECT_EQ(work(), (std::vector<std::string>{"fetched", "lost"}));
  const int asked = holder.gets();
  // One request for "lost", which fails, and one for "fetched". "kept" is held here already and
  // needs none.
  EXPECT_EQ(asked, 2);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Storing a chunk touches none of the sync key's inputs, so the key stays and the plan carries
    // over; "fetched" drops out when the schedule finds it held.
    EXPECT_EQ(Sync({holder.info()}), key);
    EXPECT_EQ(work(), std::vector<std::string>{"lost"});
  }
  EXPECT_EQ(holder.gets(), asked + 2) << "the lost chunk is asked for in every pass";

  // The record of "kept" has a complete decision; a removal of its chunk must bring it back.
  ASSERT_EQ(Message(peer_->store().removeBlob(kept.blob.hash)), "ok");
  // The removal count is part of the sync key, so this pass builds a new plan instead of carrying
  // on with the old one.
  EXPECT_NE(Sync({holder.info()}), key);
  EXPECT_TRUE(Held(kept));
  // "kept" was fetched again in this very pass and stays listed until the next one; "fetched" is
  // held and no longer appears.
  EXPECT_EQ(work(), (std::vector<std::string>{"kept", "lost"}));
}

TEST_F(PayloadSyncTest, AnEndedContextFetchesNothingAndKeepsTheWork) {
  Open(h_.Config());
  FakeHolder holder(h_, Holder::kHonest, true);
  const Chunk a = NewChunk(4000), b = NewChunk(4000);
  holder.Hold(a);
  holder.Hold(b);
  Commit({a, b});
  const Context ended = Context().WithCancel();
  // Cancelled before the pass starts. Both chunks still get jobs, but each job sees the ended
  // context and returns before it asks a peer.
  ended.Cancel();
  (void)BoundedBlockOn(h_.runtime().executor(), peer_->SyncPayloads(ended, {holder.info()}, {}));
  EXPECT_EQ(holder.gets(), 0);
  // Scheduling lists a chunk as pending whatever becomes of its fetch, so the cancelled pass loses
  // no work.
  EXPECT_EQ(Work({{a.blob.hash, "a"}, {b.blob.hash, "b"}}), "a b");
  // The same inputs give the same key, so this pass takes up the stored plan and fetches both
  // chunks.
  Sync({holder.info()});
  EXPECT_TRUE(Held(a));
  EXPECT_TRUE(Held(b));
}

// Compares the plan of a real pass with WantedBlobs on the same inputs, before and after the
// policy moves from mirror to balanced.
TEST_F(PayloadSyncTest, BalancedPlansOnlyChunksPlacedHere) {
  PeerConfig config = h_.Config();
  config.durable = true;
  Open(config);
  StoragePolicy balanced = DefaultPolicy(kModeBalanced);
  balanced.replicas = 1;
  // Peers that hold nothing: every planned chunk stays in work.
  FakeHolder p1(h_, Holder::kHonest, true), p2(h_, Holder::kHonest, true),
      p3(h_, Holder::kHonest, true);
  const std::vector<PeerInfo> peers = {p1.info(), p2.info(), p3.info()};
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(NewChunk(100));
  const record::Record r = Commit(chunks);
  auto planned = [&] {
    std::vector<std::string> hashes;
    for (const auto& item : peer_->CurrentSyncPlan().work) hashes.push_back(item.blob.hash);
    return hashes;
  };

  Sync(peers);
  EXPECT_EQ(planned().size(), 40u) << "mirror wants every chunk";

  // The policy enters both keys, so the next pass must drop the mirror decisions and decide anew
  // for each chunk.
  ASSERT_EQ(Message(peer_->SetPolicy(balanced)), "ok");
  Sync(peers);
  std::vector<PeerInfo> candidates = peers;
  PeerInfo self;
  self.id = peer_->id();
  // Must agree with config.durable: the pass adds this node to the candidates with that flag, and
  // the expected placement has to start from the same candidates.
  self.durable = true;
  candidates.push_back(self);
  std::vector<std::string> expected;
  for (const auto& blob : WantedBlobs(r, candidates, {}, balanced, peer_->id())) {
    expected.push_back(blob.hash);
  }
  // With a single record the plan follows the record's chunk order, so the lists can be compared
  // without sorting.
  EXPECT_EQ(planned(), expected);
  // One copy among four candidates gives about 10 of the 40 chunks; 3 to 24 are accepted.
  EXPECT_GT(expected.size(), 2u);
  EXPECT_LT(expected.size(), 25u);
}

// A pinned record sends the pass through replication before it schedules any fetch. The chunk is
// held here, so one upload to the durable peer is expected and nothing remains to be fetched.
TEST_F(PayloadSyncTest, UploadPinnedRecordsAreReplicatedToTheCyclesPeers) {
  Open(h_.Config());
  FakeHolder durable(h_, Holder::kHonest, true);
  const Chunk pinned = NewChunk(3000);
  Hold(pinned);
  ASSERT_EQ(Message(peer_->store().Pin({pinned.blob}, true)), "ok");
  Commit({pinned});
  Sync({durable.info()});
  EXPECT_TRUE(durable.Holds(pinned));
  EXPECT_EQ(durable.uploads(), 1);
  EXPECT_TRUE(peer_->CurrentSyncPlan().work.empty());
}

// A peer that announced this store's own state holds every record of it: the cycle's
// replication of a pinned record pushes it nothing, yet counts its copy.
TEST_F(PayloadSyncTest, PinnedRecordsArePushedOnlyToPeersThatLackThem) {
  Open(h_.Config());
  FakeHolder level(h_, Holder::kHonest, true);
  FakeHolder behind(h_, Holder::kHonest, true);
  const Chunk pinned = NewChunk(3000);
  Hold(pinned);
  ASSERT_EQ(Message(peer_->store().Pin({pinned.blob}, true)), "ok");
  Commit({pinned});
  // Must follow the commit, so that the announced digest covers the pinned record.
  level.SetState(peer_->store().Summary().digest);
  for (int cycle = 0; cycle < 2; ++cycle) Sync({level.info(), behind.info()});
  EXPECT_EQ(level.record_posts(), 0);
  EXPECT_GT(behind.record_posts(), 0);
  // The peer that was sent no record must have the chunk all the same: announcing the state spares
  // it the records, not the chunk data.
  EXPECT_TRUE(level.Holds(pinned) && behind.Holds(pinned));
  EXPECT_FALSE(peer_->store().Pinned({pinned.blob})) << "both copies counted";
}

// ---- The pruning schedule ---------------------------------------------------------------------

TEST_F(PayloadSyncTest, PruningRunsWhenDue) {
  // Time moves only through Advance, so the one-hour interval can be checked to the minute.
  ManualClock clock;
  PeerConfig config = h_.Config();
  config.durable = true;
  Open(config, &clock);
  bool more = false;
  bool retry_due = false;
  int passes = 0;
  // Replaces the pruning pass and the check for deferred chunks, which leaves the schedule itself
  // under test. The hooks read more and retry_due by reference, so each step can change their
  // answers.
  PayloadSync::Testing hooks;
  hooks.prune = [&](Context) -> Task<bool> {
    ++passes;
    co_return more;
  };
  hooks.retry_due = [&](MonoTime) { return retry_due; };
  peer_->payload_sync().SetTesting(hooks);

  // Position 0 is the durable candidate and position 1 the cache one; the steps below address them
  // by these positions.
  std::vector<PeerInfo> peers = {Candidate(true), Candidate(false)};
  Offers offers;
  for (const auto& p : peers) offers[p.id] = OfferOf(p, kModeBalanced);

  // One cycle of a running sequence. The clock, the offers, the peers and the schedule carry over,
  // so moving or removing a step changes what later ones should expect.
  struct Step {
    std::string name;
    std::function<void()> before;
    bool result;  // What a pass run at this step reports.
    bool runs;
  };
  // Any pass restarts the hour. The deferred chunk brings one at minute 59 and the changed offer
  // another at the same minute; the check at minute 118 is then 59 minutes later and stays idle,
  // and minute 119 completes the hour. The first pass reports work left, which makes the second
  // cycle run with nothing else changed.
  const std::vector<Step> steps = {
      {"the first cycle", [] {}, true, true},
      {"the last pass left work", [] {}, false, true},
      {"nothing changed", [] {}, false, false},
      {"59 minutes later", [&] { clock.Advance(59min); }, false, false},
      {"a deferred chunk falls due", [&] { retry_due = true; }, false, true},
      {"no longer due", [&] { retry_due = false; }, false, false},
      {"a cache candidate's offer changes on a durable node",
       [&] { offers[peers[1].id].quota_bytes += 1; }, false, false},
      {"a durable candidate's offer changes",
       [&] { offers[peers[0].id].foreign_limit_bytes = kMiB; }, false, true},
      {"59 minutes after that pass", [&] { clock.Advance(59min); }, false, false},
      {"an hour after it", [&] { clock.Advance(1min); }, false, true},
      {"a durable candidate joins", [&] { peers.push_back(Candidate(true)); }, false, true},
      {"the policy changes",
       [&] {
         // The peer started under the mirror policy, so setting balanced moves the placement key.
         StoragePolicy policy = DefaultPolicy(kModeBalanced);
         ASSERT_EQ(Message(peer_->SetPolicy(policy)), "ok");
       },
       false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // Set before the cycle, since the prune hook returns its value and the schedule remembers it
    // for the next step.
    more = step.result;
    const int before = passes;
    BoundedBlockOn(h_.runtime().executor(), peer_->MaybePrune(Context(), peers, offers));
    // Comparing the difference with 1 or 0 also catches a cycle that prunes twice.
    EXPECT_EQ(passes - before, step.runs ? 1 : 0);
  }
}

}  // namespace
}  // namespace qtb::peer
