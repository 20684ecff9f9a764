// Staging speed: one coordinator peer stages 64 chunks of 1 MiB of one file revision with 8 stages
// in flight (checks under the coordinator lock, chunk admission, the store's write, the durability
// pin and the leased receipt in the metadata cluster), against a baseline in the same run: the
// store's own PutBlob of the same chunks with 8 writer threads into a fresh store on the same
// disk. Starts its own three-member cluster on loopback. Prints MB/s for both, median and range
// over the runs, and their ratio.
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
#include "http/body.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"

namespace {

using namespace qtb;
using namespace qtb::authority;
using Steady = std::chrono::steady_clock;

constexpr int kChunks = 64;
constexpr std::size_t kChunkSize = 1 << 20;
constexpr int kInFlight = 8;

Context Ctx() { return Context().WithTimeout(std::chrono::minutes(5)); }

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
  std::exit(1);
}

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

struct Figures {
  std::vector<double> rates;
  double Median() const {
    auto v = rates;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double Min() const { return *std::min_element(rates.begin(), rates.end()); }
  double Max() const { return *std::max_element(rates.begin(), rates.end()); }
};

double MBps(double seconds) {
  return static_cast<double>(kChunks) * static_cast<double>(kChunkSize) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto fixture = testing::ClusterFixture::Start();
  if (!fixture) Die("start the metadata cluster", fixture.error());
  auto& fx = **fixture;
  const std::string dir = fx.dir->path();
  const Executor ex = fx.executor();

  testing::NodeIdentity a, b;
  const auto descriptor = testing::DescriptorFor({a, b});
  const FilesystemConfig config{descriptor, fx.cluster->config()};
  const auto owner = testing::NewOwner(descriptor);
  std::mt19937_64 rng(7);

  Figures staged, baseline, ratio;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = std::to_string(run);
    const std::vector<Chunk> chunks = NewChunks(rng);
    std::vector<record::Blob> blobs;
    for (const auto& c : chunks) blobs.push_back(c.blob);
    record::Record file = record::testing::NewFile(owner.key);
    file.blobs = blobs;
    record::testing::Resign(file, owner.key);
    const std::string record_json = json::Write(file);

    auto measure_stage = [&] {
      auto peer = testing::OpenCoordinatorPeer(fx, dir + "/p" + tag, a, config);
      if (!peer) Die("open coordinator peer", peer.error());
      auto& coordinator = testing::CoordinatorOf(**peer);
      if (run == 0) {
        auto r = BlockOn(ex, coordinator.Initialize(Ctx(), testing::InitializeRequest(owner),
                                                    owner.spec, false));
        if (!r) Die("register", r.error());
      }
      if (auto r = BlockOn(ex, coordinator.Sync(Ctx(), owner.space())); !r) Die("sync", r.error());
      if (run == 0 && std::getenv("QTB_STAGE_BENCH_PARTS") != nullptr) {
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
          (void)BlockOn(ex, coordinator.client().Txn(
                                Ctx(), {}, {fsmeta::Put{ToBytes("/bench/x"), ToBytes("y"), *lease}},
                                {}));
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
      staged.rates.push_back(MBps(secs));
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
      baseline.rates.push_back(MBps(secs));
    };
    // Alternate the order: neither side always runs on a warm page cache.
    if (run % 2 == 0) {
      measure_baseline();
      measure_stage();
    } else {
      measure_stage();
      measure_baseline();
    }
    ratio.rates.push_back(staged.rates.back() / baseline.rates.back());
    std::printf("run %d: staged %.0f MB/s, PutBlob %.0f MB/s, ratio %.2f\n", run + 1,
                staged.rates.back(), baseline.rates.back(), ratio.rates.back());
    std::fflush(stdout);
  }
  std::printf(
      "%d chunks of 1 MiB, %d in flight, over %d runs:\n"
      "  coordinator Stage:   median %.0f MB/s (range %.0f-%.0f) (goal: at least 250)\n"
      "  baseline PutBlob:    median %.0f MB/s (range %.0f-%.0f)\n"
      "  stage / PutBlob:     %.2f of the medians; per run median %.2f (range %.2f-%.2f)"
      " (goal: at least 0.33)\n",
      kChunks, kInFlight, runs, staged.Median(), staged.Min(), staged.Max(), baseline.Median(),
      baseline.Min(), baseline.Max(), staged.Median() / baseline.Median(), ratio.Median(),
      ratio.Min(), ratio.Max());
  return 0;
}
