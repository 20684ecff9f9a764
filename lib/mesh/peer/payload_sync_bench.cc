// Payload sync costs on a mirror node holding 100,000 committed file records that list 50,000
// stored chunks (two records a chunk), with ten other candidates and their offers:
// - the steady-state pass (SyncPayloads with nothing to do: the keys unchanged, every decision
//   complete), beside the two key computations alone on the same inputs, and beside the same
//   two keys made in one trip to the blocking pool awaited from the runtime (what any pass that
//   reads the store off the I/O threads pays at least);
// - the full plan build the first pass after a policy change runs (every decision made afresh and
//   every chunk checked), beside the walk of the storage records with one chunk lookup each.
// Five runs of each; prints the median and the range of the runs, and the ratio of the medians.
// Usage: payload_sync_bench [records] [chunks]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/reclaim/plan.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/testing/store_testing.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
using qtb::testing::Series;
constexpr int kRuns = 5;
constexpr int kPasses = 200;  // Steady-state passes per run.

double Micros(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

void Report(const std::string& what, const char* unit, const Series& ours, const Series& base) {
  std::printf("%s\n  ours:     %s\n  baseline: %s\n  ratio %.2f\n", what.c_str(),
              ours.Text(unit, 2).c_str(), base.Text(unit, 2).c_str(),
              ours.Median() / base.Median());
}

int Main(std::size_t record_count, std::size_t chunk_count) {
  testing::PeerHarness h;
  std::printf("setting up %zu records and %zu chunks (shared, loaded machine)...\n", record_count,
              chunk_count);
  std::fflush(stdout);
  auto opened = h.Open(h.Config());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  Peer& peer = **opened;
  const auto space = store::testing::NewCertifiedSpace();
  std::vector<store::testing::Chunk> chunks;
  for (std::size_t i = 0; i < chunk_count; ++i) chunks.push_back(store::testing::MakeChunk(64));
  std::vector<record::Record> files;
  files.reserve(record_count);
  for (std::size_t i = 0; i < record_count; ++i) {
    record::Record r = record::testing::NewFile(space.key);
    r.blobs = {chunks[i % chunks.size()].blob()};
    record::testing::Resign(r, space.key);
    files.push_back(std::move(r));
  }
  std::uint64_t generation = 1;
  for (std::size_t start = 0; start < files.size(); start += record::kMaxFilesystemRecords) {
    const std::size_t end = std::min(files.size(), start + record::kMaxFilesystemRecords);
    std::vector<record::Record> part(files.begin() + static_cast<std::ptrdiff_t>(start),
                                     files.begin() + static_cast<std::ptrdiff_t>(end));
    auto heads = store::testing::HeadsOf(part);
    auto ok = peer.store().ApplyCanonical(
        store::testing::Commit(space, generation++, std::move(part), heads));
    if (!ok) {
      std::fprintf(stderr, "commit: %s\n", ok.error().message.c_str());
      return 1;
    }
  }
  for (const auto& chunk : chunks) {
    if (auto ok = peer.store().PutBlob(chunk.hash, chunk.size(), chunk.bytes); !ok) {
      std::fprintf(stderr, "chunk: %s\n", ok.error().message.c_str());
      return 1;
    }
  }

  // Candidates that are never asked: with nothing to fetch, a pass sends no request.
  std::vector<PeerInfo> peers;
  Offers offers;
  for (int i = 0; i < 10; ++i) {
    PeerInfo p;
    p.id = HexEncode(crypto::RandomKey());
    p.url = "http://127.0.0.1:1";
    p.durable = i % 2 == 0;
    StorageOffer offer;
    offer.id = p.id;
    offer.durable = p.durable;
    offer.policy = DefaultPolicy(kModeBalanced);
    offer.quota_bytes = std::int64_t{1} << 34;
    offer.foreign_limit_bytes = std::int64_t{1} << 32;
    offers[p.id] = offer;
    peers.push_back(std::move(p));
  }
  auto pass = [&] {
    return BlockOn(h.runtime().executor(), peer.SyncPayloads(Context(), peers, offers));
  };

  // ---- The full build after a policy change ----------------------------------------------------
  Series build, build_walk;
  std::size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    StoragePolicy policy = DefaultPolicy(kModeMirror);
    policy.replicas = 2 + run % 2;  // Moves both keys: the decisions start over.
    if (auto ok = peer.SetPolicy(policy); !ok) return 1;
    auto start = SteadyClock::now();
    sink += pass().size();
    build.Add(Micros(start) / 1000);
    if (!peer.CurrentSyncPlan().work.empty()) {
      std::fprintf(stderr, "a chunk is missing: not a steady state\n");
      return 1;
    }
    // Baseline: the walk any build must make, every chunk of every storage record looked up.
    start = SteadyClock::now();
    const auto records = peer.StorageRecords();
    for (const auto& stored : *records) {
      for (const auto& blob : stored->record.blobs) {
        sink += peer.store().hasObject(blob.hash, blob.size) ? 1 : 0;
      }
    }
    build_walk.Add(Micros(start) / 1000);
  }
  Report(
      "first pass after a policy change (plan build over every record), beside a walk of the "
      "storage records looking up each chunk",
      "ms", build, build_walk);

  // ---- The steady-state pass -------------------------------------------------------------------
  // The keys as a pass computes them: the inputs gathered and both digests made.
  auto both_keys = [&peer, &peers, &offers] {
    std::vector<PeerInfo> candidates = peers;
    PeerInfo self;
    self.id = peer.id();
    candidates.push_back(std::move(self));
    const StoragePolicy policy = peer.Policy();
    const StoreMarks marks{peer.store().Revision(), peer.PlacementVersion(),
                           peer.store().ObjectRemovals()};
    return SyncKey(marks, candidates, offers, policy).size() +
           PlacementKey(candidates, offers, policy, peer.durable()).size();
  };
  // The same inside one trip to the blocking pool awaited from the runtime, as a pass makes it.
  auto keys_on_pool = [&h, &both_keys]() -> Task<std::size_t> {
    co_return co_await RunBlocking(h.runtime().blocking(), both_keys);
  };
  Series steady, keys, trip;
  const std::string steady_key = pass();
  for (int run = 0; run < kRuns; ++run) {
    auto start = SteadyClock::now();
    for (int i = 0; i < kPasses; ++i) {
      if (pass() != steady_key) {
        std::fprintf(stderr, "the sync key moved: not a steady state\n");
        return 1;
      }
    }
    steady.Add(Micros(start) / kPasses);
    start = SteadyClock::now();
    for (int i = 0; i < kPasses; ++i) sink += both_keys();
    keys.Add(Micros(start) / kPasses);
    start = SteadyClock::now();
    for (int i = 0; i < kPasses; ++i) sink += BlockOn(h.runtime().executor(), keys_on_pool());
    trip.Add(Micros(start) / kPasses);
  }
  Report("steady-state pass at " + std::to_string(record_count) + " records and " +
             std::to_string(chunk_count) + " chunks (" + std::to_string(kPasses) +
             " passes a run), beside the two keys alone",
         "us", steady, keys);
  Report("the same pass beside the two keys made in one blocking-pool trip from the runtime", "us",
         steady, trip);
  std::printf("(sink %zu)\n", sink);
  h.Close(peer);
  return 0;
}

}  // namespace
}  // namespace qtb::peer

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const std::size_t chunks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50'000;
  return qtb::peer::Main(records, chunks);
}
