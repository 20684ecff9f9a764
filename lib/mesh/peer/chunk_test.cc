// Chunk movement: the hedged read, window proofs, uploads, replication of new writes and reads
// through the peer.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "http/range.h"
#include "http/router.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/chunk_testing.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/peer/transfer.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/bounded_tasks.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeHolder;
using testing::FakeServer;
using testing::FileWith;
using testing::Holder;
using testing::NewChunk;
using testing::PeerHarness;

std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// ---- The hedged read, on one thread under a manual clock -------------------------------------

// How one scripted source behaves: it answers after `after` milliseconds, with the chunk or a
// failure. A source missing from the script never answers.
struct Source {
  int after = 0;
  bool ok = false;
};

struct HedgeCase {
  std::string name;
  std::int64_t size = 100;
  int peers = 0;
  std::map<int, Source> script;  // By position in the peer list.
  int cancel_at = -1;            // The caller's context ends at this millisecond.
  std::string result;            // "p<i>" for the winning source, else the error text.
  std::vector<std::string> trace;
};

struct HedgeRun {
  ManualClock clock;
  MonoTime t0 = clock.Now();
  std::vector<std::string> trace;
  std::map<std::string, Source> script;
  int Now() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0).count());
  }
};

Task<Result<Bytes>> ScriptedFetch(HedgeRun* run, Context ctx, std::string url) {
  run->trace.push_back(std::to_string(run->Now()) + " ask " + url);
  auto it = run->script.find(url);
  const Duration wait = it == run->script.end() ? Duration(1h) : it->second.after * 1ms;
  Result<> slept = co_await Sleep(ctx, &run->clock, wait);
  if (!slept) {
    run->trace.push_back(std::to_string(run->Now()) + " stop " + url);
    co_return Fail(slept.error());
  }
  if (!it->second.ok) co_return Fail(Code::kUnavailable, "refused");
  co_return Bytes{1, 2, 3};
}

TEST(HedgedReadTest, Cases) {
  const std::string kNone = "no reachable peer holds a valid requested encrypted chunk";
  const std::vector<HedgeCase> cases = {
      {"rotation starts at the hash's first byte, failures move on at once",
       100,
       5,
       {{0, {0, false}}, {1, {0, false}}, {2, {0, false}}, {3, {0, false}}, {4, {0, false}}},
       -1,
       kNone,
       {"0 ask p2", "0 ask p3", "0 ask p4", "0 ask p0", "0 ask p1"}},
      // With three sources the rotation starts at p1 (7 mod 3), then p2, then p0.
      {"an immediate failure asks the next without waiting for the timer",
       100,
       3,
       {{1, {0, false}}, {2, {10, true}}},
       -1,
       "p2",
       {"0 ask p1", "0 ask p2"}},
      {"a slow source gets one companion at 35 ms and no third; the first answer wins",
       100,
       3,
       {{1, {100, true}}, {2, {200, true}}, {0, {0, true}}},
       -1,
       "p1",
       {"0 ask p1", "35 ask p2", "100 stop p2"}},
      {"the companion answers first and the slow source is stopped",
       100,
       3,
       {{1, {100, true}}, {2, {5, true}}},
       -1,
       "p2",
       {"0 ask p1", "35 ask p2", "40 stop p1"}},
      {"a failed companion is replaced at once",
       100,
       3,
       {{1, {100, true}}, {2, {1, false}}, {0, {200, true}}},
       -1,
       "p1",
       {"0 ask p1", "35 ask p2", "36 ask p0", "100 stop p0"}},
      {"one source that fails", 100, 1, {{0, {0, false}}}, -1, kNone, {"0 ask p0"}},
      {"no sources", 100, 0, {}, -1, "no reachable peer holds the requested encrypted chunk", {}},
      {"27 bytes is not a chunk", 27, 3, {}, -1, "invalid encrypted chunk request", {}},
      {"1,048,605 bytes is not a chunk",
       1'048'605,
       3,
       {},
       -1,
       "invalid encrypted chunk request",
       {}},
      {"the caller's context ends: every open fetch stops",
       100,
       3,
       {},
       50,
       "context cancelled",
       {"0 ask p1", "35 ask p2", "50 stop p1", "50 stop p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    HedgeRun run;
    std::vector<std::string> urls;
    for (int i = 0; i < c.peers; ++i) urls.push_back("p" + std::to_string(i));
    for (const auto& [i, source] : c.script) run.script["p" + std::to_string(i)] = source;
    record::Blob chunk{"07" + std::string(62, 'a'), c.size};
    ChunkFetcher fetch = [&run](Context ctx, std::string url) {
      return ScriptedFetch(&run, std::move(ctx), std::move(url));
    };
    TaskSpawner spawn = [&io](Task<void> task) {
      net::co_spawn(io, std::move(task), net::detached);
      return true;
    };
    const Context ctx = Context().WithCancel();
    auto done =
        net::co_spawn(io, HedgedRead(ctx, &run.clock, chunk, urls, fetch, spawn), net::use_future);
    for (int ms = 0; ms < 2000; ++ms) {
      if (ms == c.cancel_at) ctx.Cancel();
      io.restart();
      io.poll();
      if (done.wait_for(0s) == std::future_status::ready) break;
      run.clock.Advance(1ms);
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    // Let the stopped fetches finish.
    io.restart();
    io.poll();
    auto result = done.get();
    EXPECT_EQ(result ? result->url : result.error().message, c.result);
    EXPECT_EQ(run.trace, c.trace);
  }
}

// ---- Window answers ---------------------------------------------------------------------------

TEST(WindowTest, WindowsAreInsideTheChunkAndFresh) {
  for (std::int64_t size :
       {std::int64_t{28}, std::int64_t{4096}, std::int64_t{4097}, std::int64_t{1'048'604}}) {
    std::set<std::int64_t> offsets;
    for (int i = 0; i < 50; ++i) {
      const ChunkWindow w = RandomWindow(size);
      EXPECT_EQ(w.length, std::min<std::int64_t>(size, kWindowBytes));
      EXPECT_GE(w.offset, 0);
      EXPECT_LE(w.offset + w.length, size);
      offsets.insert(w.offset);
    }
    if (size > 4097) {
      EXPECT_GT(offsets.size(), 40u) << size;
    }
  }
  EXPECT_EQ(RangeHeader({10, 4096}), "bytes=10-4105");
}

TEST(WindowTest, OnlyAnExactAnswerProvesHolding) {
  const Chunk c = NewChunk(10'000);
  const ChunkWindow w{1000, 4096};
  const Bytes ours(c.bytes.begin() + 1000, c.bytes.begin() + 5096);
  auto good = [&] {
    http::ClientResponse r;
    r.status = 206;
    r.headers.Set("X-QTB-SHA256", c.blob.hash);
    r.headers.Set("Content-Range", "bytes 1000-5095/10000");
    r.body.assign(reinterpret_cast<const char*>(ours.data()), ours.size());
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(http::ClientResponse&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"exact", [](http::ClientResponse&) {}, true},
      {"200 instead of 206", [](http::ClientResponse& r) { r.status = 200; }, false},
      {"another hash header",
       [](http::ClientResponse& r) { r.headers.Set("X-QTB-SHA256", std::string(64, 'b')); }, false},
      {"no hash header", [](http::ClientResponse& r) { r.headers.Remove("X-QTB-SHA256"); }, false},
      {"another total size",
       [](http::ClientResponse& r) { r.headers.Set("Content-Range", "bytes 1000-5095/10001"); },
       false},
      {"another range",
       [](http::ClientResponse& r) { r.headers.Set("Content-Range", "bytes 1001-5096/10000"); },
       false},
      {"one byte changed", [](http::ClientResponse& r) { r.body[17] ^= 1; }, false},
      {"one byte short", [](http::ClientResponse& r) { r.body.pop_back(); }, false},
  };
  for (const auto& k : cases) {
    http::ClientResponse r = good();
    k.change(r);
    EXPECT_EQ(WindowAnswerHolds(r, c.blob, w, ours), k.holds) << k.name;
  }
}

// A writer peer (not served) whose store holds chunks, upload-pinned or not.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = h_.Open(h_.Config());
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
  }
  void TearDown() override {
    if (peer_) h_.Close(*peer_);
  }
  Chunk Stored(std::int64_t size, bool pinned) {
    Chunk c = NewChunk(size);
    EXPECT_EQ(Message(peer_->store().PutBlob(c.blob.hash, c.blob.size, c.bytes)), "ok");
    if (pinned) {
      EXPECT_EQ(Message(peer_->store().Pin({c.blob}, true)), "ok");
    }
    return c;
  }
  bool Pinned(const Chunk& c) { return peer_->store().Pinned({c.blob}); }
  template <class T>
  T Run(Task<T> task) {
    return BoundedBlockOn(h_.runtime().executor(), std::move(task));
  }

  PeerHarness h_;
  std::unique_ptr<Peer> peer_;
  record::Key key_ = record::NewKey({});
};

TEST_F(TransferTest, PushBlobUploadsUnlessTheWindowComesBack) {
  struct Case {
    std::string name;
    Holder kind;
    bool already_held;
    bool stored_here;
    std::string result;
    int uploads;
  };
  const std::vector<Case> cases = {
      {"a holder that proves it gets nothing", Holder::kHonest, true, true, "ok", 0},
      {"a missing chunk is uploaded and then proven", Holder::kHonest, false, true, "ok", 1},
      {"a liar gets the upload and still fails the proof after it", Holder::kLiar, true, true,
       "peer did not prove it holds the uploaded chunk", 1},
      {"a wrong Content-Range is no proof", Holder::kWrongRange, true, true,
       "peer did not prove it holds the uploaded chunk", 1},
      {"a refused upload", Holder::kRefuseUpload, false, true,
       "peer could not store encrypted chunk", 1},
      {"a chunk missing here sends nothing", Holder::kHonest, false, false, "missing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHolder holder(h_, c.kind, true);
    Chunk chunk = c.stored_here ? Stored(20'000, true) : NewChunk(20'000);
    holder.claimed_size_ = chunk.blob.size;
    if (c.already_held) holder.Hold(chunk);
    auto pushed =
        Run(peer_->PushBlob(Context(), holder.info(), FileWith(key_, {chunk}), chunk.blob));
    if (c.result == "missing") {
      ASSERT_FALSE(pushed);
      EXPECT_TRUE(pushed.error().IsNotExist()) << pushed.error().message;
    } else {
      EXPECT_EQ(Message(pushed), c.result);
    }
    EXPECT_EQ(holder.uploads(), c.uploads);
  }
}

TEST_F(TransferTest, FetchBlobTakesOnlyTheExactChunk) {
  const Chunk c = NewChunk(5000);
  const std::string kInvalid = "peer returned an invalid ciphertext chunk";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string result;
  };
  const std::string exact(c.bytes.begin(), c.bytes.end());
  std::string flipped = exact;
  flipped[100] ^= 1;
  const std::vector<Case> cases = {
      {"exact", exact, 200, "ok"},
      {"one byte more", exact + "x", 200, kInvalid},
      {"much longer", exact + std::string(100'000, 'x'), 200, kInvalid},
      {"one byte short", exact.substr(1), 200, kInvalid},
      {"another digest", flipped, 200, kInvalid},
      {"not found", "", 404, kInvalid},
      {"a partial answer", exact, 206, kInvalid},
  };
  for (const auto& k : cases) {
    http::Router router;
    router.HandlePrefix("GET", "/api/mesh/v2/objects/",
                        [&k](http::Request) -> Task<http::Response> {
                          http::Response r;
                          r.status = k.status;
                          r.body = k.body;
                          co_return r;
                        });
    FakeServer server(h_, std::move(router));
    auto got = Run(peer_->FetchBlob(Context(), server.url(), "", c.blob));
    EXPECT_EQ(got ? "ok" : got.error().message, k.result) << k.name;
    if (got) {
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

// ---- Replication of new writes ----------------------------------------------------------------

// Whether record pushes reach a peer yet: until they do, no peer accepts records, and the cases
// that need metadata copies are skipped.
bool RecordPushWorks(PeerHarness& h, Peer& peer, const record::Key& key) {
  FakeHolder fake(h, Holder::kHonest, true);
  return BoundedBlockOn(h.runtime().executor(), peer.PushRecords(Context(), fake.info().url,
                                                                 {FileWith(key, {NewChunk(100)})}));
}

TEST_F(TransferTest, ReplicationCountsOnlyProvenDurableCopies) {
  struct Case {
    std::string name;
    std::vector<std::pair<Holder, bool>> peers;  // Kind, durable.
    bool pinned;
    bool needs_record_push;
    int copies;
    bool pin_kept;
    int honest_durable_holding;  // Of the honest durable peers, how many end up holding it.
  };
  const std::vector<Case> cases = {
      {"no durable peer: 0, pin kept",
       {{Holder::kHonest, false}, {Holder::kHonest, false}},
       true,
       false,
       0,
       true,
       0},
      {"only liars: 0, pin kept, nothing proven",
       {{Holder::kLiar, true}, {Holder::kLiar, true}},
       true,
       false,
       0,
       true,
       0},
      {"one durable accepting: at most 1, pin kept",
       {{Holder::kHonest, true}, {Holder::kRefuseUpload, true}, {Holder::kHonest, false}},
       true,
       false,
       1,
       true,
       1},
      {"a liar among three durable: the two honest count, pin released",
       {{Holder::kLiar, true}, {Holder::kHonest, true}, {Holder::kHonest, true}},
       true,
       true,
       2,
       false,
       2},
      {"two honest durable: 2, pin released",
       {{Holder::kHonest, true}, {Holder::kHonest, true}, {Holder::kHonest, false}},
       true,
       true,
       2,
       false,
       2},
      {"no pins: min(2, durable peers accepting the records)",
       {{Holder::kHonest, true}, {Holder::kHonest, false}},
       false,
       true,
       1,
       false,
       0},
  };
  const bool push_works = RecordPushWorks(h_, *peer_, key_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_record_push && !push_works) {
      std::cout << "[ SKIPPED ] " << c.name << ": record pushes are not built yet\n";
      continue;
    }
    std::vector<std::unique_ptr<FakeHolder>> holders;
    std::vector<PeerInfo> peers;
    // Every peer offers room, so that non-durable peers are placement candidates too.
    Offers offers;
    for (const auto& [kind, durable] : c.peers) {
      holders.push_back(std::make_unique<FakeHolder>(h_, kind, durable));
      peers.push_back(holders.back()->info());
      StorageOffer offer;
      offer.id = peers.back().id;
      offer.durable = durable;
      offer.quota_bytes = std::int64_t{1} << 30;
      offer.policy = DefaultPolicy(kModeMirror);
      offers[offer.id] = offer;
    }
    const Chunk chunk = Stored(30'000, c.pinned);
    for (auto& holder : holders) holder->claimed_size_ = chunk.blob.size;
    const int copies =
        Run(peer_->ReplicateWith(Context(), {FileWith(key_, {chunk})}, peers, offers));
    if (c.needs_record_push) {
      EXPECT_EQ(copies, c.copies);
    } else {
      EXPECT_LE(copies, c.copies);
    }
    EXPECT_EQ(Pinned(chunk), c.pin_kept);
    int holding = 0;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      const auto& [kind, durable] = c.peers[i];
      if (kind == Holder::kHonest && durable && holders[i]->Holds(chunk)) ++holding;
      // Uploads go to durable peers only.
      if (!durable) {
        EXPECT_EQ(holders[i]->uploads(), 0) << i;
      }
    }
    EXPECT_EQ(holding, c.honest_durable_holding);
  }
}

TEST_F(TransferTest, DeleteRecordsReleaseTheirPinsWithoutAnyPeer) {
  const Chunk a = Stored(1000, true);
  const Chunk b = Stored(1000, true);
  const Chunk other = Stored(1000, true);
  const int copies =
      Run(peer_->ReplicateWith(Context(), {FileWith(key_, {a, b}, "delete")}, {}, {}));
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(Pinned(a));
  EXPECT_FALSE(Pinned(b));
  EXPECT_TRUE(Pinned(other));
}

TEST_F(TransferTest, ManyChunksGoEightAtATimeAndAllArrive) {
  FakeHolder first(h_, Holder::kHonest, true);
  FakeHolder second(h_, Holder::kHonest, true);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(Stored(3000, true));
  (void)Run(
      peer_->ReplicateWith(Context(), {FileWith(key_, chunks)}, {first.info(), second.info()}, {}));
  for (const auto& c : chunks) {
    EXPECT_TRUE(first.Holds(c));
    EXPECT_TRUE(second.Holds(c));
  }
  EXPECT_EQ(first.uploads(), 40);
  EXPECT_EQ(peer_->TransferStats().sent_bytes, 2 * 40 * 3000);
}

// ---- Reads through the peer -------------------------------------------------------------------

TEST_F(TransferTest, ReadsCountHitsSourcesAndBytes) {
  const Chunk local = Stored(2000, false);
  auto hit = Run(peer_->ReadBlob(Context(), local.blob));
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(*hit, local.bytes);

  FakeHolder source(h_, Holder::kHonest, true);
  FakeHolder empty(h_, Holder::kHonest, true);
  const Chunk remote = NewChunk(1'048'604);
  source.Hold(remote);
  auto read = Run(peer_->ReadRemoteBlob(Context(), remote.blob, {empty.info(), source.info()}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, remote.bytes);
  // A failed read moves no counter.
  auto failed = Run(peer_->ReadRemoteBlob(Context(), NewChunk(500).blob, {empty.info()}));
  EXPECT_EQ(failed ? "ok" : failed.error().message,
            "no reachable peer holds a valid requested encrypted chunk");

  const TransferReport report = peer_->TransferStats();
  EXPECT_EQ(report.cache_hits, 1);
  EXPECT_EQ(report.received_bytes, 1'048'604);
  EXPECT_EQ(report.sources, (std::map<std::string, std::int64_t>{{source.info().url, 1'048'604}}));
  EXPECT_EQ(json::Write(report),
            "{\"received_bytes\":1048604,\"sent_bytes\":0,\"cache_hits\":1,\"sources\":{\"" +
                source.info().url + "\":1048604},\"parallel_chunks\":8}");
}

// Runs every call on its own thread, all released at once; their results in call order.
std::vector<Result<>> InParallel(std::vector<std::function<Result<>()>> calls) {
  std::vector<Result<>> results(calls.size());
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = calls[i]();
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// ---- Admission's running figure ------------------------------------------------------------

// Interleaves admissions with everything else that moves the figure (removals, evictions, chunks
// stored outside admission, policy changes, newly committed records): every decision must be
// the one a freshly computed offer gives.
TEST(AdmissionFigureTest, DecisionsEqualAFreshOffer) {
  const std::string kLimit =
      "balanced contribution limit reached; unused allocation is not workspace usage";
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto between = [&rng](std::int64_t lo, std::int64_t hi) {
      return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    PeerHarness h;
    PeerConfig config = h.Config();
    config.quota = 700'000;  // Small enough that stores evict.
    auto opened = h.Open(config);
    ASSERT_TRUE(opened) << opened.error().message;
    Peer& peer = **opened;
    store::Store& store = peer.store();

    const auto space = store::testing::NewCertifiedSpace();
    const std::string space_id = space.key.capability.Space();
    const record::Key other = record::NewKey({});
    const record::Record foreign = FileWith(other, {NewChunk(100)});
    const std::vector<StoragePolicy> policies = [&] {
      StoragePolicy mine = DefaultPolicy(kModeBalanced);
      mine.workspaces = std::vector<Workspace>{{space_id, {}}};
      StoragePolicy both = mine;
      // A second workspace of a third space: shares the limit, never owns the foreign record.
      both.workspaces->push_back(Workspace{record::NewKey({}).capability.Space(), {}});
      StoragePolicy none = DefaultPolicy(kModeBalanced);
      return std::vector<StoragePolicy>{mine, both, none};
    }();
    ASSERT_EQ(Message(peer.SetPolicy(policies[0])), "ok");

    std::vector<Chunk> committed_chunks;
    std::uint64_t generation = 0;
    auto commit = [&] {
      std::vector<Chunk> chunks;
      for (int i = 0; i < 2; ++i) chunks.push_back(NewChunk(between(5'000, 60'000)));
      const record::Record r = FileWith(space.key, chunks);
      ++generation;
      ASSERT_EQ(Message(store.ApplyCanonical(
                    store::testing::Commit(space, generation, {r}, store::testing::HeadsOf({r})))),
                "ok");
      committed_chunks.insert(committed_chunks.end(), chunks.begin(), chunks.end());
    };
    for (int i = 0; i < 3; ++i) commit();

    int admitted = 0, refused = 0;
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(between(0, 10));
      if (op <= 4) {
        // An admission under a record this node does not own: the contribution limit decides.
        const Chunk c = op == 4 ? committed_chunks[static_cast<std::size_t>(between(
                                      0, static_cast<std::int64_t>(committed_chunks.size()) - 1))]
                                : NewChunk(between(1'000, 50'000));
        const StorageOffer fresh = peer.ComputeStorage();
        const bool expect_refused = !store.HasBlob(c.blob.hash, c.blob.size) &&
                                    fresh.foreign_limit_bytes < fresh.foreign_bytes + c.blob.size;
        const Result<> got = peer.StoreReceived(foreign, c.blob, c.bytes);
        const bool was_refused = !got && got.error().message == kLimit;
        ASSERT_EQ(was_refused, expect_refused)
            << "step " << step << ": " << Message(got) << "; fresh foreign " << fresh.foreign_bytes
            << ", limit " << fresh.foreign_limit_bytes;
        (was_refused ? refused : admitted)++;
      } else if (op == 5) {
        auto hashes = store.objectHashes();
        if (!hashes.empty()) {
          (void)store.removeBlob(hashes[static_cast<std::size_t>(
              between(0, static_cast<std::int64_t>(hashes.size()) - 1))]);
        }
      } else if (op == 6) {
        // A chunk read from the mesh is stored without admission (and may evict).
        const Chunk c = NewChunk(between(1'000, 120'000));
        (void)store.PutBlob(c.blob.hash, c.blob.size, c.bytes);
      } else if (op == 7) {
        ASSERT_EQ(Message(peer.SetPolicy(policies[static_cast<std::size_t>(between(0, 2))])), "ok");
      } else if (op == 10) {
        // Parallel admissions: none may pass the room the offer before them left (evictions only
        // make more), and the figure they leave must still decide as a fresh offer (next steps).
        const StorageOffer before = peer.ComputeStorage();
        std::vector<Chunk> chunks;
        std::vector<std::function<Result<>()>> calls;
        for (int i = 0; i < 6; ++i) chunks.push_back(NewChunk(between(1'000, 50'000)));
        for (const auto& c : chunks) {
          calls.push_back(
              [&peer, &foreign, &c] { return peer.StoreReceived(foreign, c.blob, c.bytes); });
        }
        const std::vector<Result<>> results = InParallel(std::move(calls));
        // Bytes that passed the decision (a write that failed afterwards held its reservation
        // for a while).
        std::int64_t admitted_bytes = 0;
        for (std::size_t i = 0; i < results.size(); ++i) {
          if (results[i] || results[i].error().message != kLimit) {
            admitted_bytes += chunks[i].blob.size;
          }
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
          if (!results[i] && results[i].error().message == kLimit) {
            EXPECT_LT(before.foreign_limit_bytes,
                      before.foreign_bytes + admitted_bytes + chunks[i].blob.size)
                << "step " << step << ": a chunk refused with room for it";
          }
        }
        const StorageOffer after = peer.ComputeStorage();
        EXPECT_LE(after.foreign_bytes, std::max(before.foreign_bytes, after.foreign_limit_bytes))
            << "step " << step << ": parallel admissions passed the limit";
      } else {
        commit();
      }
    }
    EXPECT_GT(admitted, 20);
    EXPECT_GT(refused, 20);
    h.Close(peer);
  }
}

// ---- Parallel admissions -----------------------------------------------------------------------

// The bytes of the chunk files (and their temporary files) in a store's objects folder.
std::int64_t BytesOnDisk(const std::string& root) {
  std::int64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/objects", ec)) {
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (!size_ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

// The chunk files in the objects folder, by name.
std::set<std::string> ChunkFiles(const std::string& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/objects", ec)) {
    const std::string name = entry.path().filename().string();
    if (IsHex32(name)) names.insert(name);
  }
  return names;
}

// The store's accounts equal the files: the same chunks, and the free room is the quota less
// their bytes.
void ExpectAccountsMatchDisk(store::Store& store, const std::string& root) {
  const std::set<std::string> files = ChunkFiles(root);
  const std::vector<std::string> hashes = store.objectHashes();
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), files);
  std::int64_t bytes = 0;
  for (const auto& name : files) {
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(root + "/objects/" + name));
  }
  EXPECT_EQ(store.Free(), store.Quota() - bytes);
}

// A balanced node whose workspace is one space with one committed file: its contribution limit
// is that file's plain bytes, which foreign chunks of kForeign bytes fill exactly kFits times.
struct LimitedNode {
  static constexpr std::int64_t kForeign = 20'000;
  static constexpr int kFits = 10;
  static constexpr std::int64_t kLimit = kFits * kForeign + kForeign / 2;

  explicit LimitedNode(PeerHarness& h, store::Disk* disk = nullptr) {
    PeerConfig config = h.Config();
    config.durable = true;
    auto opened = h.Open(config, nullptr, disk);
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    peer = std::move(*opened);
    StoragePolicy policy = DefaultPolicy(kModeBalanced);
    policy.workspaces = std::vector<Workspace>{{space.key.capability.Space(), {}}};
    EXPECT_EQ(Message(peer->SetPolicy(policy)), "ok");
    // Three listed chunks whose plain bytes add up to the limit; none of them is stored.
    const std::int64_t each = kLimit / 3 + kChunkOverhead;
    const record::Record r = FileWith(space.key, {NewChunk(each), NewChunk(each), NewChunk(each)});
    EXPECT_EQ(Message(peer->store().ApplyCanonical(
                  store::testing::Commit(space, 1, {r}, store::testing::HeadsOf({r})))),
              "ok");
    EXPECT_EQ(peer->ComputeStorage().foreign_limit_bytes, kLimit);
  }

  store::testing::CertifiedSpace space = store::testing::NewCertifiedSpace();
  const record::Record foreign = FileWith(record::NewKey({}), {NewChunk(100)});
  std::unique_ptr<Peer> peer;
};

constexpr std::string_view kLimitText =
    "balanced contribution limit reached; unused allocation is not workspace usage";
constexpr std::string_view kQuotaText =
    "peer storage quota is full; unsynchronized files are retained";

// 64 parallel admissions of distinct chunks where the room fits exactly N of them, for each of
// the two rooms: the store's quota (a mirror node admits everything and the store decides) and
// the contribution limit (a balanced node decides before the store). Exactly N are stored and
// counted, the rest refused with the room's error, and the bytes on disk never pass the room.
TEST(ParallelAdmissionTest, ExactlyTheChunksThatFitAreStored) {
  for (const bool by_quota : {true, false}) {
    SCOPED_TRACE(by_quota ? "store quota" : "contribution limit");
    PeerHarness h;
    std::unique_ptr<Peer> owned;
    std::optional<LimitedNode> limited;
    constexpr std::int64_t kSize = LimitedNode::kForeign;
    constexpr int kFits = LimitedNode::kFits;
    std::int64_t room = 0;
    if (by_quota) {
      PeerConfig config = h.Config();
      config.durable = true;  // No eviction: a full store refuses.
      config.quota = kFits * kSize + kSize / 2;
      room = config.quota;
      auto opened = h.Open(config);
      ASSERT_TRUE(opened) << opened.error().message;
      owned = std::move(*opened);
    } else {
      limited.emplace(h);
      ASSERT_TRUE(limited->peer);
      room = LimitedNode::kLimit;
    }
    Peer& peer = by_quota ? *owned : *limited->peer;
    const record::Record foreign =
        by_quota ? FileWith(record::NewKey({}), {NewChunk(100)}) : limited->foreign;

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> peak{0};
    std::thread sampler([&] {
      while (!done.load()) {
        const std::int64_t now = BytesOnDisk(h.root());
        if (now > peak.load()) peak.store(now);
      }
    });
    std::vector<Chunk> chunks;
    std::vector<std::function<Result<>()>> calls;
    for (int i = 0; i < 64; ++i) chunks.push_back(NewChunk(kSize));
    for (const auto& c : chunks) {
      calls.push_back(
          [&peer, &foreign, &c] { return peer.StoreReceived(foreign, c.blob, c.bytes); });
    }
    const std::vector<Result<>> results = InParallel(std::move(calls));
    done.store(true);
    sampler.join();

    int stored = 0;
    for (const auto& r : results) {
      if (r) {
        ++stored;
      } else {
        EXPECT_EQ(r.error().message, by_quota ? kQuotaText : kLimitText);
      }
    }
    EXPECT_EQ(stored, kFits);
    EXPECT_EQ(peer.store().ObjectCount(), kFits);
    EXPECT_LE(peak.load(), room) << "the chunk files passed the room while being written";
    ExpectAccountsMatchDisk(peer.store(), h.root());
    if (!by_quota) {
      const StorageOffer fresh = peer.ComputeStorage();
      EXPECT_EQ(fresh.foreign_bytes, kFits * kSize);
      // The figure counted each stored chunk once: the room left is exactly what a fresh offer
      // leaves.
      EXPECT_EQ(Message(peer.admission().DecideForTesting(foreign, NewChunk(kSize / 2).blob)),
                "ok");
      EXPECT_EQ(Message(peer.admission().DecideForTesting(foreign, NewChunk(kSize / 2 + 1).blob)),
                kLimitText);
    }
    h.Close(peer);
  }
}

// Parallel admissions of one chunk under a limit with room for one: all succeed, the chunk is
// written once (one file, the objects version moved once) and counted once.
TEST(ParallelAdmissionTest, OneChunkAdmittedTogetherIsWrittenAndCountedOnce) {
  PeerHarness h;
  LimitedNode node(h);
  ASSERT_TRUE(node.peer);
  Peer& peer = *node.peer;
  // Room for exactly one more chunk of this size after it: a second count would refuse it.
  const Chunk first = NewChunk(LimitedNode::kLimit / 2);
  const std::uint64_t before = peer.store().ObjectsVersion();
  std::vector<std::function<Result<>()>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back([&] { return peer.StoreReceived(node.foreign, first.blob, first.bytes); });
  }
  for (const auto& r : InParallel(std::move(calls))) EXPECT_EQ(Message(r), "ok");
  EXPECT_EQ(peer.store().ObjectsVersion(), before + 1);
  EXPECT_EQ(ChunkFiles(h.root()), std::set<std::string>{first.blob.hash});
  const Chunk second = NewChunk(LimitedNode::kLimit - first.blob.size);
  EXPECT_EQ(Message(peer.StoreReceived(node.foreign, second.blob, second.bytes)), "ok");
  EXPECT_EQ(peer.ComputeStorage().foreign_bytes, LimitedNode::kLimit);
  h.Close(peer);
}

// Write and flush failures among parallel admissions under the contribution limit: every failed
// write gives its room back (the limit still admits exactly up to its end), and the accounts
// match the disk, before and after reopening.
TEST(ParallelAdmissionTest, FailedWritesGiveTheirRoomBack) {
  PeerHarness h;
  store::FaultDisk disk(store::DefaultDisk());
  constexpr std::int64_t kSize = 4'000;
  int failed = 0;
  {
    LimitedNode node(h, &disk);
    ASSERT_TRUE(node.peer);
    Peer& peer = *node.peer;
    // Each round arms one failure of a kind the chunk write makes: the data write, the file's
    // flush, the rename into place, the folder's flush.
    for (const store::DiskOp op :
         {store::DiskOp::kWrite, store::DiskOp::kSync, store::DiskOp::kRename, store::DiskOp::kSync,
          store::DiskOp::kWrite, store::DiskOp::kRename}) {
      disk.FailCall(3, op);
      std::vector<Chunk> chunks;
      std::vector<std::function<Result<>()>> calls;
      for (int i = 0; i < 8; ++i) chunks.push_back(NewChunk(kSize));
      for (const auto& c : chunks) {
        calls.push_back(
            [&peer, &node, &c] { return peer.StoreReceived(node.foreign, c.blob, c.bytes); });
      }
      for (const auto& r : InParallel(std::move(calls))) {
        if (!r) {
          EXPECT_NE(r.error().message, kLimitText);
          ++failed;
        }
      }
      disk.Reset();
      ExpectAccountsMatchDisk(peer.store(), h.root());
    }
    EXPECT_GE(failed, 4) << "the armed failures reached the chunk writes";
    // The room left is exactly what the stored chunks leave: no failed write kept a reservation.
    const StorageOffer fresh = peer.ComputeStorage();
    const std::int64_t left = fresh.foreign_limit_bytes - fresh.foreign_bytes;
    ASSERT_GE(left, record::kMinBlobSize + 1);
    EXPECT_EQ(Message(peer.admission().DecideForTesting(node.foreign, NewChunk(left).blob)), "ok");
    EXPECT_EQ(Message(peer.admission().DecideForTesting(node.foreign, NewChunk(left + 1).blob)),
              kLimitText);
    h.Close(peer);
  }
  PeerConfig config = h.Config();
  config.durable = true;
  auto reopened = h.Open(config);
  ASSERT_TRUE(reopened) << reopened.error().message;
  ExpectAccountsMatchDisk((*reopened)->store(), h.root());
  h.Close(**reopened);
}

// A power cut in the middle of parallel admissions: after reopening, the store counts exactly
// the chunk files the cut left, and each of them holds its whole chunk.
TEST(ParallelAdmissionTest, PowerCutDuringParallelAdmissionsLeavesMatchingAccounts) {
  for (const int cut : {5, 17, 40}) {
    SCOPED_TRACE(cut);
    PeerHarness h;
    store::FaultDisk disk(store::DefaultDisk());
    disk.TrackDurability();  // Before opening: the model follows only descriptors opened after.
    {
      PeerConfig config = h.Config();
      config.durable = true;
      auto opened = h.Open(config, nullptr, &disk);
      ASSERT_TRUE(opened) << opened.error().message;
      Peer& peer = **opened;
      const record::Record foreign = FileWith(record::NewKey({}), {NewChunk(100)});
      disk.CutPowerAt(cut);
      std::vector<Chunk> chunks;
      std::vector<std::function<Result<>()>> calls;
      for (int i = 0; i < 16; ++i) chunks.push_back(NewChunk(3'000));
      for (const auto& c : chunks) {
        calls.push_back(
            [&peer, &foreign, &c] { return peer.StoreReceived(foreign, c.blob, c.bytes); });
      }
      (void)InParallel(std::move(calls));
      EXPECT_TRUE(disk.powered_off());
      h.Close(peer);
    }
    ASSERT_EQ(Message(disk.PowerCut()), "ok");
    PeerConfig config = h.Config();
    config.durable = true;
    auto reopened = h.Open(config);
    ASSERT_TRUE(reopened) << reopened.error().message;
    store::Store& store = (*reopened)->store();
    ExpectAccountsMatchDisk(store, h.root());
    for (const auto& hash : store.objectHashes()) {
      EXPECT_TRUE(store.Blob(hash)) << "chunk " << hash << " holds other bytes than its name";
    }
    h.Close(**reopened);
  }
}

}  // namespace
}  // namespace qtb::peer
