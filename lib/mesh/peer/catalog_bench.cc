// Catalog and offer costs on a coordinator holding 100,000 committed file records and 50,000
// chunks, each beside a fair baseline, alternating in the same process:
// - one 1024-entry page of the catalog served (the route's handler, from the cached snapshot),
//   p50 and p99 per run, beside writing and signing the same page alone (goal: at most 1.2x);
// - ComputeStorage (the storage records cached, as in steady state) beside one plain walk of the
//   same maps under one read callback (goal: at most 2x);
// - a cached Storage call (goal: under 1 us), beside copying the offer it returns.
// Five runs of each; prints the median and the range of the runs, and the ratio of the medians.
// Usage: catalog_bench [records] [chunks]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/store/testing/store_testing.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kRuns = 5;

using qtb::testing::Series;

void Report(const std::string& what, const char* unit, const Series& ours, const Series& base,
            double goal) {
  const double ratio = ours.Median() / base.Median();
  std::printf("%s\n  ours:     %s\n  baseline: %s\n", what.c_str(), ours.Text(unit, 3).c_str(),
              base.Text(unit, 3).c_str());
  if (goal > 0) {
    std::printf("  ratio %.2f (goal <= %.2f): %s\n", ratio, goal,
                ratio <= goal ? "met" : "NOT met");
  } else {
    std::printf("  ratio %.2f\n", ratio);
  }
}

double Micros(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int Main(std::size_t record_count, std::size_t chunk_count) {
  testing::PeerHarness h;
  std::printf("setting up %zu records and %zu chunks (shared, loaded machine)...\n", record_count,
              chunk_count);
  std::fflush(stdout);
  // Records: the first chunk_count list one stored chunk each; the rest list chunks not held.
  std::vector<store::testing::Chunk> chunks;
  std::vector<record::Blob> held_chunks;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    chunks.push_back(store::testing::MakeChunk(64));
    held_chunks.push_back(chunks.back().blob());
  }
  testing::CatalogFixture f =
      testing::MakeFixtureOf(testing::OneChunkPerFile(held_chunks, record_count));
  auto script = std::make_shared<testing::CoordinatorScript>();
  testing::WriteIdentity(h.root(), f.self.seed);
  PeerConfig config = h.Config();
  config.coordinator = testing::DoubleFactory(f.descriptor, script);
  auto opened = h.Open(config);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  Peer& peer = **opened;
  for (const auto& commit : f.commits) {
    if (auto ok = peer.store().ApplyCanonical(commit); !ok) {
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
  StoragePolicy policy = DefaultPolicy(kModeBalanced);
  policy.workspaces = std::vector<Workspace>{Workspace{f.space_id(), std::vector<std::string>{}}};
  if (auto ok = peer.SetPolicy(policy); !ok) return 1;

  // ---- A served page ---------------------------------------------------------------------------
  const auto snapshot = peer.PlacementCatalog();
  std::printf("catalog: %zu entries, %s\n", snapshot->entries.size(), snapshot->state.c_str());
  std::mt19937_64 rng(11);
  constexpr int kPages = 200;
  Series served50, served99, alone50, alone99;
  std::size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> served, alone;
    for (int i = 0; i < kPages; ++i) {
      const std::size_t spread = snapshot->entries.size() > kMaxCatalogPage
                                     ? snapshot->entries.size() - kMaxCatalogPage
                                     : 1;
      const std::size_t at = rng() % spread;
      const std::string after = snapshot->entries[at].record;
      http::Request request;
      request.method = "GET";
      request.path = request.decoded_path = std::string(kCatalogRoute);
      request.query = "after=" + after;
      request.target = request.path + "?" + request.query;
      request.remote = "127.0.0.1:1";
      auto start = SteadyClock::now();
      http::Route route = peer.ServeHTTP(request);
      http::Response response = BlockOn(h.runtime().executor(), (*route.handler)(request));
      served.push_back(Micros(start));
      sink += response.body.size();

      // The same page, built beforehand, written and signed alone.
      CatalogSnapshot::Page slice = snapshot->page(after, kMaxCatalogPage);
      PlacementPage page;
      page.node_id = peer.id();
      page.state = snapshot->state;
      page.generations = snapshot->generations;
      page.entries.assign(slice.entries.begin(), slice.entries.end());
      for (const auto* spec : slice.certificates) page.certificates.push_back(*spec);
      page.next = slice.next;
      start = SteadyClock::now();
      page.signature = Base64URLEncode(peer.identity().Sign(json::Canonical(page)));
      std::string body = json::Write(page);
      alone.push_back(Micros(start));
      sink += body.size();
      if (body + "\n" != response.body) {
        std::fprintf(stderr, "served page differs from the baseline's\n");
        return 1;
      }
    }
    served50.values.push_back(Percentile(served, 0.5));
    served99.values.push_back(Percentile(served, 0.99));
    alone50.values.push_back(Percentile(alone, 0.5));
    alone99.values.push_back(Percentile(alone, 0.99));
  }
  Report("one 1024-entry catalog page served, p50 (" + std::to_string(kPages) + " pages a run)",
         "us", served50, alone50, 1.2);
  Report("one 1024-entry catalog page served, p99", "us", served99, alone99, 1.2);

  // ---- computeStorage --------------------------------------------------------------------------
  (void)peer.ComputeStorage();  // Fills the storage-records cache.
  Series compute, walk;
  for (int run = 0; run < kRuns; ++run) {
    auto start = SteadyClock::now();
    StorageOffer offer = peer.ComputeStorage();
    compute.values.push_back(Micros(start) / 1000);
    sink += static_cast<std::size_t>(offer.own_bytes);
    start = SteadyClock::now();
    std::int64_t total = peer.store().WithRead([](const store::Store::ReadView& view) {
      std::int64_t sum = 0;
      for (const auto& [hash, stored] : view.records()) {
        for (const auto& blob : stored->record.blobs) sum += blob.size;
      }
      for (const auto& [hash, size] : view.objects()) sum += size;
      return sum;
    });
    walk.values.push_back(Micros(start) / 1000);
    sink += static_cast<std::size_t>(total);
  }
  Report("ComputeStorage at " + std::to_string(record_count) + " records and " +
             std::to_string(chunk_count) + " chunks",
         "ms", compute, walk, 2.0);

  // ---- A cached Storage call -------------------------------------------------------------------
  (void)peer.Storage();
  constexpr int kCalls = 20'000;
  Series cached, copy;
  const StorageOffer held = peer.Storage();
  for (int run = 0; run < kRuns; ++run) {
    auto start = SteadyClock::now();
    for (int i = 0; i < kCalls; ++i) sink += peer.Storage().url.size();
    cached.values.push_back(Micros(start) / kCalls);
    start = SteadyClock::now();
    for (int i = 0; i < kCalls; ++i) {
      StorageOffer again = held;
      sink += again.url.size();
    }
    copy.values.push_back(Micros(start) / kCalls);
  }
  Report("a cached Storage call (goal < 1 us)", "us", cached, copy, 0);
  std::printf("  %s\n(sink %zu)\n", cached.Median() < 1.0 ? "met" : "NOT met", sink % 10);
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
