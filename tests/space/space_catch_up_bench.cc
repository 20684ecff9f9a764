// Catch-up of a node far behind: 2,000 generations of one space planted straight into the metadata
// cluster, pulled by the journal refresh of a client on a fresh node, beside a baseline in the
// same run that asks the same coordinator for the same "sync" pages with the coordinators' test
// client and applies each commit with ApplyCanonical to a fresh store. Two coordinator processes
// over a real metadata cluster, named directly (no proxy). Prints generations/s for both, median
// and range over the runs, and their ratio (goal: within 20%).
//
//   build/release/tests/space/space_catch_up_bench [runs (default 5)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testing/series.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::BenchContext;
using authority::testing::Die;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kGenerations = 2000;

// A fresh client node in dir.
std::unique_ptr<peer::Peer> FreshNode(space::testing::BenchSpace& bench, const std::string& dir) {
  peer::PeerConfig config;
  config.root = dir;
  meshnet::Policy disabled;
  disabled.mode = std::string(meshnet::kModeDisabled);
  config.network = disabled;
  config.network_path = dir + "-network.json";
  config.disable_gossip = true;
  auto peer = peer::OpenPeer(
      config, peer::PeerEnv{bench.executor(), &bench.cluster.fixture->runtime->blocking()});
  if (!peer) Die("open peer", peer.error());
  return std::move(*peer);
}

// The baseline: the test client's raw "sync" pages from the first node, each commit applied to
// store as it arrives; nothing else.
std::uint64_t RawCatchUp(space::Client& signer, authority::testing::RpcClient& rpc,
                         store::Store& store, const std::string& space) {
  std::uint64_t cursor = 0;
  for (;;) {
    auto reply =
        rpc.Call(signer.FilesystemRequestOf(record::kOpSync, record::SyncArguments{cursor}));
    if (!reply) Die("raw sync", reply.error());
    if (!reply->code.empty()) Die("raw sync", Error::Plain(reply->code + " " + reply->detail));
    auto page = json::Read<record::FilesystemSync>(reply->result.text);
    if (!page) Die("raw page", page.error());
    if (page->commits) {
      for (const record::FilesystemCommit& commit : *page->commits) {
        if (auto ok = store.ApplyCanonical(commit); !ok) Die("apply", ok.error());
      }
    }
    cursor = store.CanonicalGeneration(space);
    if (cursor >= page->generation) return cursor;
    if (!page->commits || page->commits->empty()) Die("raw sync", Error::Plain("no progress"));
  }
}

int Main(int runs) {
  // The first sync after planting makes the first node pull the whole log into its own journal
  // within one operation.
  auto bench = space::testing::BenchSpace::Start({"--operation-deadline", "10m"});
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  const auto owner = authority::testing::NewOwner(d);
  auto first = BlockOn(ex, space::NewClient(*bench->peer, record::Encode(owner.key), bench->env));
  if (!first) Die("client", first.error());
  // Registers the space (generation 1).
  if (auto ok = BlockOn(ex, (*first)->Refresh(BenchContext())); !ok) Die("register", ok.error());
  auto raw = bench->cluster.RawClient();
  if (auto ok = authority::testing::PlantLog(*raw, ex, owner.space(), 2, kGenerations); !ok) {
    Die("plant", ok.error());
  }
  // The first node pulls the planted log into its own journal on the first sync after it; that
  // is not the client's cost, and may take longer than one exchange is allowed.
  {
    space::ClientEnvOptions patient;
    patient.exchange_timeout = std::chrono::minutes(5);
    auto env = space::ClientEnv::Make(ex, patient);
    if (!env) Die("env", env.error());
    auto warm = BlockOn(ex, space::NewClient(*bench->peer, record::Encode(owner.key), *env));
    if (!warm) Die("client", warm.error());
    if (auto ok = BlockOn(ex, (*warm)->Refresh(BenchContext())); !ok) Die("warm", ok.error());
  }
  authority::testing::RpcClient rpc(ex, d.Nodes()[0].url, d.Nodes()[0]);

  qtb::testing::Series client, baseline, ratio;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = std::to_string(run);
    auto measure_client = [&] {
      auto node = FreshNode(*bench, bench->cluster.dir() + "/client-" + tag);
      auto c = BlockOn(ex, space::NewClient(*node, record::Encode(owner.key), bench->env));
      if (!c) Die("client", c.error());
      const auto start = Steady::now();
      if (auto ok = BlockOn(ex, (*c)->Refresh(BenchContext())); !ok) Die("refresh", ok.error());
      const double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (node->store().CanonicalGeneration(owner.space()) != kGenerations) {
        Die("refresh", Error::Plain("short"));
      }
      client.Add(static_cast<double>(kGenerations) / secs);
      c->reset();
      BlockOn(ex, node->Close());
    };
    auto measure_baseline = [&] {
      auto s = authority::testing::OpenNodeStore(bench->cluster.dir() + "/raw-" + tag);
      if (!s) Die("open store", s.error());
      const auto start = Steady::now();
      const std::uint64_t reached = RawCatchUp(**first, rpc, **s, owner.space());
      const double secs = std::chrono::duration<double>(Steady::now() - start).count();
      if (reached != kGenerations) Die("raw catch-up", Error::Plain("short"));
      baseline.Add(static_cast<double>(kGenerations) / secs);
    };
    // Each goes first in every other run: neither always meets a warm coordinator.
    if (run % 2 == 0) {
      measure_baseline();
      measure_client();
    } else {
      measure_client();
      measure_baseline();
    }
    ratio.Add(100 * client.values.back() / baseline.values.back());
    std::printf("run %d: refresh %.0f generations/s, baseline %.0f generations/s, %.1f%%\n",
                run + 1, client.values.back(), baseline.values.back(), ratio.values.back());
    std::fflush(stdout);
  }
  std::printf("catch-up of %llu generations over %d runs:\n",
              static_cast<unsigned long long>(kGenerations), runs);
  std::printf("  refresh of a fresh node:        %s\n", client.Text("generations/s").c_str());
  std::printf("  raw sync pages + ApplyCanonical: %s\n", baseline.Text("generations/s").c_str());
  std::printf("  ratio per run:                  %s (goal >= 80%%)\n", ratio.Text("%").c_str());
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) {
  return qtb::Main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
