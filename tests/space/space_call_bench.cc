// "spec" calls through Client::FilesystemCall against two coordinator processes over a real
// metadata cluster (named directly, no proxy), sequential and 8 at once, beside one pre-sealed
// body posted in a loop by a plain HTTP client to the same coordinator in the same run; and the
// connections dialled for 1,000 calls. Usage: space_call_bench [runs] [calls per run]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using space::testing::PairedRates;
using space::testing::Rate;

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto bench = space::testing::BenchSpace::Start();
  auto& cluster = bench->cluster;
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  auto* peer = &bench->peer;
  auto* env = &bench->env;
  const auto owner = authority::testing::NewOwner(d);
  auto client = BlockOn(ex, space::NewClient(**peer, record::Encode(owner.key), *env));
  if (!client) Die("client", client.error());
  space::Client& c = **client;
  auto init = BlockOn(
      ex, c.FilesystemCall(authority::testing::BenchContext(),
                           c.FilesystemRequestOf(record::kOpInitialize,
                                                 record::InitializeArguments{owner.spec, false})));
  if (!init) Die("initialize", init.error());

  // The baseline: one request sealed once for the first node, posted as it stands.
  const auto fixed = c.FilesystemRequest(record::kOpSpec, json::Raw{"{}"});
  const std::string sealed = record::filesystemSealRequest(d.Nodes()[0], "/rpc", fixed).value();
  const space::testing::PlainPost post(ex, d.Nodes()[0].url + "/api/mesh/v3/fs/rpc", sealed);
  auto call = [&]() -> Task<Result<>> {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto request = c.FilesystemRequest(record::kOpSpec, json::Raw{"{}"});
    auto r = co_await c.FilesystemCall(authority::testing::BenchContext(), std::move(request));
    if (!r) co_return Fail(r.error());
    co_return Result<>{};
  };

  // Warm both paths.
  Rate(ex, 50, 8, call);
  Rate(ex, 50, 8, post);
  const auto client_dials = (*env)->http().dials();
  const auto plain_dials = post.client->dials();
  for (int lanes : {1, 8}) {
    const auto [through, baseline, ratio] = PairedRates(ex, runs, calls, lanes, call, post);
    std::printf("%s, %d calls per run:\n", lanes == 1 ? "sequential" : "8 concurrent", calls);
    std::printf("  FilesystemCall \"spec\":      %s\n", through.Text("calls/s").c_str());
    std::printf("  pre-sealed body, plain POST: %s\n", baseline.Text("calls/s").c_str());
    std::printf("  ratio:                       %s (goal >= 80%%)\n", ratio.Text("%").c_str());
  }
  std::printf("dials over all measured calls (%d runs x 2 modes x %d): client %llu, plain %llu\n",
              runs, calls, static_cast<unsigned long long>((*env)->http().dials() - client_dials),
              static_cast<unsigned long long>(post.client->dials() - plain_dials));
  const auto before = (*env)->http().dials();
  Rate(ex, 1000, 8, call);
  std::printf("dials of 1,000 calls (8 at once): %llu\n",
              static_cast<unsigned long long>((*env)->http().dials() - before));

  // What the client adds to each call on its own thread: a signed request, its seal for one
  // node, and the checks of a signed reply (signing that reply, the coordinator's work, is
  // counted too).
  qtb::testing::Series work;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    for (int k = 0; k < calls; ++k) {
      auto request = c.FilesystemRequest(record::kOpSpec, json::Raw{"{}"});
      auto body = record::filesystemSealRequest(d.Nodes()[0], "/rpc", request);
      record::FilesystemReply reply;
      reply.id = request.id;
      reply.request_hash = record::RequestHash(request);
      reply.node_id = cluster.a.id();
      reply.result.text = "{}";
      reply.signature = crypto::sign(cluster.a.seed, reply);
      const auto signed_reply = json::Write(reply);
      if (!body || !record::VerifyReply(signed_reply, request, cluster.a.id())) {
        Die("client work", Error::Plain("failed"));
      }
    }
    work.Add(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  }
  std::printf(
      "client-side work per call (request, seal, reply checks, and signing the reply): %s\n",
      work.Text("us").c_str());

  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
