// Following another peer's change feed and asking it for an inventory delta: against scripted
// peers (our server on 127.0.0.1 answering what each case says) and against a real served peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/peer/wire/feed.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using testing::FakeServer;
using testing::PeerHarness;
using testing::ServedPeer;

constexpr std::string_view kEpoch = "0123456789abcdef0123456789abcdef";

// n first revisions of new files in one space, sorted by hash (the order a delta sends them).
std::vector<record::Record> NewFiles(std::size_t n) {
  auto key = record::NewKey({});
  std::vector<std::pair<std::string, record::Record>> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto file = record::testing::NewFile(key);
    files.emplace_back(file.Hash(), std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<record::Record> sorted;
  for (auto& [hash, file] : files) sorted.push_back(std::move(file));
  return sorted;
}

std::string RecordsJson(const std::vector<record::Record>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    if (out.size() > 1) out += ",";
    out += json::Write(r);
  }
  return out + "]";
}

std::string Quoted(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ",";
    out += "\"" + t + "\"";
  }
  return out + "]";
}

std::string FeedPage(std::int64_t head, std::string next,
                     const std::vector<record::Record>& records, bool reset = false) {
  std::string out = "{\"epoch\":\"" + std::string(kEpoch) + "\",\"head\":" + std::to_string(head);
  if (!next.empty()) out += ",\"next\":" + next;
  if (reset) out += ",\"reset\":true";
  return out + ",\"records\":" + RecordsJson(records) + "}";
}

std::string DeltaReplyText(const std::vector<record::Record>& records,
                           const std::vector<std::string>& want = {},
                           const std::string& next = "") {
  std::string out = "{\"records\":" + RecordsJson(records);
  if (!want.empty()) out += ",\"want\":" + Quoted(want);
  if (!next.empty()) out += ",\"next\":\"" + next + "\"";
  return out + "}";
}

struct Scripted {
  int status = 200;
  std::string body;
};

// Another node as a script: the ledger route answers from the functions a case sets, and every
// request is noted ("GET <target>", or "POST after=<after> known=<n>" for a delta).
class ScriptedPeer {
 public:
  using Script = std::function<Scripted(const http::Request&)>;

  ScriptedPeer(PeerHarness& h, Script get, Script post)
      : get_(std::move(get)), post_(std::move(post)), server_(h, MakeRouter()) {}

  bool ok() const { return server_.ok(); }
  PeerInfo Info() const {
    PeerInfo info;
    info.id = std::string(64, 'f');
    info.url = server_.url();
    return info;
  }
  std::vector<std::string> Take() {
    MutexLock lock(&mu_);
    return std::exchange(log_, {});
  }

 private:
  http::Router MakeRouter() {
    http::Router router;
    router.Handle("", "/api/mesh/v2/ledger", [this](http::Request r) -> Task<http::Response> {
      std::string line = r.method + " " + r.target;
      Scripted answer;
      if (r.method == "POST") {
        auto parsed = ParseDeltaRequest(r.body);
        line = parsed ? "POST after=" + parsed->after +
                            " known=" + std::to_string(parsed->known.size())
                      : "POST " + parsed.error().message;
        answer = post_ ? post_(r) : Scripted{404, "{}"};
      } else {
        answer = get_ ? get_(r) : Scripted{404, "{}"};
      }
      {
        MutexLock lock(&mu_);
        log_.push_back(std::move(line));
      }
      co_return http::Response::Json(answer.status, answer.body);
    });
    return router;
  }

  const Script get_, post_;
  Mutex mu_;
  std::vector<std::string> log_ GUARDED_BY(mu_);
  FakeServer server_;
};

bool IsProbe(const http::Request& r) { return QueryValue(r.query, "limit") == "0"; }

std::string Describe(const Result<Peer::FollowResult>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out = r->supported ? "feed" : "no feed";
  if (r->known) out += " known=" + std::to_string(r->known->size());
  return out;
}

std::string ProbeTarget() { return "GET /api/mesh/v2/ledger?after=0&epoch=&limit=0"; }
std::string PageTarget(int after) {
  return "GET /api/mesh/v2/ledger?after=" + std::to_string(after) +
         "&epoch=" + std::string(kEpoch) + "&limit=1024";
}

Result<Peer::FollowResult> Follow(PeerHarness& h, Peer& peer, const PeerInfo& other) {
  return BoundedBlockOn(h.runtime().executor(), peer.FollowChanges(Context(), other));
}

std::size_t Count(Peer& peer) { return peer.store().Inventory().size(); }

// A page that breaks the feed's rules fails and applies nothing, while the good page before it
// stays applied; the cursor stays behind the good page: the next follow asks for the same
// position again, without a new probe.
TEST(FeedFollower, BadPagesFailAndKeepTheCursor) {
  const auto good = NewFiles(3);  // Positions 5 to 7.
  const auto three = NewFiles(3);
  struct Case {
    std::string name;
    Scripted page;  // The answer for position 8.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three records advancing four",
       {200, FeedPage(12, "12", three)},
       "invalid metadata change feed"},
      {"no next", {200, FeedPage(11, "", three)}, "invalid metadata change feed"},
      {"next not a number", {200, FeedPage(11, "\"11\"", three)}, "invalid metadata change feed"},
      {"head below next", {200, FeedPage(10, "11", three)}, "invalid metadata change feed"},
      {"next backwards", {200, FeedPage(8, "7", {})}, "invalid metadata change feed"},
      {"reset to a negative head",
       {200, FeedPage(-5, "0", {}, true)},
       "invalid metadata change feed"},
      // Only the probe's 400 means "no feed"; on a page of a followed feed it is an error.
      {"400 to a page", {400, "{}"}, "peer request rejected: 400 Bad Request"},
      // Each reset is followed by a delta and the feed from the head (5) again; the third fails,
      // leaving the cursor behind the good page read after the second.
      {"feed restarting", {200, FeedPage(5, "0", {}, true)}, "peer change feed keeps restarting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHarness h;
    auto follower = h.Open(h.Config());
    ASSERT_TRUE(follower) << follower.error().message;
    ScriptedPeer other(
        h,
        [&c, &good](const http::Request& r) {
          if (IsProbe(r)) return Scripted{200, FeedPage(5, "0", {}, true)};
          if (QueryValue(r.query, "after") == "5") return Scripted{200, FeedPage(20, "8", good)};
          return c.page;
        },
        [](const http::Request&) {
          return Scripted{200, DeltaReplyText({})};
        });
    ASSERT_TRUE(other.ok());

    EXPECT_EQ(Describe(Follow(h, **follower, other.Info())), "error: " + c.want);
    EXPECT_EQ(Count(**follower), 3u);
    auto log = other.Take();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], ProbeTarget());
    EXPECT_EQ(log[1], "POST after= known=0");
    EXPECT_EQ(log[2], PageTarget(5));
    EXPECT_EQ(log[3], PageTarget(8));

    Follow(h, **follower, other.Info());
    log = other.Take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], PageTarget(8));
  }
}

// A feed whose pages keep to the arithmetic but repeat records this node holds would keep the
// follower forever: a run of such pages fails the follow, and the cursor stays where the run
// ended, so an honest feed that happens to repeat goes on from there in the next pass.
TEST(FeedFollower, AnEndlessFeedOfHeldRecordsIsCutAndKeepsItsCursor) {
  const auto held = NewFiles(2);
  PeerHarness h;
  auto follower = h.Open(h.Config());
  ASSERT_TRUE(follower) << follower.error().message;
  ASSERT_TRUE((*follower)->store().ApplyBatch(held, true));
  ScriptedPeer other(
      h,
      [&held](const http::Request& r) {
        if (IsProbe(r)) return Scripted{200, FeedPage(5, "0", {}, true)};
        const std::int64_t after = std::stoll(QueryValue(r.query, "after").value_or("0"));
        return Scripted{200, FeedPage(after + 1'000'000, std::to_string(after + 2), held)};
      },
      [](const http::Request&) {
        return Scripted{200, DeltaReplyText({})};
      });
  ASSERT_TRUE(other.ok());

  EXPECT_EQ(Describe(Follow(h, **follower, other.Info())),
            "error: peer change feed brings nothing new");
  auto log = other.Take();
  ASSERT_EQ(log.size(), 2u + kStaleFeedPages);
  EXPECT_EQ(log[0], ProbeTarget());
  EXPECT_EQ(log[1], "POST after= known=2");
  for (int i = 0; i < kStaleFeedPages; ++i) EXPECT_EQ(log[2 + i], PageTarget(5 + 2 * i));

  EXPECT_EQ(Describe(Follow(h, **follower, other.Info())),
            "error: peer change feed brings nothing new");
  log = other.Take();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kStaleFeedPages));
  EXPECT_EQ(log[0], PageTarget(5 + 2 * kStaleFeedPages));
  EXPECT_EQ(Count(**follower), 2u);
}

// What the probe's answer says about a peer: a 400 or a page without an epoch (a node that
// serves only the plain ledger page) marks it as having no feed for 10 minutes, during which it
// is not asked again; any other failure is an error and marks nothing.
TEST(FeedFollower, ProbeAnswersAndTheNoFeedMark) {
  struct Case {
    std::string name;
    Scripted probe;
    std::string want;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"400", {400, R"({"detail":"invalid page size"})"}, "no feed", true},
      {"page without epoch", {200, R"({"records":[],"next":""})"}, "no feed", true},
      {"503", {503, "{}"}, "error: peer request rejected: 503 Service Unavailable", false},
      {"not JSON", {200, "<html>"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHarness h;
    ManualClock clock;
    auto follower = h.Open(h.Config(), &clock);
    ASSERT_TRUE(follower) << follower.error().message;
    ScriptedPeer other(
        h, [&c](const http::Request&) { return c.probe; }, nullptr);
    ASSERT_TRUE(other.ok());

    auto first = Follow(h, **follower, other.Info());
    if (c.want.empty()) {
      EXPECT_FALSE(first);
    } else {
      EXPECT_EQ(Describe(first), c.want);
    }
    EXPECT_EQ(other.Take(), std::vector<std::string>{ProbeTarget()});
    clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    auto again = Follow(h, **follower, other.Info());
    EXPECT_EQ(other.Take().size(), c.marked ? 0u : 1u);
    if (c.marked) {
      EXPECT_EQ(Describe(again), "no feed");
    }
    clock.Advance(std::chrono::seconds(1));
    Follow(h, **follower, other.Info());
    EXPECT_EQ(other.Take(), std::vector<std::string>{ProbeTarget()}) << "the mark lasts 10 minutes";
  }
}

// The asking side of a delta refuses every answer that breaks its rules, and applies nothing of
// a delta that fails: the records of earlier pages are dropped with it.
TEST(DeltaClient, RefusesBadRepliesAndAppliesNothing) {
  const auto mine = NewFiles(2);     // The asker holds these.
  const auto theirs = NewFiles(4);   // The other side's, ascending by hash.
  const auto many = NewFiles(1025);  // More than one reply may carry.
  std::vector<std::string> h;
  for (const auto& r : theirs) h.push_back(r.Hash());
  const std::string unsent = std::string(64, 'a');
  struct Case {
    std::string name;
    std::vector<Scripted> pages;  // Answers to the first, second, ... request.
    std::string want;
    PullLimits limits = {};
  };
  auto ok = [](std::string body) { return Scripted{200, std::move(body)}; };
  const std::vector<Case> cases = {
      {"want on a later page",
       {ok(DeltaReplyText({theirs[0]}, {}, h[0])),
        ok(DeltaReplyText({theirs[1]}, {mine[0].Hash()}))},
       "invalid metadata request"},
      {"want of a hash not sent",
       {ok(DeltaReplyText({theirs[0]}, {unsent}))},
       "invalid metadata request"},
      {"want named twice",
       {ok(DeltaReplyText({}, {mine[0].Hash(), mine[0].Hash()}))},
       "invalid metadata request"},
      {"record not after the cursor",
       {ok(DeltaReplyText({theirs[1]}, {}, h[1])), ok(DeltaReplyText({theirs[0]}))},
       "invalid metadata delta"},
      {"record the asker holds",
       {ok(DeltaReplyText({theirs[0], mine[1]}))},
       "invalid metadata delta"},
      // Out of order on the first page, then sent again after the cursor.
      {"record sent twice",
       {ok(DeltaReplyText({theirs[2], theirs[0]}, {}, h[0])), ok(DeltaReplyText({theirs[2]}))},
       "invalid metadata delta"},
      {"next not the last record",
       {ok(DeltaReplyText({theirs[0], theirs[1]}, {}, h[0]))},
       "invalid metadata cursor"},
      {"next without records", {ok(DeltaReplyText({}, {}, h[0]))}, "invalid metadata cursor"},
      {"next malformed", {ok(DeltaReplyText({theirs[0]}, {}, "zz"))}, "invalid metadata cursor"},
      {"404 on a later page",
       {ok(DeltaReplyText({theirs[0]}, {}, h[0])), Scripted{404, "{}"}},
       "peer request rejected: 404 Not Found"},
      {"1025 records in one reply", {ok(DeltaReplyText(many))}, "peer metadata limit exceeded"},
      {"more records than the pull allows",
       {ok(DeltaReplyText({theirs[0], theirs[1]}, {}, h[1])), ok(DeltaReplyText({theirs[2]}))},
       "peer metadata limit exceeded",
       PullLimits{2, 268'435'456}},
      {"more bytes than the pull allows",
       {ok(DeltaReplyText({theirs[0]}, {}, h[0])), ok(DeltaReplyText({theirs[1]}))},
       "peer metadata limit exceeded",
       PullLimits{1'000'000, json::Write(theirs[0]).size() + 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHarness harness;
    auto config = harness.Config();
    config.pull_limits = c.limits;
    auto follower = harness.Open(config);
    ASSERT_TRUE(follower) << follower.error().message;
    ASSERT_TRUE((*follower)->store().ApplyBatch(mine, true));
    Mutex mu;
    std::size_t asked = 0;
    ScriptedPeer other(harness, nullptr, [&](const http::Request&) {
      MutexLock lock(&mu);
      return asked < c.pages.size() ? c.pages[asked++] : Scripted{500, "{}"};
    });
    ASSERT_TRUE(other.ok());

    auto known = BoundedBlockOn(harness.runtime().executor(),
                                (*follower)->PullChangedRecords(Context(), other.Info().url));
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().message, c.want);
    EXPECT_EQ(Count(**follower), 2u);
    // Every page carries the whole inventory, and the cursor of the page before.
    auto log = other.Take();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0], "POST after= known=2");
    if (log.size() > 1) {
      EXPECT_EQ(log[1], "POST after=" + json::Read<DeltaReply>(c.pages[0].body)->next + " known=2");
    }
  }
}

// A peer that serves only the plain ledger page: refused probe and delta. It is marked, asked
// nothing about its feed for 10 minutes, and read by the full ledger pull.
TEST(FeedFollower, PlainLedgerPeerIsReadByTheFullPull) {
  PeerHarness h;
  ManualClock clock;
  auto follower = h.Open(h.Config(), &clock);
  ASSERT_TRUE(follower) << follower.error().message;
  const auto theirs = NewFiles(3);
  ScriptedPeer other(
      h,
      [&theirs](const http::Request& r) {
        const auto limit = QueryValue(r.query, "limit");
        if (limit == "0" || QueryValue(r.query, "epoch")) {
          return Scripted{400, R"({"detail":"invalid page size"})"};
        }
        // The plain page: records after the cursor, by hash.
        const std::string after = QueryValue(r.query, "after").value_or("");
        std::vector<record::Record> page;
        for (const auto& rec : theirs) {
          if (rec.Hash() > after) page.push_back(rec);
        }
        const std::string next = page.empty() ? after : page.back().Hash();
        return Scripted{200, "{\"records\":" + RecordsJson(page) + ",\"next\":\"" + next + "\"}"};
      },
      [](const http::Request&) {
        return Scripted{404, R"({"detail":"not found"})"};
      });
  ASSERT_TRUE(other.ok());

  EXPECT_EQ(Describe(Follow(h, **follower, other.Info())), "no feed");
  EXPECT_EQ(other.Take(), std::vector<std::string>{ProbeTarget()});
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(Describe(Follow(h, **follower, other.Info())), "no feed");
  EXPECT_TRUE(other.Take().empty());

  // The delta's 404 on its first page hands over to the full ledger pull rather than failing:
  // the plain pages are walked to the empty one, and every record arrives.
  auto known = BoundedBlockOn(h.runtime().executor(),
                              (*follower)->PullChangedRecords(Context(), other.Info().url));
  std::vector<std::string> hashes;
  for (const auto& rec : theirs) hashes.push_back(rec.Hash());
  ASSERT_TRUE(known) << known.error().message;
  EXPECT_EQ(*known, hashes);
  EXPECT_EQ((*follower)->store().Inventory(), hashes);
  EXPECT_EQ(other.Take(), (std::vector<std::string>{
                              "POST after= known=0",
                              "GET /api/mesh/v2/ledger?limit=128&after=",
                              "GET /api/mesh/v2/ledger?limit=128&after=" + hashes.back(),
                          }));
}

// Records that arrive on the feed right after a delta are held by the peer as well: they join the
// known set, from which the pass pushes what the peer lacks, rather than go back to the peer.
TEST(FeedFollower, FeedRecordsAfterADeltaCountAsThePeersOwn) {
  PeerHarness h;
  auto follower = h.Open(h.Config());
  ASSERT_TRUE(follower) << follower.error().message;
  const auto theirs = NewFiles(2);
  ScriptedPeer other(
      h,
      [&theirs](const http::Request& r) {
        if (IsProbe(r)) return Scripted{200, FeedPage(1, "", {}, true)};
        return Scripted{200, FeedPage(2, "2", {theirs[1]})};
      },
      [&theirs](const http::Request&) {
        return Scripted{200, DeltaReplyText({theirs[0]})};
      });
  ASSERT_TRUE(other.ok());
  auto followed = Follow(h, **follower, other.Info());
  EXPECT_EQ(Describe(followed), "feed known=2");
  ASSERT_TRUE(followed && followed->known);
  EXPECT_EQ(*followed->known, (std::vector<std::string>{theirs[0].Hash(), theirs[1].Hash()}));
  EXPECT_EQ(other.Take(),
            (std::vector<std::string>{ProbeTarget(), "POST after= known=0", PageTarget(1)}));
  EXPECT_EQ(Count(**follower), 2u);
  h.Close(**follower);
}

// Against a real peer: the first contact is a probe, a reset and a delta, then the feed from the
// peer's head; later arrivals come by the feed in pages of 1024. The delta's want keeps what only
// the follower holds out of the peer's known set.
TEST(FeedFollower, FollowsARealPeer) {
  PeerHarness h;
  ManualClock clock;
  auto config = h.Config();
  config.root = h / "follower";
  auto follower = h.Open(config, &clock);
  ASSERT_TRUE(follower) << follower.error().message;
  Peer& a = **follower;
  const auto own = NewFiles(1);
  ASSERT_TRUE(a.store().ApplyBatch(own, true));

  Mutex mu;
  std::vector<std::string> seen;
  auto served_config = h.Config();
  served_config.root = h / "served";
  served_config.observer = [&](const ServedRequest& r) {
    MutexLock lock(&mu);
    seen.push_back(r.method + " " + r.target);
  };
  ServedPeer served(h, served_config);
  ASSERT_TRUE(served.ok()) << served.error();
  Peer& b = served.peer();
  auto take = [&] {
    MutexLock lock(&mu);
    return std::exchange(seen, {});
  };
  const auto first = NewFiles(1025);
  ASSERT_TRUE(b.store().ApplyBatch({first.begin(), first.begin() + 1024}, true));
  ASSERT_TRUE(b.store().ApplyBatch({first.begin() + 1024, first.end()}, true));
  PeerInfo info;
  info.id = b.id();
  info.url = served.url();

  EXPECT_EQ(Describe(Follow(h, a, info)), "feed known=1025");
  EXPECT_EQ(a.store().Inventory().size(), 1026u);
  const std::string epoch = b.store().epoch();
  auto log = take();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "GET /api/mesh/v2/ledger?after=0&epoch=&limit=0");
  EXPECT_EQ(log[1], "POST /api/mesh/v2/ledger");  // 1024 records and the want
  EXPECT_EQ(log[2], "POST /api/mesh/v2/ledger");  // the last one
  EXPECT_EQ(log[3], "GET /api/mesh/v2/ledger?after=1025&epoch=" + epoch + "&limit=1024");
  // The delta that followed the reset counts as this peer's repair.
  EXPECT_FALSE(a.InventoryRepairDue(b.id()));

  const auto second = NewFiles(1025);
  ASSERT_TRUE(b.store().ApplyBatch({second.begin(), second.begin() + 1024}, true));
  ASSERT_TRUE(b.store().ApplyBatch({second.begin() + 1024, second.end()}, true));
  EXPECT_EQ(Describe(Follow(h, a, info)), "feed");
  EXPECT_EQ(a.store().Inventory().size(), 2051u);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "GET /api/mesh/v2/ledger?after=1025&epoch=" + epoch + "&limit=1024",
                        "GET /api/mesh/v2/ledger?after=2049&epoch=" + epoch + "&limit=1024"}));
  EXPECT_EQ(Describe(Follow(h, a, info)), "feed");
  EXPECT_EQ(take().size(), 1u) << "at the head, one empty page";

  // The repair timer: once per 10 minutes per peer.
  clock.Advance(std::chrono::minutes(10));
  EXPECT_TRUE(a.InventoryRepairDue(b.id()));
  EXPECT_FALSE(a.InventoryRepairDue(b.id()));
  EXPECT_TRUE(a.InventoryRepairDue("another"));
  h.Close(a);
}

}  // namespace
}  // namespace qtb::peer
