// Costs of the network layer beside fair baselines, measured in alternating runs of one process so
// that every side sees the same machine load (the machine is shared: figures move between runs):
// - pulling 10,000 records from another in-process peer's ledger pages (1,024 a page) through the
//   peer's JSON requests: direct in a public network, direct in a private one, and through our
//   relay program on 127.0.0.1 in a private one (goal: relayed within 1.25x of direct private);
// - small signed JSON requests through the peer transport with a warm member cache, beside the
//   bare signed exchange (SignClientRequest and one http::Client) against the same server behind
//   RequireMembership (goal: at least 90% of its rate); the same small requests through the relay
//   are reported beside them.
// Five runs of each; prints the median and the range.

#include <algorithm>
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
#include "http/server.h"
#include "mesh/peer/net/layer.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/relay_process.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/http_auth.h"
#include "runtime/runtime.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kRecords = 10'000;
constexpr int kPage = 1024;
constexpr int kSmallRequests = 2000;

using Series = ::qtb::testing::Series;

void Print(const char* name, const char* unit, const Series& s) {
  std::printf("  %-16s median %9.1f %s  [%.1f .. %.1f]\n", name, s.Median(), unit, s.Min(),
              s.Max());
}

[[noreturn]] void Fatal(const std::string& why) {
  std::fprintf(stderr, "peer_network_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

meshnet::Policy MakePolicy(std::string mode, std::string key, std::vector<std::string> relays) {
  meshnet::Policy policy;
  policy.mode = std::move(mode);
  policy.key = std::move(key);
  policy.relays = std::move(relays);
  return policy.Normalized();
}

// A peer in its own directory, served on 127.0.0.1.
struct Node {
  store::testdir::TestDir dir;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<http::Server> server;

  Node(Runtime& rt, meshnet::Policy policy, bool serve) {
    PeerConfig config;
    config.root = dir.path();
    config.network = std::move(policy);
    auto opened = OpenPeer(config, PeerEnv{rt.executor(), &rt.blocking()});
    if (!opened) Fatal(opened.error().message);
    peer = std::move(*opened);
    if (serve) {
      http::ServerSettings settings;
      settings.header_limit = 65'536;
      auto listening =
          http::Server::Listen(rt.executor(), "127.0.0.1", 0, settings, peer->Dispatcher());
      if (!listening) Fatal(listening.error().message);
      server = std::move(*listening);
    }
  }
  void Close(Runtime& rt) {
    if (server) server->CloseAndWait();
    BlockOn(rt.executor(), peer->Close());
  }
  std::string url() const { return "http://" + server->address(); }
};

struct Page {
  std::string next;
  std::optional<std::vector<json::Raw>> records;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("next", self.next);
    v("records", self.records);
  }
};

// Seconds to pull every record of the source's ledger through puller's JSON requests.
double Pull(Runtime& rt, Peer& puller, const std::string& base) {
  const auto start = SteadyClock::now();
  std::string after;
  std::size_t pulled = 0;
  for (;;) {
    std::string url = base + "/api/mesh/v2/ledger?limit=" + std::to_string(kPage);
    if (!after.empty()) url += "&after=" + after;
    auto body = BlockOn(rt.executor(), puller.RequestJSON(Context(), "GET", url, ""));
    if (!body) Fatal("ledger page: " + body.error().message);
    auto page = json::Read<Page>(*body);
    if (!page) Fatal("ledger page: " + page.error().message);
    pulled += page->records ? page->records->size() : 0;
    if (page->next.empty()) break;
    after = page->next;
  }
  if (pulled != kRecords) Fatal("pulled " + std::to_string(pulled) + " records");
  return Seconds(start);
}

void BenchPull(const std::string& relay_binary) {
  auto relay = testing::RelayProcess::Start(relay_binary);
  if (!relay) Fatal("the relay did not start");
  Runtime rt(Runtime::Options{4, 4});
  const std::string key = meshnet::NewPrivateKey();

  std::vector<record::Record> records;
  auto owner = record::NewKey({});
  for (int i = 0; i < kRecords; ++i) records.push_back(record::testing::NewFile(owner));

  Node open_source(rt, MakePolicy("public", "", {}), true);
  Node open_puller(rt, MakePolicy("public", "", {}), false);
  Node source(rt, MakePolicy("private", key, {relay->url()}), true);
  Node puller(rt, MakePolicy("private", key, {}), false);
  for (Node* node : {&open_source, &source}) {
    for (std::size_t i = 0; i < records.size(); i += kPage) {
      std::vector<record::Record> batch(records.begin() + i,
                                        records.begin() + std::min(records.size(), i + kPage));
      auto applied = node->peer->store().ApplyBatch(batch, true);
      if (!applied) Fatal("ApplyBatch: " + applied.error().message);
    }
  }
  if (!Eventually([&] { return !source.peer->network()->status().connected.empty(); })) {
    Fatal("the private source's tunnel did not come up");
  }
  const std::string relayed =
      RelayPeerURL(relay->url(), source.peer->network()->network_id(), source.peer->id());
  // Warm: connections and member caches.
  Pull(rt, *open_puller.peer, open_source.url());
  Pull(rt, *puller.peer, source.url());
  Pull(rt, *puller.peer, relayed);

  Series open_s, direct_s, relayed_s;
  for (int run = 0; run < kRuns; ++run) {
    // Rotate the order so that no side always runs first.
    for (int k = 0; k < 3; ++k) {
      switch ((run + k) % 3) {
        case 0:
          open_s.values.push_back(kRecords / Pull(rt, *open_puller.peer, open_source.url()));
          break;
        case 1:
          direct_s.values.push_back(kRecords / Pull(rt, *puller.peer, source.url()));
          break;
        default:
          relayed_s.values.push_back(kRecords / Pull(rt, *puller.peer, relayed));
      }
    }
  }
  std::printf("Ledger pull of %d records, %d a page (records/s):\n", kRecords, kPage);
  Print("direct public", "rec/s", open_s);
  Print("direct private", "rec/s", direct_s);
  Print("relayed private", "rec/s", relayed_s);
  const double factor = direct_s.Median() / relayed_s.Median();
  std::printf("  relayed takes %.2fx the time of direct private (goal <= 1.25): %s\n", factor,
              factor <= 1.25 ? "met" : "NOT met");
  for (Node* node : {&open_source, &open_puller, &source, &puller}) node->Close(rt);
  relay->Stop();
}

// Small signed JSON requests per second through the peer's transport (warm member cache).
double ThroughTransport(Runtime& rt, Peer& sender, const std::string& url) {
  const auto start = SteadyClock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    http::ClientRequest request;
    request.url = url;
    request.headers.Set("Content-Type", "application/json");
    auto answer = BlockOn(rt.executor(), sender.transport().RoundTrip(Context(), std::move(request),
                                                                      RoundTripOptions{}));
    if (!answer || answer->status != 200) Fatal("transport request failed");
  }
  return kSmallRequests / Seconds(start);
}

// The same requests signed by hand and sent on one client.
double Bare(Runtime& rt, http::Client& client, const meshnet::RequestSigner& signer,
            const std::string& target, const std::string& url) {
  const auto start = SteadyClock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    http::ClientRequest request;
    request.url = url;
    request.headers.Set("Content-Type", "application/json");
    if (!meshnet::SignClientRequest(request, signer, target)) Fatal("signing failed");
    auto answer = BlockOn(rt.executor(), client.Do(Context(), std::move(request)));
    if (!answer || answer->status != 200) Fatal("bare request failed");
  }
  return kSmallRequests / Seconds(start);
}

void BenchSmall(const std::string& relay_binary) {
  auto relay = testing::RelayProcess::Start(relay_binary);
  if (!relay) Fatal("the relay did not start");
  Runtime rt(Runtime::Options{4, 4});
  const std::string key = meshnet::NewPrivateKey();
  Node dest(rt, MakePolicy("private", key, {relay->url()}), true);
  Node sender(rt, MakePolicy("private", key, {}), false);
  if (!Eventually([&] { return !dest.peer->network()->status().connected.empty(); })) {
    Fatal("the destination's tunnel did not come up");
  }
  // The destination's own announcement: a small JSON answer every side gets alike.
  const std::string url = dest.url() + "/api/mesh/v2/info";
  const std::string relayed =
      RelayPeerURL(relay->url(), dest.peer->network()->network_id(), dest.peer->id()) +
      "/api/mesh/v2/info";
  auto client = http::Client::Make(rt.executor(), {}).value();
  const meshnet::RequestSigner& signer = sender.peer->network()->signer();
  ThroughTransport(rt, *sender.peer, url);
  ThroughTransport(rt, *sender.peer, relayed);
  Bare(rt, *client, signer, dest.peer->id(), url);

  Series ours, base, through_relay;
  for (int run = 0; run < kRuns; ++run) {
    if (run % 2 == 0) {
      ours.values.push_back(ThroughTransport(rt, *sender.peer, url));
      base.values.push_back(Bare(rt, *client, signer, dest.peer->id(), url));
    } else {
      base.values.push_back(Bare(rt, *client, signer, dest.peer->id(), url));
      ours.values.push_back(ThroughTransport(rt, *sender.peer, url));
    }
    through_relay.values.push_back(ThroughTransport(rt, *sender.peer, relayed));
  }
  std::printf("Small signed JSON requests (GET /api/mesh/v2/info), %d per run (requests/s):\n",
              kSmallRequests);
  Print("transport", "req/s", ours);
  Print("bare signed", "req/s", base);
  Print("through relay", "req/s", through_relay);
  const double ratio = ours.Median() / base.Median();
  std::printf("  transport at %.0f%% of the bare signed exchange (goal >= 90%%): %s\n", ratio * 100,
              ratio >= 0.9 ? "met" : "NOT met");
  dest.Close(rt);
  sender.Close(rt);
  relay->Stop();
}

}  // namespace
}  // namespace qtb::peer

int main() {
  qtb::peer::BenchPull(QTB_RELAY_BINARY);
  qtb::peer::BenchSmall(QTB_RELAY_BINARY);
  return 0;
}
