// The journal refresh and the pending-request journal against two coordinator processes over a
// real metadata cluster (named directly, no proxy): refreshes of an up-to-date space, 1 and 16
// callers, beside the same sealed "sync" posted by a plain HTTP client; and no-op commits
// submitted through the journal beside the same commits sent without it, with one atomicFile of
// an entry's bytes alone. Usage: space_refresh_bench [runs] [calls per run]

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
#include "mesh/store/disk_unix.h"
#include "mesh/store/store_files.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using space::testing::PairedRates;
using space::testing::Rate;

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  auto* peer = &bench->peer;
  auto* env = &bench->env;
  const auto owner = authority::testing::NewOwner(d);
  auto client = BlockOn(ex, space::NewClient(**peer, record::Encode(owner.key), *env));
  if (!client) Die("client", client.error());
  space::Client& c = **client;

  if (auto ok = BlockOn(ex, c.Refresh(authority::testing::BenchContext())); !ok) {
    Die("first refresh", ok.error());
  }

  // The baseline: the same "sync" sealed once for the first node, posted as it stands.
  const auto fixed = c.FilesystemRequestOf(record::kOpSync, record::SyncArguments{1});
  const std::string sealed = record::filesystemSealRequest(d.Nodes()[0], "/rpc", fixed).value();
  const space::testing::PlainPost post(ex, d.Nodes()[0].url + "/api/mesh/v3/fs/rpc", sealed);
  auto refresh = [&]() -> Task<Result<>> { return c.Refresh(authority::testing::BenchContext()); };
  Rate(ex, 50, 16, refresh);
  Rate(ex, 50, 16, post);
  for (int lanes : {1, 16}) {
    const auto [through, baseline, ratio] = PairedRates(ex, runs, calls, lanes, refresh, post);
    std::printf("%s, %d per run:\n", lanes == 1 ? "1 caller" : "16 callers", calls);
    std::printf("  Refresh of an up-to-date space: %s\n", through.Text("refreshes/s").c_str());
    std::printf("  sealed \"sync\", plain POST:     %s\n", baseline.Text("calls/s").c_str());
    std::printf("  ratio:                          %s (goal >= 90%% for 1 caller)\n",
                ratio.Text("%").c_str());
  }

  // The client's own work in one refresh of an up-to-date space, each part alone: the trip to
  // the blocking pool (generation and pending listing), the signed request, its seal, and the
  // reply's check with the page's decoding and certificate comparison.
  {
    const int n = calls;
    auto micros = [n](Clock::time_point start) {
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    };
    const std::string pending = c.PendingDirectory();
    store::Store* store = &peer->get()->store();
    const std::string space_id = owner.space();
    auto start = Clock::now();
    BlockOn(ex, [&]() -> Task<void> {
      for (int k = 0; k < n; ++k) {
        co_await RunBlocking(peer->get()->blocking(), [&] {
          (void)store->CanonicalGeneration(space_id);
          return store::ListDir(pending).has_value();
        });
      }
    }());
    const double hop = micros(start);
    start = Clock::now();
    for (int k = 0; k < n; ++k)
      (void)c.FilesystemRequestOf(record::kOpSync, record::SyncArguments{1});
    const double sign = micros(start);
    start = Clock::now();
    for (int k = 0; k < n; ++k) (void)record::filesystemSealRequest(d.Nodes()[0], "/rpc", fixed);
    const double seal = micros(start);
    http::ClientRequest r;
    r.method = "POST";
    r.url = post.url;
    r.headers.Set("Content-Type", "application/json");
    r.body = sealed;
    auto answer = BlockOn(ex, post.client->Do(authority::testing::BenchContext(), std::move(r)));
    if (!answer) Die("reply", answer.error());
    const auto pinned = c.Spec();
    start = Clock::now();
    for (int k = 0; k < n; ++k) {
      auto reply = record::VerifyReply(answer->body, fixed, d.Nodes()[0].id);
      if (!reply) Die("verify", reply.error());
      auto page = json::Read<record::FilesystemSync>(reply->result.text);
      if (!page || !crypto::same(page->spec, *pinned)) Die("page", Error::Plain("differs"));
    }
    const double check = micros(start);
    std::printf(
        "client work per refresh, alone (%d each): pool trip %.1f us, sign %.1f us, "
        "seal %.1f us, reply check and page %.1f us\n",
        n, hop, sign, seal, check);
  }

  // Submissions: no-op commits one after another through the journal, beside the same commits
  // sent without it; the generation moves on by one each time.
  std::uint64_t generation = peer->get()->store().CanonicalGeneration(owner.space());
  auto noop = [&](std::uint64_t base) {
    record::FilesystemTransaction tx;
    tx.noop = true;
    tx.base = base;
    return c.FilesystemRequestOf(record::kOpCommit, tx);
  };
  const int commits = calls / 5 > 0 ? calls / 5 : 1;
  qtb::testing::Series journaled, direct, cost, file;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    for (int k = 0; k < commits; ++k) {
      auto r =
          BlockOn(ex, c.SubmitFilesystem(authority::testing::BenchContext(), noop(generation)));
      if (!r) Die("submit", r.error());
      generation = r->generation;
    }
    const double a = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    for (int k = 0; k < commits; ++k) {
      auto request = noop(generation);
      auto r = BlockOn(ex, c.FilesystemCallFor<record::FilesystemCommit>(
                               authority::testing::BenchContext(), std::move(request)));
      if (!r) Die("commit", r.error());
      generation = r->generation;
    }
    const double b = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    journaled.Add(a / commits);
    direct.Add(b / commits);
    cost.Add((a - b) / commits);
    const std::string bytes = json::Write(noop(generation));
    const std::string path = c.PendingDirectory() + "/bench.json";
    start = Clock::now();
    for (int k = 0; k < commits; ++k) {
      if (auto ok = store::atomicFile(*store::DefaultDisk(), path, bytes); !ok) {
        Die("atomicFile", ok.error());
      }
    }
    file.Add(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / commits);
    (void)store::DefaultDisk()->Remove(path);
  }
  std::printf("no-op commits, %d per run, one after another:\n", commits);
  std::printf("  through the journal:         %s\n", journaled.Text("us").c_str());
  std::printf("  sent without it:             %s\n", direct.Text("us").c_str());
  std::printf("  journal cost per submission: %s\n", cost.Text("us").c_str());
  std::printf("  one atomicFile of the entry: %s\n", file.Text("us").c_str());

  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
