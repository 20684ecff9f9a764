// Commit speed: one-record commits without new chunks (each an update of one file), through the
// coordinators' Commit, beside a baseline in the same run: raw transactions of the landed
// metadata client with the same compares (MOD of the generation key, VERSION 0 of a request key)
// and puts of the same sizes (log entry, generation, stored receipt). Two shapes, each at the
// same concurrency for both: one client on one space, and 8 clients on 8 spaces (over two
// coordinators; raw: 8 callers on 8 key sets). Starts its own three-member cluster on loopback.
// Prints commits/s, median and range over the runs.
//
//   build/release/lib/mesh/authority/authority_commit_bench [runs (default 5)] [commits (150)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::authority {
namespace {

using qtb::testing::Series;
using testing::Die;
using Steady = std::chrono::steady_clock;

Context Ctx() { return testing::BenchContext(); }

// One space's prepared work: the signed commit requests, each on the generation the previous
// one makes, and the raw transactions' values of the same sizes.
struct Work {
  std::vector<record::FilesystemRequest> requests;
  testing::RawCommits raw;
};

record::FilesystemRequest CommitRequest(const record::Key& key, std::string arguments) {
  record::FilesystemRequest r;
  r.id = crypto::digest(crypto::RandomKey());
  r.operation = "commit";
  r.capability = key.capability;
  r.arguments.text = std::move(arguments);
  r.signature = crypto::sign(record::testing::SeedOf(key), r);
  return r;
}

// Registers a space through c, commits one file, and prepares n updates of it.
Work Prepare(testing::BenchCluster& cluster, FilesystemCoordinator& c, int n) {
  const auto owner = cluster.NewSpace(c);
  record::Record file = record::testing::NewItem(owner.key, "file", {}, "counter");
  file.blobs.clear();  // No chunks: no receipts.
  record::testing::Resign(file, owner.key);
  auto first = [&](const record::Record& r, std::uint64_t base) {
    record::FilesystemTransaction t;
    t.base = base;
    t.records.emplace().push_back(r);
    return CommitRequest(owner.key, json::Write(t));
  };
  auto created = BlockOn(cluster.executor(), c.Commit(Ctx(), first(file, 1)));
  if (!created) Die("first commit", created.error());
  Work w;
  w.raw.space = owner.space();
  for (int i = 0; i < n; ++i) {
    file = record::testing::Next(file, owner.key);
    w.requests.push_back(first(file, 2 + static_cast<std::uint64_t>(i)));
    record::FilesystemCommit commit;
    commit.space = w.raw.space;
    commit.generation = 3 + static_cast<std::uint64_t>(i);
    commit.request_id = w.requests.back().id;
    commit.request_hash = RequestHash(w.requests.back());
    commit.records.emplace().push_back(file);
    commit.heads.emplace()[file.id] = file.Hash();
    w.raw.request_ids.push_back(w.requests.back().id);
    w.raw.log_values.push_back(json::Write(commit));
    w.raw.receipt_values.push_back(json::Write(StoredReceipt{commit.request_hash, "", commit}));
  }
  return w;
}

void RunCommits(testing::ClusterFixture& fx, FilesystemCoordinator& c, const Work& w) {
  for (const auto& r : w.requests) {
    auto done = BlockOn(fx.executor(), c.Commit(Ctx(), r));
    if (!done) Die("commit", done.error());
  }
}

// Runs fn(i) on `count` threads at once; returns the seconds from start to the last end.
template <class Fn>
double Parallel(int count, Fn fn) {
  std::vector<std::thread> threads;
  const auto start = Steady::now();
  for (int i = 0; i < count; ++i) threads.emplace_back([&fn, i] { fn(i); });
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

int Main(int runs, int commits) {
  constexpr int kSpaces = 8;
  auto cluster = testing::BenchCluster::Start();
  auto& fx = *cluster.fixture;
  testing::BenchCoordinator a = cluster.Coordinator(cluster.a, "a");
  testing::BenchCoordinator b = cluster.Coordinator(cluster.b, "b");
  FilesystemCoordinator* coords[2] = {a.coordinator.get(), b.coordinator.get()};
  auto client = cluster.RawClient();

  Series one, raw_one, many, raw_many;
  for (int run = 0; run < runs; ++run) {
    std::vector<Work> works;
    for (int i = 0; i <= kSpaces; ++i) {
      works.push_back(Prepare(cluster, *coords[i % 2], commits));
    }
    auto measure = [&] {
      double secs = Parallel(1, [&](int) { RunCommits(fx, *coords[0], works[0]); });
      one.Add(commits / secs);
      secs = Parallel(kSpaces, [&](int i) { RunCommits(fx, *coords[(1 + i) % 2], works[1 + i]); });
      many.Add(kSpaces * commits / secs);
    };
    auto measure_raw = [&] {
      double secs = Parallel(1, [&](int) { testing::RunRaw(fx, *client, works[0].raw); });
      raw_one.Add(commits / secs);
      secs = Parallel(kSpaces, [&](int i) { testing::RunRaw(fx, *client, works[1 + i].raw); });
      raw_many.Add(kSpaces * commits / secs);
    };
    // Baseline first in even runs, second in odd ones.
    if (run % 2 == 0) {
      measure_raw();
      measure();
    } else {
      measure();
      measure_raw();
    }
    std::printf(
        "run %d: one space %.0f commits/s (raw %.0f txns/s); %d spaces %.0f commits/s (raw %.0f "
        "txns/s)\n",
        run + 1, one.values.back(), raw_one.values.back(), kSpaces, many.values.back(),
        raw_many.values.back());
    std::fflush(stdout);
  }
  std::printf(
      "%d one-record commits per client, %d runs (median, range):\n"
      "  one client, one space:       %.0f commits/s (%.0f-%.0f)\n"
      "  baseline, raw sequential:    %.0f txns/s (%.0f-%.0f)\n"
      "  8 clients, 8 spaces, 2 coordinators: %.0f commits/s (%.0f-%.0f)\n"
      "  baseline, raw 8 at once:     %.0f txns/s (%.0f-%.0f)\n"
      "  one space / raw sequential:  %.2f (goal: at least 0.33)\n"
      "  8 spaces / one space:        %.2f (goal: at least 1.70)\n",
      commits, runs, one.Median(), one.Min(), one.Max(), raw_one.Median(), raw_one.Min(),
      raw_one.Max(), many.Median(), many.Min(), many.Max(), raw_many.Median(), raw_many.Min(),
      raw_many.Max(), one.Median() / raw_one.Median(), many.Median() / one.Median());
  return 0;
}

}  // namespace
}  // namespace qtb::authority

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int commits = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
  return qtb::authority::Main(runs, commits);
}
