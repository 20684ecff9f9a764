// The storage report with 16 reachable peers, beside its own discovery and offer requests alone
// in the same run. The node is a real peer (network "disabled") whose space was refreshed from
// scripted coordinators; the 16 peers are real durable peers in process, each behind a front on
// 127.0.0.1 and listing the space. Each run times `calls` reports (LocalAPI::StorageReportOf and
// its JSON) and `calls` rounds of Peer::DiscoverWith (fresh false) plus Peer::LearnOffers,
// interleaved one by one; per run the p50 and p99 of each; printed as the median and range over
// the runs, with the report's medians over the baseline's.
// Usage: report_bench [runs] [calls]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "mesh/api/local_api.h"
#include "mesh/api/testing/host_testing.h"
#include "mesh/record/key.h"

namespace qtb::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPeers = 16;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[i];
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  peer::testing::PeerHarness h;
  testing::ScriptedAuthority authority(h.runtime().executor());
  if (!authority.ok()) {
    std::fprintf(stderr, "the scripted coordinators did not start\n");
    return 1;
  }
  const record::Key key = authority.CertifiedKey();
  const std::string space = key.capability.Space();

  peer::PeerConfig config = h.Config();
  config.network = meshnet::Policy{};
  config.network->mode = std::string(meshnet::kModeDisabled);
  config.network_path = h / "network.json";
  auto opened = h.Open(std::move(config));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  std::unique_ptr<peer::Peer> node = std::move(*opened);
  auto env = space::ClientEnv::Make(h.runtime().executor()).value();
  env->log_sink = [](std::string_view) {};

  std::vector<std::unique_ptr<testing::Front>> fronts;
  std::vector<std::string> urls;
  for (int i = 0; i < kPeers; ++i) {
    fronts.push_back(
        std::make_unique<testing::Front>(h, "front-" + std::to_string(i), 1000 + i, space));
    if (!fronts.back()->ok()) {
      std::fprintf(stderr, "front %d: %s\n", i, fronts.back()->error().c_str());
      return 1;
    }
    urls.push_back(fronts.back()->url());
  }
  node->AddPeers(urls);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (BlockOn(h.runtime().executor(), node->DiscoverWith(Context(), true)).size() < kPeers) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "the node did not verify %d peers within 60 s\n", kPeers);
      return 1;
    }
  }

  LocalAPISettings settings;
  settings.local_key = NewLocalCapability();
  settings.default_key = record::Encode(key);
  LocalAPI api(*node, env, std::move(settings));
  auto client = BlockOn(h.runtime().executor(), api.Client(Context(), ""));
  if (!client || !BlockOn(h.runtime().executor(), (*client)->Refresh(Context()))) {
    std::fprintf(stderr, "the space did not open\n");
    return 1;
  }

  auto report = [&]() -> Task<bool> {
    auto made = co_await api.StorageReportOf(Context(), *client);
    if (!made || made->peers.size() != kPeers + 1) co_return false;
    co_return !json::Write(*made).empty();
  };
  auto baseline = [&]() -> Task<bool> {
    auto peers = co_await node->DiscoverWith(Context(), false);
    auto offers = co_await node->LearnOffers(Context(), std::move(peers));
    co_return offers.size() == kPeers + 1;
  };

  qtb::testing::Series report_p50, report_p99, base_p50, base_p99;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> r, b;
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      if (!BlockOn(h.runtime().executor(), report())) {
        std::fprintf(stderr, "a report missed peers\n");
        return 1;
      }
      r.push_back(Millis(Clock::now() - start));
      start = Clock::now();
      if (!BlockOn(h.runtime().executor(), baseline())) {
        std::fprintf(stderr, "a baseline round missed peers\n");
        return 1;
      }
      b.push_back(Millis(Clock::now() - start));
    }
    report_p50.Add(Percentile(r, 0.50));
    report_p99.Add(Percentile(r, 0.99));
    base_p50.Add(Percentile(b, 0.50));
    base_p99.Add(Percentile(b, 0.99));
  }
  std::printf("storage report, %d reachable peers, %d calls per run\n", kPeers, calls);
  std::printf("report   p50: %s\n", report_p50.Text("ms", 3).c_str());
  std::printf("report   p99: %s\n", report_p99.Text("ms", 3).c_str());
  std::printf("baseline p50: %s\n", base_p50.Text("ms", 3).c_str());
  std::printf("baseline p99: %s\n", base_p99.Text("ms", 3).c_str());
  std::printf("report / baseline (medians): p50 %.2fx, p99 %.2fx (goal <= 1.2x)\n",
              report_p50.Median() / base_p50.Median(), report_p99.Median() / base_p99.Median());
  fronts.clear();
  h.Close(*node);
  return 0;
}

}  // namespace
}  // namespace qtb::api

int main(int argc, char** argv) { return qtb::api::Main(argc, argv); }
