// Small files through the space client against two coordinator processes (copies 2, named
// directly, no proxy) over a real metadata cluster, each figure beside its baseline in the same
// run; median and range over the runs:
//  - creates of 4 KiB files (Client::Create, one new chunk each) into one space through one
//    client, with 1 and with 32 tasks at once, beside raw sequential metadata transactions of the
//    commit's shape (its compares, the two staged receipts among them, and its puts);
//  - 8 spaces at once, each through a client node of its own (an in-process peer on its own
//    directory), 32 tasks each, against the one-space rate with 32 tasks; and 8 spaces through
//    clients on one node, whose writes share the node's pending-request lock.
// Usage: space_small_files_bench [runs (5)] [creates per measurement (1000)]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/testing/file_node.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using qtb::testing::Series;

constexpr int kSpaces = 8;
constexpr int kTasks = 32;
constexpr std::size_t kFileSize = 4096;

struct Writer {
  std::unique_ptr<peer::Peer> own_peer;  // A client node of its own; none: the bench's node.
  std::shared_ptr<space::Client> client;
  std::atomic<int> next{0};  // The next file name's number.
};

std::unique_ptr<peer::Peer> OpenNode(space::testing::BenchSpace& bench, const std::string& name) {
  peer::PeerConfig config;
  config.root = bench.cluster.dir() + "/" + name;
  meshnet::Policy disabled;
  disabled.mode = std::string(meshnet::kModeDisabled);
  config.network = disabled;
  config.network_path = config.root + "-network.json";
  config.disable_gossip = true;
  auto peer = peer::OpenPeer(
      config, peer::PeerEnv{bench.executor(), &bench.cluster.fixture->runtime->blocking()});
  if (!peer) Die("open peer " + name, peer.error());
  return std::move(*peer);
}

// The clients' environment: an exchange may wait up to 2 minutes, since 32 small uploads at once
// queue at the coordinators (the figures are rates, not latencies).
std::shared_ptr<space::ClientEnv> Env(space::testing::BenchSpace& bench) {
  static std::shared_ptr<space::ClientEnv> env = [&] {
    space::ClientEnvOptions options;
    options.exchange_timeout = std::chrono::minutes(2);
    auto made = space::ClientEnv::Make(bench.executor(), options);
    if (!made) Die("env", made.error());
    return *made;
  }();
  return env;
}

// A new space, registered, and a client of its owner on peer.
std::shared_ptr<space::Client> NewSpaceClient(space::testing::BenchSpace& bench, peer::Peer& peer) {
  const auto owner = authority::testing::NewOwner(bench.descriptor);
  auto client =
      BlockOn(bench.executor(), space::NewClient(peer, record::Encode(owner.key), bench.env));
  if (!client) Die("client", client.error());
  if (auto ok = BlockOn(bench.executor(), (*client)->Refresh(authority::testing::BenchContext()));
      !ok) {
    Die("refresh", ok.error());
  }
  return *client;
}

// Where the time of creates went, summed over them, in seconds.
struct Phases {
  double total = 0, prepare = 0, stage = 0;
};

// `creates` creates of 4 KiB files into folder through each writer at once, `tasks` at a time per
// writer; the creates per second over all writers. With phases, each create's phases are added.
double Creates(Executor ex, std::vector<Writer*> writers, const std::string& folder, int creates,
               int tasks, Phases* phases = nullptr) {
  static const std::string content = space::testing::TestContent(kFileSize);
  const auto start = std::chrono::steady_clock::now();
  TaskGroup group;
  for (Writer* w : writers) {
    for (int lane = 0; lane < tasks; ++lane) {
      const int share = creates / tasks + (lane < creates % tasks ? 1 : 0);
      group.Spawn(ex, [](Writer* w, std::string folder, int n, Phases* phases) -> Task<void> {
        for (int k = 0; k < n; ++k) {
          std::string name = "s" + std::to_string(w->next.fetch_add(1));
          auto source = std::make_shared<space::testing::DripSource>(content, 1 << 20);
          space::UploadTimings timings;
          const auto begun = std::chrono::steady_clock::now();
          // Client::Create with the phases' times.
          auto made = co_await w->client->PutFile(authority::testing::BenchContext(),
                                                  std::move(name), folder, std::move(source), "",
                                                  true, space::CallValues(), &timings);
          if (!made) Die("create", made.error());
          if (phases != nullptr) {
            using S = std::chrono::duration<double>;
            phases->total += S(std::chrono::steady_clock::now() - begun).count();
            phases->prepare += S(timings.read_encrypt + timings.sign).count() +
                               std::max(S(timings.store).count(), S(timings.stage).count()) -
                               S(timings.stage).count();
            phases->stage += S(timings.stage).count();
          }
        }
      }(w, folder, share, phases));
    }
  }
  group.Wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(creates) * static_cast<double>(writers.size()) / seconds;
}

// Raw transactions shaped like n creates of one 4 KiB file each in a space of its own.
authority::testing::RawCommits RawCreates(const space::testing::BenchSpace& bench, int n) {
  const auto owner = authority::testing::NewOwner(bench.descriptor);
  authority::testing::RawCommits w;
  w.space = owner.space();
  // A file record of one chunk, as a create commits it.
  const record::Record file = record::testing::NewItem(owner.key, "file", {}, "s0");
  for (int i = 0; i < n; ++i) {
    record::FilesystemCommit commit;
    commit.space = w.space;
    commit.generation = 2 + static_cast<std::uint64_t>(i);
    commit.request_id = crypto::digest(crypto::RandomKey());
    commit.request_hash = crypto::digest(crypto::RandomKey());
    commit.records.emplace().push_back(file);
    commit.heads.emplace()[file.id] = file.Hash();
    w.request_ids.push_back(commit.request_id);
    w.log_values.push_back(json::Write(commit));
    w.receipt_values.push_back(
        json::Write(authority::StoredReceipt{commit.request_hash, "", commit}));
  }
  // Two staged receipts (copies 2) of the size the coordinators store.
  for (int copy = 0; copy < 2; ++copy) {
    record::FilesystemReceipt receipt;
    receipt.manifest = file.Hash();
    receipt.space = w.space;
    receipt.hash = file.Hash();
    receipt.size = static_cast<std::int64_t>(kFileSize) + 28;
    receipt.node_id = crypto::digest(crypto::RandomKey());
    receipt.signature = std::string(88, 's');
    w.staged_receipts.push_back(json::Write(receipt));
  }
  return w;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Figures as they come, also when cut short.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int creates = argc > 2 ? std::max(kTasks, std::atoi(argv[2])) : 1000;
  // The coordinators' per-operation deadline lengthened too: 256 uploads at once queue there.
  auto bench = space::testing::BenchSpace::Start({"--operation-deadline", "5m"});
  const Executor ex = bench->executor();
  auto raw_client = bench->cluster.RawClient();

  Writer one;
  one.client = NewSpaceClient(*bench, *bench->peer);
  std::vector<std::unique_ptr<Writer>> nodes, shared;
  for (int i = 0; i < kSpaces; ++i) {
    nodes.push_back(std::make_unique<Writer>());
    nodes.back()->own_peer = OpenNode(*bench, "node-" + std::to_string(i));
    nodes.back()->client = NewSpaceClient(*bench, *nodes.back()->own_peer);
    shared.push_back(std::make_unique<Writer>());
    shared.back()->client = NewSpaceClient(*bench, *bench->peer);
  }
  auto all = [](const std::vector<std::unique_ptr<Writer>>& v) {
    std::vector<Writer*> out;
    for (const auto& w : v) out.push_back(w.get());
    return out;
  };

  Series single, many, raw, ratio, eight_nodes, eight_ratio, eight_one, eight_one_ratio;
  Series prepare_share, stage_share, rest_share;
  for (int run = 0; run < runs; ++run) {
    const std::string folder = "r" + std::to_string(run);
    const auto work = RawCreates(*bench, creates);
    const auto raw_start = std::chrono::steady_clock::now();
    authority::testing::RunRaw(*bench->cluster.fixture, *raw_client, work);
    raw.Add(creates /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_start).count());
    Phases phases;
    single.Add(Creates(ex, {&one}, folder + "-1", creates, 1, &phases));
    prepare_share.Add(100 * phases.prepare / phases.total);
    stage_share.Add(100 * phases.stage / phases.total);
    rest_share.Add(100 * (phases.total - phases.prepare - phases.stage) / phases.total);
    many.Add(Creates(ex, {&one}, folder + "-32", creates, kTasks));
    ratio.Add(many.values.back() / raw.values.back());
    // Each of the 8 spaces takes an eighth of the creates: the same total.
    const int share = std::max(kTasks, creates / kSpaces);
    eight_nodes.Add(Creates(ex, all(nodes), folder, share, kTasks));
    eight_ratio.Add(eight_nodes.values.back() / many.values.back());
    eight_one.Add(Creates(ex, all(shared), folder, share, kTasks));
    eight_one_ratio.Add(eight_one.values.back() / many.values.back());
    std::printf(
        "run %d: one space 1 task %.1f/s, 32 tasks %.1f/s (raw %.1f txns/s); 8 spaces on 8 nodes "
        "%.1f/s, on one node %.1f/s\n",
        run + 1, single.values.back(), many.values.back(), raw.values.back(),
        eight_nodes.values.back(), eight_one.values.back());
  }
  std::printf("space_small_files_bench: creates of %zu-byte files, %d per measurement, %d runs\n",
              kFileSize, creates, runs);
  std::printf("  one space, 1 task            %s\n", single.Text("creates/s").c_str());
  std::printf("    read, encrypt, sign, store %s\n", prepare_share.Text("%").c_str());
  std::printf("    staging to coordinators    %s\n", stage_share.Text("%").c_str());
  std::printf("    decisions, commit, refresh %s\n", rest_share.Text("%").c_str());
  std::printf("  one space, 32 tasks          %s\n", many.Text("creates/s").c_str());
  std::printf("  raw sequential transactions  %s\n", raw.Text("txns/s").c_str());
  std::printf("    32 tasks / raw             %s (goal >= 0.3)\n", ratio.Text("x", 2).c_str());
  std::printf("  8 spaces, a node each        %s\n", eight_nodes.Text("creates/s").c_str());
  std::printf("    / one space, 32 tasks      %s (goal >= 1.7)\n",
              eight_ratio.Text("x", 2).c_str());
  std::printf("  8 spaces on one node         %s\n", eight_one.Text("creates/s").c_str());
  std::printf("    / one space, 32 tasks      %s\n", eight_one_ratio.Text("x", 2).c_str());
  one.client.reset();
  shared.clear();
  for (auto& w : nodes) {
    w->client.reset();
    BlockOn(ex, w->own_peer->Close());
  }
  nodes.clear();
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
