// Sequential compare-and-put transactions per second against a real three-member etcd cluster
// with mutual TLS: through the metadata client, and the same transaction posted by curl over one
// kept-alive HTTP/1.1 connection (the raw gateway rate). Starts its own cluster on loopback.
//
//   build/release/lib/fsmeta/fsmeta_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "fsmeta/etcd.h"
#include "fsmeta/testing/etcd_cluster.h"
#include "fsmeta/wire.h"
#include "runtime/runtime.h"

namespace {

using namespace qtb;
using namespace qtb::fsmeta;

// Members are destroyed in reverse order, so when main returns early the client goes first and the
// runtime whose executor it uses goes last.
struct Bench {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::Pki> pki;
  std::unique_ptr<testing::EtcdCluster> cluster;
  std::unique_ptr<Client> client;
};
// Points at the local in main. It is set before any benchmark runs and is valid only until main
// returns.
Bench* bench = nullptr;

const std::string kValue(64, 'v');

// In etcd a key that does not exist has version 0. Neither benchmark writes bench/absent, so this
// compare holds on every iteration.
std::vector<Compare> Compares() { return {Compare{ToBytes("bench/absent"), "VERSION", {}, 0}}; }
// Each transaction overwrites the same key, so the number of live keys does not grow with the
// iterations.
std::vector<Put> Puts() { return {Put{ToBytes("bench/key"), ToBytes(kValue), 0}}; }

// BlockOn waits for each transaction before the next begins, so this measures latency in sequence
// and not concurrent throughput.
void BM_ClientCompareAndPut(benchmark::State& state) {
  for (auto _ : state) {
    auto result = BlockOn(bench->runtime->executor(),
                          bench->client->Txn(Context().WithTimeout(std::chrono::seconds(10)),
                                             Compares(), Puts(), {}));
    if (!result || !result->succeeded) {
      state.SkipWithError(result ? "compare failed" : result.error().message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The thread mostly waits for the cluster, so the rate is taken from wall-clock time; CPU time
// would make it look far higher.
BENCHMARK(BM_ClientCompareAndPut)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// One curl process posts the same transaction kBatch times over one connection.
constexpr int kBatch = 500;

void BM_CurlCompareAndPut(benchmark::State& state) {
  const std::string dir = bench->dir->path();
  const std::string body_file = dir + "/txn.json";
  const std::string config_file = dir + "/curl.conf";
  {
    // The inner block closes both streams, which flushes them, before curl opens the files.
    std::ofstream(body_file) << wire::TxnRequest(Compares(), Puts(), {}).value();
    std::ofstream conf(config_file);
    for (int i = 0; i < kBatch; i++) {
      // curl sends the one body to every URL in its configuration, and naming the same endpoint
      // each time lets it reuse the connection.
      conf << "url = \"" << bench->cluster->endpoints()[0] << "/v3/kv/txn\"\n";
    }
  }
  const std::vector<std::string> argv = {"curl",
                                         "-sS",
                                         "--http1.1",
                                         "--tlsv1.3",
                                         "--cacert",
                                         bench->pki->ca(),
                                         "--cert",
                                         bench->pki->client_cert(),
                                         "--key",
                                         bench->pki->client_key(),
                                         "-H",
                                         "Content-Type: application/json",
                                         "--data-binary",
                                         "@" + body_file,
                                         "-K",
                                         config_file};
  for (auto _ : state) {
    // The timed span covers process start, the TLS handshake and all 500 posts, but not the
    // counting of replies below.
    const auto start = std::chrono::steady_clock::now();
    auto out = testing::RunProgram(argv);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    // curl prints all replies into one output, so successes are counted by their text. A single
    // failed compare gives 499 and voids the run.
    std::size_t ok = 0;
    for (std::size_t at = out->find("\"succeeded\":true"); at != std::string::npos;
         at = out->find("\"succeeded\":true", at + 1)) {
      ok++;
    }
    if (ok != kBatch) {
      state.SkipWithError("curl: not every transaction succeeded");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  // Counts transactions and not curl runs, 2 × 500 = 1000, so that the rate can be set beside the
  // client's.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Manual time makes the benchmark use the value given to SetIterationTime.
BENCHMARK(BM_CurlCompareAndPut)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench b;
  bench = &b;
  b.runtime = std::make_unique<Runtime>();
  auto dir = testing::TempDir::Create("qtb-fsmeta-bench");
  // The comma expression prints the error and then yields 1 as the exit status; the steps below
  // fail in the same way.
  if (!dir) return std::fprintf(stderr, "%s\n", dir.error().message.c_str()), 1;
  b.dir = std::move(*dir);
  auto pki = testing::Pki::Create(b.dir->path() + "/pki");
  if (!pki) return std::fprintf(stderr, "%s\n", pki.error().message.c_str()), 1;
  b.pki = std::move(*pki);
  auto cluster = testing::EtcdCluster::Start(*b.pki, b.dir->path() + "/a", {});
  if (!cluster) return std::fprintf(stderr, "%s\n", cluster.error().message.c_str()), 1;
  b.cluster = std::move(*cluster);
  auto client = Client::New(b.cluster->config(), b.runtime->executor());
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message.c_str()), 1;
  b.client = std::move(*client);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The client is torn down before the cluster it talks to and the runtime it runs on. The key
  // files and the directory go last, when b leaves scope, after the cluster has been destroyed.
  b.client->Close();
  b.client.reset();
  b.cluster.reset();
  b.runtime.reset();
  return 0;
}
