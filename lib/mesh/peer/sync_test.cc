// The metadata pass between served peers, the full ledger pull and the batched record push.

#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_access.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::PeerHarness;
using testing::ServedPeer;

// n first revisions of new files in one space, clocks as given (or all 1).
std::vector<record::Record> NewFiles(std::size_t n, std::vector<std::int64_t> clocks = {}) {
  auto key = record::NewKey({});
  std::vector<record::Record> files;
  for (std::size_t i = 0; i < n; ++i) {
    files.push_back(record::testing::NewFile(key));
    if (i < clocks.size()) {
      files.back().clock = clocks[i];
      record::testing::Resign(files.back(), key);
    }
  }
  return files;
}

// The requests a served peer answered: "METHOD target".
struct RequestLog {
  Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  RequestObserver Observer() {
    return [this](const ServedRequest& r) {
      MutexLock lock(&mu);
      lines.push_back(r.method + " " + r.target);
    };
  }
  std::vector<std::string> Take() {
    MutexLock lock(&mu);
    return std::exchange(lines, {});
  }
};

// A served peer in its own directory, its answered requests logged.
struct Node {
  store::testdir::TestDir dir;
  RequestLog log;
  std::unique_ptr<ServedPeer> served;

  Node(PeerHarness& h, PeerConfig config = {}, Clock* clock = nullptr) {
    config.root = dir.path();
    config.observer = log.Observer();
    served = std::make_unique<ServedPeer>(h, std::move(config), clock);
    if (served->ok()) served->peer().SetURL(served->url());
  }
  Peer& peer() { return served->peer(); }
  std::string url() const { return served->url(); }
  std::vector<std::string> Inventory() { return peer().store().Inventory(); }
};

const std::string kInfo = "GET /api/mesh/v2/info";
const std::string kAnnounce = "POST /api/mesh/v2/peers";
const std::string kPush = "POST /api/mesh/v2/records";

Result<> Refresh(PeerHarness& h, Peer& peer) {
  return BoundedBlockOn(h.runtime().executor(), peer.Refresh(Context()));
}

// A follower that reports, per peer URL, a failure or the hashes the peer holds (no feed).
PeerTestAccess::Follower Follower(
    std::map<std::string, std::optional<std::vector<std::string>>> known_by_url) {
  auto table = std::make_shared<decltype(known_by_url)>(std::move(known_by_url));
  PeerTestAccess::Follower follower;
  follower.follow = [](Context, PeerInfo) -> Task<Result<Peer::FollowResult>> {
    co_return Peer::FollowResult{};
  };
  follower.delta = [table](Context, std::string url) -> Task<Result<std::vector<std::string>>> {
    auto it = table->find(url);
    if (it == table->end() || !it->second) co_return Fail("peer request rejected: 500 Oops");
    co_return *it->second;
  };
  return follower;
}

TEST(MetadataPass, EqualStoresExchangeOnlyAnnouncements) {
  PeerHarness h;
  Node a(h), b(h);
  ASSERT_TRUE(a.served->ok() && b.served->ok());
  auto files = NewFiles(3);
  ASSERT_TRUE(a.peer().store().ApplyBatch(files, true));
  ASSERT_TRUE(b.peer().store().ApplyBatch(files, true));
  a.peer().AddPeers({b.url()});
  b.peer().AddPeers({a.url()});
  // The stand-in would fail the pass with any peer it were asked about.
  PeerTestAccess::SetFollower(a.peer(), Follower({}));
  PeerTestAccess::SetFollower(b.peer(), Follower({}));
  ASSERT_TRUE(Refresh(h, a.peer()));
  ASSERT_TRUE(Refresh(h, b.peer()));
  EXPECT_EQ(b.log.Take(), (std::vector{kInfo, kAnnounce}));
  // a's own log: b's probe and announcement, and b's check of the address a announced.
  for (const auto& line : a.log.Take()) EXPECT_TRUE(line == kInfo || line == kAnnounce) << line;
}

TEST(MetadataPass, AFailingPeerGetsNeitherRecordsNorAnnouncement) {
  PeerHarness h;
  Node a(h), failing(h), lacking(h);
  ASSERT_TRUE(a.served->ok() && failing.served->ok() && lacking.served->ok());
  auto files = NewFiles(5);
  ASSERT_TRUE(a.peer().store().ApplyBatch(files, true));
  ASSERT_TRUE(lacking.peer().store().ApplyBatch({files[0]}, true));
  a.peer().AddPeers({failing.url(), lacking.url()});
  PeerTestAccess::SetFollower(
      a.peer(), Follower({{failing.url(), std::nullopt}, {lacking.url(), lacking.Inventory()}}));
  ASSERT_TRUE(Refresh(h, a.peer()));
  // (The lacking peer, told of the failing one by a's announcement, may check it: a GET.)
  for (const auto& line : failing.log.Take()) EXPECT_EQ(line, kInfo);
  EXPECT_EQ(lacking.log.Take(), (std::vector{kInfo, kPush, kAnnounce}));
  EXPECT_EQ(lacking.Inventory(), a.Inventory());
  EXPECT_EQ(failing.Inventory(), std::vector<std::string>{});
}

TEST(MetadataPass, AnnouncesOnTopologyChangeOrAfterTheIntervalAndNeverWithoutGossip) {
  for (bool gossip : {true, false}) {
    SCOPED_TRACE(gossip);
    PeerHarness h;
    ManualClock clock;
    PeerConfig config;
    config.disable_gossip = !gossip;
    Node a(h, config, &clock), b(h);
    ASSERT_TRUE(a.served->ok() && b.served->ok());
    auto files = NewFiles(2);
    ASSERT_TRUE(a.peer().store().ApplyBatch(files, true));
    a.peer().AddPeers({b.url()});
    PeerTestAccess::SetFollower(a.peer(), Follower({{b.url(), std::vector<std::string>{}}}));
    struct Step {
      std::string what;
      std::function<void()> act;
      std::vector<std::string> seen_by_b;  // with gossip
    };
    const std::vector<Step> steps = {
        // Records go out whatever the gossip setting; b then holds them.
        {"first pass", [] {}, {kInfo, kPush, kAnnounce}},
        {"at once", [] {}, {kInfo}},
        {"4.9 s later", [&] { clock.Advance(4900ms); }, {kInfo}},
        {"5 s later", [&] { clock.Advance(100ms); }, {kInfo, kAnnounce}},
        {"topology changed",
         [&] { a.peer().AddPeers({"http://127.0.0.1:1"}); },
         {kInfo, kAnnounce}},
        {"unchanged", [] {}, {kInfo}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      ASSERT_TRUE(Refresh(h, a.peer()));
      std::vector<std::string> want = step.seen_by_b;
      if (!gossip) std::erase(want, kAnnounce);
      EXPECT_EQ(b.log.Take(), want);
    }
    EXPECT_EQ(b.Inventory(), a.Inventory());
  }
}

TEST(MetadataPass, ARefreshMarkedLessThanASecondAgoIsNotRepeated) {
  PeerHarness h;
  ManualClock clock;
  Node a(h, {}, &clock), b(h);
  ASSERT_TRUE(a.served->ok() && b.served->ok());
  a.peer().AddPeers({b.url()});
  const MonoTime marked = clock.Now();
  clock.Advance(999ms);
  ASSERT_TRUE(BoundedBlockOn(h.runtime().executor(), a.peer().Refresh(Context(), marked)));
  EXPECT_TRUE(b.log.Take().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(BoundedBlockOn(h.runtime().executor(), a.peer().Refresh(Context(), marked)));
  EXPECT_EQ(b.log.Take(), (std::vector{kInfo, kAnnounce}));
  // An ended context: no pass, its own failure.
  Context ended = Context().WithCancel();
  ended.Cancel();
  auto refused = BoundedBlockOn(h.runtime().executor(), a.peer().Refresh(ended));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::kCancelled);
  EXPECT_TRUE(b.log.Take().empty());
}

// Peers that keep the pass busy (a feed that answers just under the request bound, or never)
// get their slice and no more: the other peers still sync, the cycle's later steps still run, and
// the next pass takes them after the others, also when together they used up the whole pass.
TEST(MetadataPass, SlowPeersGetTheirSliceAndTheCycleGoesOn) {
  for (const int slow_peers : {1, 2}) {
    SCOPED_TRACE(slow_peers);
    PeerHarness h;
    ManualClock clock;
    Node a(h, {}, &clock), good(h);
    std::vector<std::unique_ptr<Node>> slow;
    for (int i = 0; i < slow_peers; ++i) slow.push_back(std::make_unique<Node>(h));
    ASSERT_TRUE(a.served->ok() && good.served->ok());
    std::set<std::string> slow_urls;
    for (const auto& node : slow) {
      ASSERT_TRUE(node->served->ok());
      slow_urls.insert(node->url());
      a.peer().AddPeers({node->url()});
    }
    ASSERT_TRUE(a.peer().store().ApplyBatch(NewFiles(3), true));
    a.peer().AddPeers({good.url()});

    std::atomic<int> stalled{0};
    Mutex mu;
    std::vector<std::string> asked;  // The URLs followed, in order.
    PeerTestAccess::Follower follower = Follower({{good.url(), std::vector<std::string>{}}});
    follower.follow = [&](Context ctx, PeerInfo peer) -> Task<Result<Peer::FollowResult>> {
      {
        MutexLock lock(&mu);
        asked.push_back(peer.url);
      }
      if (slow_urls.count(peer.url) != 0) {
        ++stalled;
        // Answers only when its context ends.
        Result<> slept = co_await Sleep(ctx, RealClock(), 1h);
        if (!slept) co_return Fail(std::move(slept.error()));
      }
      co_return Peer::FollowResult{};
    };
    PeerTestAccess::SetFollower(a.peer(), std::move(follower));
    std::atomic<int> pruned{0};
    a.peer().payload_sync().SetTesting({[&pruned](Context) -> Task<bool> {
                                          ++pruned;
                                          co_return false;
                                        },
                                        nullptr});

    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE(cycle);
      std::atomic<bool> ended{false};
      std::thread runner([&] {
        BoundedBlockOn(h.runtime().executor(), a.peer().Sync(Context()));
        ended = true;
      });
      // Each slow peer's slice ends when the clock passes it: the pass's share and the slice are
      // then the clock's pending wakes.
      for (int seen = 0; seen < slow_peers;) {
        ASSERT_TRUE(qtb::testing::Eventually([&] {
          return stalled.load() == (cycle - 1) * slow_peers + seen + 1 && clock.PendingWakes() == 2;
        })) << "slow peer "
            << seen << " was not asked";
        ++seen;
        clock.Advance(kPeerSyncSlice);
      }
      ASSERT_TRUE(qtb::testing::Eventually([&] { return ended.load(); }))
          << "the cycle did not end after the slow peers' slices";
      runner.join();
      EXPECT_EQ(pruned.load(), cycle) << "the cycle's later steps did not run";
      MutexLock lock(&mu);
      std::string order;
      for (const auto& url : asked) order += (url == good.url() ? "good " : "slow ");
      if (cycle == 1) {
        // By URL: the good peer is reached unless the slow ones used up the pass before it.
        if (order.ends_with("good ")) {
          EXPECT_EQ(order.size(), 5u * (slow_peers + 1)) << order;
        }
      } else {
        // A slow peer that ran out of its slice goes last: the good peer is reached and syncs.
        EXPECT_EQ(order.size(), 5u * (slow_peers + 1)) << order;
        EXPECT_TRUE(order.ends_with("slow ")) << order;
        EXPECT_EQ(good.Inventory(), a.Inventory()) << "the good peer did not sync";
      }
      asked.clear();
      // The next cycle's pruning is due by its own schedule only when the clock moves on; a new
      // record makes the good peer worth following again.
      clock.Advance(kPruneInterval);
      ASSERT_TRUE(a.peer().store().ApplyBatch(NewFiles(1), true));
    }
  }
}

// ---- The full ledger pull
// -------------------------------------------------------------------------

TEST(PullRecords, WalksTheLedgerAndAppliesInClockOrder) {
  PeerHarness h;
  Node a(h), b(h);
  ASSERT_TRUE(a.served->ok() && b.served->ok());
  auto files = NewFiles(300);
  ASSERT_TRUE(b.peer().store().ApplyBatch({files.begin(), files.begin() + 200}, true));
  ASSERT_TRUE(b.peer().store().ApplyBatch({files.begin() + 200, files.end()}, true));
  auto pulled = BoundedBlockOn(h.runtime().executor(), a.peer().PullRecords(Context(), b.url()));
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, b.Inventory());
  EXPECT_EQ(a.Inventory(), b.Inventory());
  // Three pages of records, then the empty page that ends the walk.
  auto log = b.log.Take();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "GET /api/mesh/v2/ledger?limit=128&after=");
  EXPECT_EQ(log[3], "GET /api/mesh/v2/ledger?limit=128&after=" + b.Inventory().back());
}

TEST(PullRecords, BadCursorsAndLimitsApplyNothing) {
  PeerHarness h;
  auto files = NewFiles(6);
  std::vector<std::string> texts;
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    texts.push_back(json::Write(f));
    hashes.push_back(f.Hash());
  }
  // Pages of two records each, "next" as the case gives it.
  auto page = [&](std::size_t i, std::string next) {
    return "{\"next\":\"" + next + "\",\"records\":[" + texts[2 * i] + "," + texts[2 * i + 1] +
           "]}";
  };
  const std::string high = std::string(64, 'f');
  struct Case {
    std::string what;
    std::vector<std::string> pages;  // answered in turn; after them, an empty page
    PullLimits limits;
    std::string want;
  };
  const std::string empty = R"({"next":"","records":[]})";
  const std::vector<Case> cases = {
      {"next does not advance", {page(0, high), page(1, high)}, {}, "invalid metadata cursor"},
      {"next goes back", {page(0, high), page(1, "0")}, {}, "invalid metadata cursor"},
      {"next empty", {page(0, "")}, {}, "invalid metadata cursor"},
      {"not a page", {"[]"}, {}, "invalid metadata page"},
      {"records over the limit",
       {page(0, "1"), page(1, "2")},
       {3, 1u << 28, 10'000},
       "peer metadata limit exceeded"},
      {"bytes over the limit",
       {page(0, "1"), page(1, "2")},
       {100, texts[0].size() + texts[1].size() + texts[2].size(), 10'000},
       "peer metadata limit exceeded"},
      // A walk cut at its page limit must not pass for the whole inventory.
      {"pages over the limit",
       {page(0, "1"), page(1, "2"), page(2, "3")},
       {100, 1u << 28, 2},
       "peer metadata limit exceeded"},
      {"within every limit", {page(0, "1"), page(1, "2"), page(2, "3")}, {6, 1u << 28, 4}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::testdir::TestDir dir;
    PeerConfig config;
    config.root = dir.path();
    config.pull_limits = c.limits;
    auto peer = h.Open(config).value();
    auto served = std::make_shared<std::size_t>(0);
    http::Router router;
    router.Handle("GET", "/api/mesh/v2/ledger",
                  [&c, served, empty](http::Request) -> Task<http::Response> {
                    std::size_t i = (*served)++;
                    co_return http::Response::Json(200, i < c.pages.size() ? c.pages[i] : empty);
                  });
    FakeServer fake(h, std::move(router));
    ASSERT_TRUE(fake.ok());
    auto pulled = BoundedBlockOn(h.runtime().executor(), peer->PullRecords(Context(), fake.url()));
    if (c.want == "ok") {
      ASSERT_TRUE(pulled) << pulled.error().message;
      std::vector<std::string> sorted = hashes;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(*pulled, sorted);
      EXPECT_EQ(peer->store().Inventory(), sorted);
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_NE(pulled.error().message.find(c.want), std::string::npos) << pulled.error().message;
      EXPECT_TRUE(peer->store().Inventory().empty());
    }
    h.Close(*peer);
  }
}

// ---- The batched record push
// ----------------------------------------------------------------------

TEST(PushRecords, BatchesOf128InClockOrderAndStopsAtTheFirstRefusal) {
  PeerHarness h;
  std::vector<std::int64_t> clocks;
  for (int i = 0; i < 300; ++i)
    clocks.push_back((i * 7919) % 300 + 1);  // every clock once, shuffled
  auto files = NewFiles(300, clocks);
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    auto peer = h.Open(h.Config()).value();
    auto bodies = std::make_shared<std::vector<std::vector<record::Record>>>();
    http::Router router;
    router.Handle("POST", "/api/mesh/v2/records",
                  [bodies, status](http::Request r) -> Task<http::Response> {
                    bodies->push_back(json::Read<std::vector<record::Record>>(r.body).value());
                    co_return http::Response::Json(status, R"({"stored":true})");
                  });
    FakeServer fake(h, std::move(router));
    ASSERT_TRUE(fake.ok());
    bool pushed =
        BoundedBlockOn(h.runtime().executor(), peer->PushRecords(Context(), fake.url(), files));
    if (status == 200) {
      EXPECT_TRUE(pushed);
      ASSERT_EQ(bodies->size(), 3u);
      EXPECT_EQ((*bodies)[0].size(), 128u);
      EXPECT_EQ((*bodies)[1].size(), 128u);
      EXPECT_EQ((*bodies)[2].size(), 44u);
      std::int64_t expect = 1;
      for (const auto& body : *bodies)
        for (const auto& r : body) EXPECT_EQ(r.clock, expect++);
    } else {
      EXPECT_FALSE(pushed);
      EXPECT_EQ(bodies->size(), 1u);
    }
    // Nothing to send: no request, success.
    EXPECT_TRUE(
        BoundedBlockOn(h.runtime().executor(), peer->PushRecords(Context(), fake.url(), {})));
    EXPECT_EQ(bodies->size(), status == 200 ? 3u : 1u);
    h.Close(*peer);
  }
}

TEST(PushRecords, EightMiBOfRecordJsonPerBatch) {
  PeerHarness h;
  auto key = record::NewKey({});
  constexpr std::size_t kLength = 2'097'152;
  const auto large = store::testing::FileOfLength(key, kLength);
  // Three records of 2 MiB and a fourth: the batch's running size counts each record and one
  // byte after it, and may reach 8 MiB but not pass it.
  struct Case {
    std::size_t fourth;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {kLength - 3, {4, 1}},  // 3 * (2 MiB + 1) + this = 8 MiB exactly
      {kLength - 2, {3, 2}},  // one byte more
  };
  auto peer = h.Open(h.Config()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fourth);
    std::vector<record::Record> records = {large, large, large,
                                           store::testing::FileOfLength(key, c.fourth), large};
    auto sizes = std::make_shared<std::vector<std::size_t>>();
    http::Router router;
    router.Handle(
        "POST", "/api/mesh/v2/records",
        [sizes](http::Request r) -> Task<http::Response> {
          sizes->push_back(json::Read<std::vector<record::Record>>(r.body).value().size());
          co_return http::Response::Json(200, "{}");
        },
        http::RouteOptions{kMaxRecordsBody});
    FakeServer fake(h, std::move(router));
    ASSERT_TRUE(fake.ok());
    EXPECT_TRUE(
        BoundedBlockOn(h.runtime().executor(), peer->PushRecords(Context(), fake.url(), records)));
    EXPECT_EQ(*sizes, c.batches);
  }
  h.Close(*peer);
}

}  // namespace
}  // namespace qtb::peer
