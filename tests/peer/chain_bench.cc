// Metadata replication between qtb-testpeer processes on 127.0.0.1 (relays off, network
// "disabled", announcements off so that each follower talks only to its seed), stores on disk:
// A holds 10,000 records of about 2 KB; B and C start empty.
// - Star: B and C seeded with A; seconds from their start to equal states, beside ApplyBatch of
//   the same records (1,024 a batch) into a fresh store in the same run. Goal: at most 3 s and at
//   most that baseline + 1 s.
// - Chain: B seeded with A, C with B; the same time, reported beside the same baseline; and B
//   alone, one store written as the baseline writes one.
// - Bytes on the wire per record per follower: the request and answer bodies the followers'
//   requests cost, from the serving peers' request logs, beside the mean record JSON size. Goal:
//   at most 1.25 times.
// Five runs of each, alternating with the baseline; median and range.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "http/client.h"
#include "mesh/peer/wire/info.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "tests/peer/testing/test_peer.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
using qtb::testing::ReadRequestLog;
using qtb::testing::Series;
using qtb::testing::StartTestPeer;
using qtb::testing::TestPeer;

constexpr int kRuns = 5;
constexpr int kRecords = 10'000;
constexpr int kBatch = 1024;
// Folders deep enough for a file record of about 2 KB.
constexpr int kDepth = 15;

double Seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

class Bench {
 public:
  explicit Bench(std::string root) : root_(std::move(root)) {}

  TestPeer Start(const std::string& name, const std::string& seed) {
    std::vector<std::string> args = {
        "--root",        root_ + "/" + name,         "--run",          "--interval",
        "100ms",         "--gossip=false",           "--network-mode", "disabled",
        "--request-log", root_ + "/" + name + ".log"};
    if (!seed.empty()) {
      args.push_back("--peers");
      args.push_back(seed);
    }
    auto peer = StartTestPeer(std::move(args), root_ + "/" + name + ".stderr",
                              std::chrono::milliseconds(60'000));
    if (!peer) Fatal("start " + name + ": " + peer.error().message);
    return std::move(*peer);
  }

  PeerInfo Info(const TestPeer& peer) {
    http::ClientRequest request;
    request.url = peer.url() + "/info";  // Not the prefixed route: kept apart in the logs.
    auto answer = BlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
    if (!answer || answer->status != 200) Fatal("GET /info failed");
    auto info = json::Read<PeerInfo>(answer->body);
    if (!info) Fatal("bad /info");
    return *info;
  }

  void Post(const TestPeer& peer, const std::vector<record::Record>& records) {
    for (std::size_t i = 0; i < records.size(); i += kBatch) {
      const std::size_t end = std::min(records.size(), i + kBatch);
      http::ClientRequest request;
      request.method = "POST";
      request.url = peer.url() + "/records";
      request.body = json::Write(std::vector(records.begin() + i, records.begin() + end));
      auto answer = BlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
      if (!answer || answer->status != 200) {
        Fatal("POST /records failed: " + (answer ? answer->body : answer.error().message));
      }
    }
  }

  // Polls until every peer announces state.
  void AwaitState(const std::vector<const TestPeer*>& peers, const std::string& state) {
    const auto deadline = SteadyClock::now() + std::chrono::minutes(5);
    for (;;) {
      bool equal = true;
      for (const TestPeer* p : peers) equal = equal && Info(*p).state == state;
      if (equal) return;
      if (SteadyClock::now() > deadline) Fatal("no convergence in 5 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The body bytes of the requests logged at name's peer from line from on, the test's own
  // "/info" polls left out.
  std::uint64_t BytesServed(const std::string& name, std::size_t from) {
    const auto log = ReadRequestLog(root_ + "/" + name + ".log");
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].target == "/info") continue;
      bytes += log[i].request_bytes + log[i].response_bytes;
    }
    return bytes;
  }
  std::size_t LogLines(const std::string& name) {
    return ReadRequestLog(root_ + "/" + name + ".log").size();
  }

 private:
  std::string root_;
  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
};

// Seconds of ApplyBatch of records, kBatch at a time, into a fresh store under dir (opening
// included, as a follower's store is open before it pulls).
double ApplyAll(const std::string& dir, const std::vector<record::Record>& records) {
  const auto start = SteadyClock::now();
  auto store = store::OpenStore(dir, 0);
  if (!store) Fatal(store.error().message);
  for (std::size_t i = 0; i < records.size(); i += kBatch) {
    const std::size_t end = std::min(records.size(), i + kBatch);
    if (!(*store)->ApplyBatch({records.begin() + i, records.begin() + end}, true)) {
      Fatal("ApplyBatch failed");
    }
  }
  return Seconds(start);
}

void Report(const char* what, const Series& ours, const Series& base) {
  std::printf("%s\n  followers: %s\n  baseline:  %s\n", what, ours.Text("s", 2).c_str(),
              base.Text("s", 2).c_str());
}

void Run() {
  store::testdir::TestDir dir;
  auto key = record::NewKey({});
  std::vector<record::Record> records;
  std::uint64_t json_bytes = 0;
  for (int i = 0; i < kRecords; ++i) {
    std::vector<std::string> path;
    for (int d = 0; d < kDepth; ++d) path.push_back(record::testing::FolderID());
    records.push_back(record::testing::NewFile(key, std::move(path)));
    json_bytes += json::Write(records.back()).size();
  }
  const double record_size = static_cast<double>(json_bytes) / kRecords;
  std::printf("%d records, mean JSON size %.0f bytes; stores under %s\n", kRecords, record_size,
              dir.path().c_str());

  Bench bench(dir.path());
  TestPeer a = bench.Start("a", "");
  bench.Post(a, records);
  const std::string state = bench.Info(a).state;

  Series star, chain, single, base, star_bytes, chain_bytes;
  for (int run = 0; run < kRuns; ++run) {
    const std::string n = std::to_string(run);
    if (run % 2 == 1) base.Add(ApplyAll(dir / ("base" + n + "-1"), records));
    {
      const std::size_t a_from = bench.LogLines("a");
      const auto start = SteadyClock::now();
      TestPeer b = bench.Start("star-b" + n, a.url());
      TestPeer c = bench.Start("star-c" + n, a.url());
      bench.AwaitState({&b, &c}, state);
      star.Add(Seconds(start));
      const double bytes = static_cast<double>(bench.BytesServed("a", a_from));
      star_bytes.Add(bytes / 2 / kRecords);
      b.process->Stop();
      c.process->Stop();
    }
    if (run % 2 == 0) base.Add(ApplyAll(dir / ("base" + n + "-2"), records));
    {
      const auto start = SteadyClock::now();
      TestPeer b = bench.Start("single-b" + n, a.url());
      bench.AwaitState({&b}, state);
      single.Add(Seconds(start));
      b.process->Stop();
    }
    {
      const std::size_t a_from = bench.LogLines("a");
      const auto start = SteadyClock::now();
      TestPeer b = bench.Start("chain-b" + n, a.url());
      TestPeer c = bench.Start("chain-c" + n, b.url());
      bench.AwaitState({&b, &c}, state);
      chain.Add(Seconds(start));
      const double bytes =
          static_cast<double>(bench.BytesServed("a", a_from) + bench.BytesServed("chain-b" + n, 0));
      chain_bytes.Add(bytes / 2 / kRecords);
      b.process->Stop();
      c.process->Stop();
    }
  }
  a.process->Stop();

  Report("Star (B and C seeded with A): start to equal states", star, base);
  const bool time_met = star.Median() <= 3.0 && star.Median() <= base.Median() + 1.0;
  std::printf("  goal <= 3 s and <= baseline + 1 s (%.2f s): %s\n", base.Median() + 1.0,
              time_met ? "met" : "NOT met");
  Report("One follower (B alone, seeded with A): start to equal state", single, base);
  Report("Chain (B seeded with A, C with B): start to equal states", chain, base);
  std::printf("Bytes on the wire per record per follower (record JSON %.0f bytes)\n", record_size);
  std::printf("  star:  %s  ratio %.3f\n", star_bytes.Text("B", 0).c_str(),
              star_bytes.Median() / record_size);
  std::printf("  chain: %s  ratio %.3f\n", chain_bytes.Text("B", 0).c_str(),
              chain_bytes.Median() / record_size);
  const double ratio = std::max(star_bytes.Median(), chain_bytes.Median()) / record_size;
  std::printf("  goal <= 1.25x: %s\n", ratio <= 1.25 ? "met" : "NOT met");
  std::fflush(stdout);

  // Unlinking some 250,000 written files takes minutes on a busy disk: hand the directory to a
  // background rm rather than wait for it here.
  const std::string trash = dir.path() + ".trash";
  if (std::rename(dir.path().c_str(), trash.c_str()) == 0) {
    if (std::system(("(rm -rf '" + trash + "' &)").c_str()) != 0) std::printf("rm failed\n");
  }
}

}  // namespace
}  // namespace qtb::peer

int main() {
  qtb::peer::Run();
  return 0;
}
