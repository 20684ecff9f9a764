// The local API's per-request cost on an up-to-date space: GET "/api/files/tree" answered 304
// (the gate, the client lookup, the refresh with its sealed "sync", the "read" check and an
// entity-tag comparison), 8 callers each on its own keep-alive connection, beside the bare sealed
// "sync" round trip to the first coordinator through authority::testing::RpcClient, 8 callers
// each on its own connection. The route's 304 (snapshot lookup and entity tag) is what the
// console's poll of an unchanged space comes down to. Both sides are driven the same way, from 8
// threads making blocking calls.
// Usage: api_tree_bench [runs] [calls per run]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/series.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;

constexpr int kLanes = 8;

// Calls per second of `calls` calls of one(lane) spread over kLanes threads.
template <class F>
double ThreadRate(int calls, F one) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int lane = 0; lane < kLanes; ++lane) {
    const int share = calls / kLanes + (lane < calls % kLanes ? 1 : 0);
    threads.emplace_back([&one, lane, share] {
      for (int k = 0; k < share; ++k) {
        if (auto ok = one(lane); !ok) Die("call", ok.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  const auto owner = authority::testing::NewOwner(d);
  peer::Peer& node = *bench->peer;

  // The local API over the client node, with its own route table.
  api::LocalAPISettings settings;
  settings.local_key = api::NewLocalCapability();
  api::LocalAPI local(node, bench->env, settings);
  auto server = http::Server::Listen(ex, "127.0.0.1", 0, {}, local.Dispatcher());
  if (!server) Die("listen", server.error());

  std::vector<std::shared_ptr<http::Client>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) lanes.push_back(http::Client::Make(ex, {}).value());
  const std::string url = "http://" + (*server)->address() + "/api/files/tree";
  auto get = [&](int lane, const std::string& tag) -> Result<http::ClientResponse> {
    http::ClientRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.Set("X-QTB-Local-Key", settings.local_key);
    request.headers.Set("X-QTB-Token", record::Encode(owner.key));
    if (!tag.empty()) request.headers.Set("If-None-Match", tag);
    return BlockOn(ex, lanes[lane]->Do(authority::testing::BenchContext(), std::move(request)));
  };
  // The first call registers the space; its answer carries the tag.
  auto first = get(0, "");
  if (!first || first->status != 200)
    Die("first call", first ? Error::Plain(first->body) : first.error());
  const std::string tag = first->headers.Get("ETag");
  auto tree = [&](int lane) -> Result<> {
    auto answer = get(lane, tag);
    if (!answer) return Fail(answer.error());
    if (answer->status != 304) return Fail("status " + std::to_string(answer->status));
    return {};
  };

  // The baseline: the same kind of "sync" sealed per call and posted to the first coordinator.
  std::vector<std::unique_ptr<authority::testing::RpcClient>> rpc;
  for (int lane = 0; lane < kLanes; ++lane) {
    rpc.push_back(
        std::make_unique<authority::testing::RpcClient>(ex, d.Nodes()[0].url, d.Nodes()[0]));
  }
  const std::string since = json::Write(record::SyncArguments{1});
  auto sync = [&](int lane) -> Result<> {
    auto reply = rpc[lane]->Call(record::testing::SignedRequest(owner.key, since, "sync"));
    if (!reply) return Fail(reply.error());
    if (!reply->code.empty()) return Fail(reply->code + ": " + reply->detail);
    return {};
  };

  ThreadRate(200, tree);
  ThreadRate(200, sync);
  qtb::testing::Series through, baseline, ratio;
  for (int run = 0; run < runs; ++run) {
    const double a = ThreadRate(calls, tree);
    const double b = ThreadRate(calls, sync);
    through.Add(a);
    baseline.Add(b);
    ratio.Add(100 * a / b);
  }
  std::printf("%d callers, %d calls per run:\n", kLanes, calls);
  std::printf("  GET /api/files/tree answered 304: %s\n", through.Text("req/s").c_str());
  std::printf("  bare sealed \"sync\" (RpcClient):  %s\n", baseline.Text("req/s").c_str());
  std::printf("  ratio:                            %s (goal >= 80%%)\n", ratio.Text("%").c_str());

  (*server)->CloseAndWait();
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
