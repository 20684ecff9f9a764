// Catch-up speed: a fresh coordinator brings 2,000 small planted generations of one space into
// its journal (Sync), against a baseline in the same run that reads the same pages raw with the
// metadata client (2 per request, at one revision) and applies each commit with ApplyCanonical
// to a fresh store. Starts its own three-member cluster on loopback. Prints generations/s for
// both, median and range over the runs, and their ratio.
//
//   build/release/lib/mesh/authority/authority_catch_up_bench [runs (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/bench_setup.h"

namespace qtb::authority {
namespace {

using qtb::testing::Series;
using testing::Die;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kGenerations = 2000;

Context Ctx() { return testing::BenchContext(); }

// The baseline: the landed client and the store's apply, nothing else.
Result<std::uint64_t> RawCatchUp(fsmeta::Client& client, Executor ex, store::Store& store,
                                 const std::string& space) {
  auto head = BlockOn(ex, client.Range(Ctx(), ToBytes(GenerationKey(space)), {}, 0, 0));
  if (!head) return Fail(head.error());
  const std::uint64_t target = *ParseGeneration(AsText(head->kvs.at(0).value));
  std::uint64_t local = 0;
  while (local < target) {
    auto page = BlockOn(ex, client.Range(Ctx(), ToBytes(LogKey(space, local + 1)),
                                         ToBytes(LogEnd(space)), 2, head->header.revision));
    if (!page) return Fail(page.error());
    for (const auto& kv : page->kvs) {
      auto commit = json::Read<record::FilesystemCommit>(AsText(kv.value));
      if (!commit) return Fail(commit.error());
      if (auto r = store.ApplyCanonical(*commit); !r) return Fail(r.error());
      local = commit->generation;
    }
  }
  return local;
}

int Main(int runs) {
  auto cluster = testing::BenchCluster::Start();
  auto& fx = *cluster.fixture;
  const auto& b = cluster.b;
  const std::string dir = cluster.dir();

  testing::BenchCoordinator a = cluster.Coordinator(cluster.a, "a");
  const auto owner = cluster.NewSpace(*a.coordinator);
  auto client = cluster.RawClient();
  if (auto r = testing::PlantLog(*client, fx.executor(), owner.space(), 2, kGenerations); !r) {
    Die("plant", r.error());
  }

  Series coordinator, baseline, ratio;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = std::to_string(run);
    auto measure_coordinator = [&] {
      testing::BenchCoordinator c = cluster.Coordinator(b, "c" + tag);
      auto start = Steady::now();
      auto r = BlockOn(fx.executor(), c.coordinator->Sync(Ctx(), owner.space()));
      double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (!r || r->generation != kGenerations) Die("sync", r ? Error::Plain("short") : r.error());
      coordinator.Add(static_cast<double>(kGenerations) / secs);
    };
    auto measure_baseline = [&] {
      auto s = testing::OpenNodeStore(dir + "/r" + tag);
      if (!s) Die("open store", s.error());
      auto start = Steady::now();
      auto r = RawCatchUp(*client, fx.executor(), **s, owner.space());
      double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (!r || *r != kGenerations) Die("raw catch-up", r ? Error::Plain("short") : r.error());
      baseline.Add(static_cast<double>(kGenerations) / secs);
    };
    // Baseline first in even runs, second in odd ones: neither always runs on a warm cluster.
    if (run % 2 == 0) {
      measure_baseline();
      measure_coordinator();
    } else {
      measure_coordinator();
      measure_baseline();
    }
    // The machine's load drifts between runs; the ratio within one run pairs neighbours.
    ratio.Add(coordinator.values.back() / baseline.values.back());
    std::printf("run %d: coordinator %.0f generations/s, baseline %.0f generations/s, ratio %.2f\n",
                run + 1, coordinator.values.back(), baseline.values.back(), ratio.values.back());
    std::fflush(stdout);
  }
  std::printf(
      "catch-up of %llu generations over %d runs:\n"
      "  coordinator Sync:          median %.0f generations/s (range %.0f-%.0f)\n"
      "  baseline client + apply:   median %.0f generations/s (range %.0f-%.0f)\n"
      "  coordinator / baseline:    %.2f of the medians; per run median %.2f (range %.2f-%.2f)"
      " (goal: at least 0.80)\n",
      static_cast<unsigned long long>(kGenerations), runs, coordinator.Median(), coordinator.Min(),
      coordinator.Max(), baseline.Median(), baseline.Min(), baseline.Max(),
      coordinator.Median() / baseline.Median(), ratio.Median(), ratio.Min(), ratio.Max());
  return 0;
}

}  // namespace
}  // namespace qtb::authority

int main(int argc, char** argv) {
  return qtb::authority::Main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
