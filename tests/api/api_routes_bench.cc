// The read routes of the local API on a space of 10,000 files (ten folders of 1,000): GET
// "/api/files/tree" answered 200 from a warm snapshot and 304 for its tag, and GET
// "/api/files/browse" of a 1,000-entry folder, one caller on one keep-alive connection, p50 and
// p99 per run. Baseline in the same run: the same answer built in-process from the same
// snapshot (the tree object or listing written as JSON; for the 304, the entity tag), plus one
// bare sealed "sync" round trip to the first coordinator (authority::testing::RpcClient), which
// is what the space stage's refresh of an up-to-date space costs at least. Goal: the route's p50
// at most 1.2 times the baseline's p50 sum.
// Usage: api_routes_bench [runs] [calls per run]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"
#include "mesh/space/transaction.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using namespace record::testing;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 1000;
// Ten folder records plus 10,000 file records make 10,010, so the set-up loop sends 40 full
// commits and a last one of 10 records.
constexpr std::size_t kPerCommit = 250;

double Micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// p50 and p99 of one run's latencies.
struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Takes the samples by value because it sorts them; v must not be empty. With 100 samples p50 is
// index 50 and p99 index 99, which is the largest one; with 200 samples p99 is index 198.
Percentiles Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 100;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  const auto owner = authority::testing::NewOwner(d);
  const std::string token = record::Encode(owner.key);

  api::LocalAPISettings settings;
  settings.local_key = api::NewLocalCapability();
  // settings is passed without a move because get reads its local_key again for each request.
  api::LocalAPI local(*bench->peer, bench->env, settings);
  auto server = http::Server::Listen(ex, "127.0.0.1", 0, {}, local.Dispatcher());
  if (!server) Die("listen", server.error());
  auto http = http::Client::Make(ex, {}).value();
  const std::string base = "http://" + (*server)->address();
  // Blocks the main thread until the answer is in, so requests go out strictly one after another.
  // An empty tag sends no If-None-Match header, which makes the request unconditional. Only a
  // failed exchange goes to Die here; the HTTP status is left for the caller to check.
  auto get = [&](const std::string& path, const std::string& tag) {
    http::ClientRequest request;
    request.method = "GET";
    request.url = base + path;
    request.headers.Set("X-QTB-Local-Key", settings.local_key);
    request.headers.Set("X-QTB-Token", token);
    if (!tag.empty()) request.headers.Set("If-None-Match", tag);
    auto answer = BlockOn(ex, http->Do(authority::testing::BenchContext(), std::move(request)));
    if (!answer) Die("GET " + path, answer.error());
    return std::move(*answer);
  };

  // The first request registers the space; then 10,000 file records in ten folders.
  if (auto first = get("/api/files/tree", ""); first.status != 200) {
    Die("first tree", Error::Plain(first.body));
  }
  // The set-up commits go through this client directly, not over HTTP; the baselines later build
  // their answers from the same client.
  auto client = BlockOn(ex, local.Client(authority::testing::BenchContext(), token));
  if (!client) Die("client", client.error());
  std::vector<record::Record> records;
  const std::vector<std::string> scope = owner.key.capability.Scope();
  const Bytes root_secret = FolderSecret(owner.key);
  for (int f = 0; f < kFolders; ++f) {
    std::vector<std::string> path = scope;
    path.push_back(FolderID());
    const record::Plain folder_plain = NewPlain("f" + std::to_string(f), true);
    // The folder's record is made with the root secret, its files' records with the key taken from
    // the folder's own plain. Pushing the folder first also means that no commit carries a file
    // ahead of its folder.
    records.push_back(NewItemIn(owner.key, root_secret, "folder", path, folder_plain));
    const Bytes secret = FolderKeyOf(folder_plain);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      records.push_back(
          NewItemIn(owner.key, secret, "file", path, NewPlain("file-" + std::to_string(i))));
    }
  }
  for (std::size_t at = 0; at < records.size(); at += kPerCommit) {
    std::vector<record::Record> part(records.begin() + at,
                                     records.begin() + std::min(records.size(), at + kPerCommit));
    // Read again for each commit: the Refresh at the end of the previous round has brought the
    // local store up to date with what that round committed, and the next transaction has to name
    // that generation.
    const auto generation = bench->peer->store().CanonicalGeneration(owner.space());
    const auto tx = space::CommitTransaction(std::move(part), generation, {}, std::nullopt);
    auto committed = BlockOn(
        ex, (*client)->FilesystemCall(authority::testing::BenchContext(),
                                      (*client)->FilesystemRequestOf(record::kOpCommit, tx)));
    if (!committed) Die("commit", committed.error());
    if (auto refreshed = BlockOn(ex, (*client)->Refresh(authority::testing::BenchContext()));
        !refreshed) {
      Die("refresh", refreshed.error());
    }
  }

  // Warm: the snapshot of the current revision is built once.
  const auto warm = get("/api/files/tree", "");
  if (warm.status != 200) Die("warm tree", Error::Plain(warm.body));
  const std::string tag = warm.headers.Get("ETag");
  // Checks that the tag is honoured before anything is timed. Nothing is committed from here on,
  // so the same tag serves the whole benchmark.
  if (get("/api/files/tree", tag).status != 304) Die("304", Error::Plain("no 304"));
  if (get("/api/files/browse?path=f0", "").status != 200) Die("browse", Error::Plain("no 200"));

  // The baselines' parts.
  authority::testing::RpcClient rpc(ex, d.Nodes()[0].url, d.Nodes()[0]);
  // Taken after the last refresh and then kept fixed, so each baseline sync asks from a generation
  // that is already current and has no new records to fetch.
  const std::string since =
      json::Write(record::SyncArguments{bench->peer->store().CanonicalGeneration(owner.space())});
  auto sync = [&] {
    auto reply = rpc.Call(record::testing::SignedRequest(owner.key, since, "sync"));
    // Two kinds of failure are told apart: no reply at all, and a reply that carries an error
    // code.
    if (!reply) Die("sync", reply.error());
    if (!reply->code.empty()) Die("sync", Error::Plain(reply->code + ": " + reply->detail));
  };
  // One snapshot is held for the whole run; the build lambdas refer to it, so their cost leaves
  // out making the snapshot.
  auto snapshot =
      BlockOn(ex, (*client)->Namespace(authority::testing::BenchContext(), false)).value();
  // Adds up the sizes of the built answers and is printed at the end, so the compiler cannot drop
  // the baseline work as unused.
  std::size_t sink = 0;
  auto build_tree = [&] {
    const space::TreeObject tree = space::Tree(**client, snapshot->view);
    sink += peer::JsonAnswer(200, json::Write(tree)).body.size();
  };
  auto build_tag = [&] {
    sink += api::EntityTag(local.instance(), (*client)->key(), snapshot->revision).size();
  };
  auto build_listing = [&] {
    const space::FolderListing listing = space::Browse(**client, *snapshot, "f0");
    sink += peer::JsonAnswer(200, json::Write(listing)).body.size();
  };

  // One route with its expected status and its baseline's build step. Each Series gets one value
  // per run, not one per call.
  struct Measure {
    const char* name;
    std::string path;
    std::string tag{};
    int status = 200;
    std::function<void()> build;
    qtb::testing::Series p50{}, p99{}, base50{}, base99{}, ratio{};
  };
  std::vector<Measure> measures;
  measures.push_back(Measure{.name = "GET tree, 200 (warm snapshot)",
                             .path = "/api/files/tree",
                             .status = 200,
                             .build = build_tree});
  measures.push_back(Measure{.name = "GET tree, 304",
                             .path = "/api/files/tree",
                             .tag = tag,
                             .status = 304,
                             .build = build_tag});
  measures.push_back(Measure{.name = "GET browse of 1,000 entries",
                             .path = "/api/files/browse?path=f0",
                             .status = 200,
                             .build = build_listing});

  // Each run visits all the routes in turn, so a slow spell of the machine does not fall on one
  // route's runs alone.
  for (int run = 0; run < runs; ++run) {
    for (auto& m : measures) {
      std::vector<double> route, baseline;
      for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        const auto answer = get(m.path, m.tag);
        route.push_back(Micros(start));
        // The status check comes after the sample is taken and before the next clock starts, so it
        // counts towards neither side.
        if (answer.status != m.status) Die(m.name, Error::Plain(answer.body));
        const auto built = Clock::now();
        m.build();
        const double build = Micros(built);
        const auto synced = Clock::now();
        sync();
        // Build and sync are added call by call and the percentiles are taken of these sums;
        // adding separate p50 values could give another figure.
        baseline.push_back(build + Micros(synced));
      }
      const Percentiles r = Of(route), b = Of(baseline);
      // Samples are in microseconds and reported in milliseconds: 1500 becomes 1.5. The ratio
      // needs no conversion, since both of its sides share the unit.
      m.p50.Add(r.p50 / 1000);
      m.p99.Add(r.p99 / 1000);
      m.base50.Add(b.p50 / 1000);
      m.base99.Add(b.p99 / 1000);
      m.ratio.Add(r.p50 / b.p50);
    }
  }
  std::printf("%d files in %d folders; %d runs of %d sequential calls each (sink %zu)\n",
              kFolders * kFilesPerFolder, kFolders, runs, calls, sink);
  for (const auto& m : measures) {
    std::printf("%s:\n", m.name);
    std::printf("  route p50:    %s\n", m.p50.Text("ms", 3).c_str());
    std::printf("  route p99:    %s\n", m.p99.Text("ms", 3).c_str());
    std::printf("  baseline p50: %s (in-process build + bare sealed sync)\n",
                m.base50.Text("ms", 3).c_str());
    std::printf("  baseline p99: %s\n", m.base99.Text("ms", 3).c_str());
    std::printf("  p50 ratio:    %s (goal <= 1.2)\n", m.ratio.Text("x", 2).c_str());
  }

  (*server)->CloseAndWait();
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
