#pragma once

// What the space client benchmarks share: a rate measured over concurrent lanes, and two
// coordinator processes (named directly by the descriptor, no proxy) over a real metadata
// cluster with an in-process client node (not durable, network "disabled"). Not part of the
// library; a failure ends the benchmark.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "http/client.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/space/client.h"
#include "tests/authority/process_fixture.h"

namespace qtb::space::testing {

// Runs `lanes` coroutines that together make `calls` calls of one; the calls per second.
template <class F>
double Rate(Executor ex, int calls, int lanes, F one) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  TaskGroup group;
  for (int lane = 0; lane < lanes; ++lane) {
    const int share = calls / lanes + (lane < calls % lanes ? 1 : 0);
    group.Spawn(ex, [](int n, F* f) -> Task<void> {
      for (int k = 0; k < n; ++k) {
        if (auto ok = co_await (*f)(); !ok) authority::testing::Die("call", ok.error());
      }
    }(share, &one));
  }
  group.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return calls / seconds;
}

// A measured path's rates beside its baseline's, measured in turn in each run, and its share of
// the baseline in percent.
struct Paired {
  qtb::testing::Series through, baseline, ratio;
};
template <class A, class B>
Paired PairedRates(Executor ex, int runs, int calls, int lanes, const A& measured, const B& base) {
  Paired p;
  for (int run = 0; run < runs; ++run) {
    const double a = Rate(ex, calls, lanes, measured);
    const double b = Rate(ex, calls, lanes, base);
    p.through.Add(a);
    p.baseline.Add(b);
    p.ratio.Add(100 * a / b);
  }
  return p;
}

// The baseline of the space benchmarks: one body sealed once for the first node, posted as it
// stands by a plain client with the space client's own connection settings.
struct PlainPost {
  PlainPost(Executor ex, std::string to, std::string sealed)
      : client(http::Client::Make(ex, Settings()).value()),
        url(std::move(to)),
        body(std::move(sealed)) {}

  static http::ClientSettings Settings() {
    http::ClientSettings s;
    s.timeout = kExchangeTimeout;
    s.max_idle_per_host = kIdlePerHost;
    s.idle_timeout = kIdleTimeout;
    return s;
  }

  Task<Result<>> operator()() const {
    http::ClientRequest r;
    r.method = "POST";
    r.url = url;
    r.headers.Set("Content-Type", "application/json");
    r.body = body;
    auto answer = co_await client->Do(authority::testing::BenchContext(), std::move(r));
    if (!answer) co_return Fail(answer.error());
    if (answer->status != 200) co_return Fail("status " + std::to_string(answer->status));
    co_return Result<>{};
  }

  std::shared_ptr<http::Client> client;
  std::string url;
  std::string body;
};

struct BenchSpace {
  explicit BenchSpace(authority::testing::BenchCluster c) : cluster(std::move(c)) {}

  authority::testing::BenchCluster cluster;
  record::FilesystemDescriptor descriptor;  // The coordinators on their ports.
  std::vector<std::unique_ptr<qtb::testing::ChildProcess>> coordinators;
  std::unique_ptr<peer::Peer> peer;
  std::shared_ptr<ClientEnv> env;

  Executor executor() const { return cluster.executor(); }

  // extra: flags added to each coordinator's command line.
  static std::unique_ptr<BenchSpace> Start(std::vector<std::string> extra = {}) {
    auto s = std::make_unique<BenchSpace>(authority::testing::BenchCluster::Start());
    auto ports = qtb::testing::FreePorts(2);
    if (!ports) authority::testing::Die("ports", ports.error());
    s->descriptor = s->cluster.descriptor;
    for (int i = 0; i < 2; ++i) {
      (*s->descriptor.nodes)[i].url = "http://127.0.0.1:" + std::to_string((*ports)[i]);
    }
    int i = 0;
    for (const auto* node : {&s->cluster.a, &s->cluster.b}) {
      const std::string root = authority::testing::PrepareCoordinator(
          s->cluster.dir() + "/coordinator-" + std::to_string(i), *node,
          authority::FilesystemConfig{s->descriptor, s->cluster.fixture->cluster->config()});
      std::vector<std::string> flags = {"--durable", "--storage-mode", "mirror", "--listen",
                                        "127.0.0.1:" + std::to_string((*ports)[i])};
      flags.insert(flags.end(), extra.begin(), extra.end());
      auto child = authority::testing::StartCoordinator(root, std::move(flags));
      if (!child) authority::testing::Die("start coordinator", child.error());
      if ((*child)->first_line().empty()) {
        authority::testing::Die("coordinator", Error::Plain("did not start"));
      }
      s->coordinators.push_back(std::move(*child));
      ++i;
    }
    peer::PeerConfig config;
    config.root = s->cluster.dir() + "/client";
    meshnet::Policy disabled;
    disabled.mode = std::string(meshnet::kModeDisabled);
    config.network = disabled;
    config.network_path = s->cluster.dir() + "/client-network.json";
    config.disable_gossip = true;
    auto peer = peer::OpenPeer(
        config, peer::PeerEnv{s->executor(), &s->cluster.fixture->runtime->blocking()});
    if (!peer) authority::testing::Die("open peer", peer.error());
    s->peer = std::move(*peer);
    auto env = ClientEnv::Make(s->executor());
    if (!env) authority::testing::Die("env", env.error());
    s->env = *env;
    return s;
  }

  void Stop() {
    BlockOn(executor(), peer->Close());
    for (auto& child : coordinators) child->Stop();
  }
};

}  // namespace qtb::space::testing
