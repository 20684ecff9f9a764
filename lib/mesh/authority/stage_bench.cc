// Staging speed: one coordinator peer stages 64 chunks of 1 MiB of one file revision with 8 stages
// in flight (checks under the coordinator lock, chunk admission, the store's write, the durability
// pin and the leased receipt in the metadata cluster), against a baseline in the same run: the
// store's own PutBlob of the same chunks with 8 writer threads into a fresh store on the same
// disk. Starts its own three-member cluster on loopback. Prints MB/s for both, median and range
// over the runs, and their ratio.
//
// Three ways of staging are measured in each run, in turn: every stage checking under the lock
// with a lease per receipt (as first landed); kept checks (shared by concurrent stages of one
// revision, confirmed by one metadata read) with a lease per receipt; kept checks with receipt
// leases shared within the window (the defaults).
//
//   build/release/lib/mesh/authority/authority_stage_bench [runs (default 5)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "http/body.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::authority {
namespace {

using qtb::testing::Series;
using testing::Die;
using Steady = std::chrono::steady_clock;

constexpr int kChunks = 64;
constexpr std::size_t kChunkSize = 1 << 20;
constexpr int kInFlight = 8;

Context Ctx() { return testing::BenchContext(); }

struct Chunk {
  std::string bytes;
  record::Blob blob;
};

std::vector<Chunk> NewChunks(std::mt19937_64& rng) {
  std::vector<Chunk> chunks(kChunks);
  for (auto& c : chunks) {
    c.bytes.resize(kChunkSize);
    for (std::size_t i = 0; i < kChunkSize; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(c.bytes.data() + i, &v, 8);
    }
    c.blob = record::Blob{crypto::digest(c.bytes), static_cast<std::int64_t>(kChunkSize)};
  }
  return chunks;
}

double MBps(double seconds) {
  return static_cast<double>(kChunks) * static_cast<double>(kChunkSize) / 1e6 / seconds;
}

int Main(int runs) {
  auto cluster = testing::BenchCluster::Start();
  auto& fx = *cluster.fixture;
  const std::string dir = cluster.dir();
  const Executor ex = cluster.executor();
  const FilesystemConfig config{cluster.descriptor, fx.cluster->config()};
  const auto owner = testing::NewOwner(cluster.descriptor);
  std::mt19937_64 rng(7);

  struct Variant {
    const char* name;
    CoordinatorOptions options;
    Series rate, ratio;
  };
  CoordinatorOptions landed;
  landed.reuse_stage_checks = false;
  landed.receipt_lease_window = std::chrono::milliseconds(0);
  CoordinatorOptions kept;
  kept.receipt_lease_window = std::chrono::milliseconds(0);
  std::vector<Variant> variants = {{"checks under the lock, lease each", landed, {}, {}},
                                   {"kept checks, lease each", kept, {}, {}},
                                   {"kept checks, shared leases", CoordinatorOptions{}, {}, {}}};
  Series baseline;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = std::to_string(run);
    const std::vector<Chunk> chunks = NewChunks(rng);
    std::vector<record::Blob> blobs;
    for (const auto& c : chunks) blobs.push_back(c.blob);
    record::Record file = record::testing::NewFile(owner.key);
    file.blobs = blobs;
    record::testing::Resign(file, owner.key);
    const std::string record_json = json::Write(file);

    auto measure_stage = [&](Variant& variant, std::size_t index) {
      auto peer = testing::OpenCoordinatorPeer(fx, dir + "/p" + tag + "-" + std::to_string(index),
                                               cluster.a, config, true, variant.options);
      if (!peer) Die("open coordinator peer", peer.error());
      auto& coordinator = testing::CoordinatorOf(**peer);
      if (run == 0 && index == 0) cluster.Register(coordinator, owner);
      if (auto r = BlockOn(ex, coordinator.Sync(Ctx(), owner.space())); !r) Die("sync", r.error());
      if (run == 0 && index == 0 && std::getenv("QTB_STAGE_BENCH_PARTS") != nullptr) {
        // Where a stage's time goes: the metadata reads of its locked checks, and the lease and
        // write of its receipt, each sequentially.
        constexpr int kProbes = 20;
        auto t0 = Steady::now();
        for (int i = 0; i < kProbes; ++i) {
          (void)BlockOn(ex, coordinator.Space(Ctx(), owner.space()));
          (void)BlockOn(ex, coordinator.Sync(Ctx(), owner.space()));
        }
        auto t1 = Steady::now();
        for (int i = 0; i < kProbes; ++i) {
          auto lease = BlockOn(ex, coordinator.client().Grant(Ctx(), 3600));
          if (!lease) Die("grant", lease.error());
          (void)BlockOn(
              ex, coordinator.client().Txn(
                      Ctx(), {}, {fsmeta::Put{ToBytes("/bench/x"), ToBytes("y"), *lease}}, {}));
        }
        auto t2 = Steady::now();
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::printf("locked reads %.1f ms per stage, lease and receipt write %.1f ms per stage\n",
                    ms(t1 - t0) / kProbes, ms(t2 - t1) / kProbes);
      }
      std::vector<record::FilesystemRequest> requests;
      for (const auto& c : chunks) {
        requests.push_back(record::testing::SignedRequest(
            owner.key, "{\"record\":" + record_json + ",\"blob\":" + json::Write(c.blob) + "}",
            "stage"));
      }
      std::atomic<int> next{0}, failed{0};
      auto worker = [&]() -> Task<void> {
        for (;;) {
          const int i = next.fetch_add(1);
          if (i >= kChunks) co_return;
          auto r =
              co_await coordinator.Stage(Ctx(), http::StringSource(chunks[i].bytes), requests[i]);
          if (!r) {
            std::fprintf(stderr, "stage: %s\n", r.error().message.c_str());
            failed.fetch_add(1);
          }
        }
      };
      const auto start = Steady::now();
      {
        TaskGroup group;
        for (int w = 0; w < kInFlight; ++w) group.Spawn(ex, worker());
        group.Wait();
      }
      const double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (failed.load() != 0) Die("stage", Error::Plain("some stages failed"));
      variant.rate.Add(MBps(secs));
      BlockOn(ex, (*peer)->Close());
    };
    auto measure_baseline = [&] {
      auto store = testing::OpenNodeStore(dir + "/s" + tag);
      if (!store) Die("open store", store.error());
      std::atomic<int> next{0}, failed{0};
      const auto start = Steady::now();
      {
        std::vector<std::thread> writers;
        for (int w = 0; w < kInFlight; ++w) {
          writers.emplace_back([&] {
            for (int i = next.fetch_add(1); i < kChunks; i = next.fetch_add(1)) {
              const auto& c = chunks[i];
              if (!(*store)->PutBlob(c.blob.hash, c.blob.size, AsBytes(c.bytes))) failed++;
            }
          });
        }
        for (auto& t : writers) t.join();
      }
      const double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (failed.load() != 0) Die("PutBlob", Error::Plain("some writes failed"));
      baseline.Add(MBps(secs));
    };
    // Alternate the order: neither side always runs on a warm page cache.
    if (run % 2 == 0) measure_baseline();
    for (std::size_t v = 0; v < variants.size(); ++v) measure_stage(variants[v], v);
    if (run % 2 == 1) measure_baseline();
    std::printf("run %d: PutBlob %.0f MB/s", run + 1, baseline.values.back());
    for (auto& v : variants) {
      v.ratio.Add(v.rate.values.back() / baseline.values.back());
      std::printf("; %s %.0f MB/s (%.2f)", v.name, v.rate.values.back(), v.ratio.values.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("%d chunks of 1 MiB, %d in flight, over %d runs:\n", kChunks, kInFlight, runs);
  std::printf("  baseline PutBlob (8 writers): median %.0f MB/s (range %.0f-%.0f)\n",
              baseline.Median(), baseline.Min(), baseline.Max());
  for (const auto& v : variants) {
    std::printf(
        "  Stage, %s: median %.0f MB/s (range %.0f-%.0f); of PutBlob %.2f of the medians, per run "
        "median %.2f (range %.2f-%.2f) (goal: at least 0.70)\n",
        v.name, v.rate.Median(), v.rate.Min(), v.rate.Max(), v.rate.Median() / baseline.Median(),
        v.ratio.Median(), v.ratio.Min(), v.ratio.Max());
  }
  return 0;
}

}  // namespace
}  // namespace qtb::authority

int main(int argc, char** argv) {
  return qtb::authority::Main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
