// The cost of serving one inventory delta: a peer whose store holds 100,000 records is asked by
// a node that knows 100,000 hashes, all but one of them held by the peer (so the answer wants
// one hash and carries one record).
//
// Figures, each over the same request body, in alternating runs of one process so that both
// sides see the same machine load:
// - server: what the route does with the body (decoding and checking the request, the page under
//   the store's reader lock, the answer's text);
// - baseline: a Boost.JSON parse of the same body into sorted hash texts plus one merge walk
//   against the store's sorted hashes: the least any server of this request must do;
// - the whole exchange over loopback HTTP (client to the served peer and back), for scale.
// Goal: server at most 2x the baseline and below 300 ms. Usage: feed_bench [runs] (default 7).

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/wire/feed.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
using qtb::testing::Series;

constexpr std::size_t kRecords = 100'000;

double MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The route's work on one body; returns the answer's size so nothing is optimised away.
struct Parts {
  Series parse, page, text;
};

std::size_t Serve(store::Store& store, const std::string& body, std::size_t* want,
                  std::size_t* records, Parts* parts) {
  auto start = SteadyClock::now();
  auto request = ParseDeltaRequest(body);
  const double parse_ms = MillisSince(start);
  if (!request) {
    std::fprintf(stderr, "request refused: %s\n", request.error().message.c_str());
    std::exit(1);
  }
  start = SteadyClock::now();
  DeltaPage page = store.WithRead(
      [&request](const store::Store::ReadView& view) { return ComputeDeltaPage(view, *request); });
  const double page_ms = MillisSince(start);
  *want = page.want.size();
  *records = page.records.size();
  start = SteadyClock::now();
  const std::size_t size = DeltaPageText(page).size();
  if (parts) {
    parts->parse.Add(parse_ms);
    parts->page.Add(page_ms);
    parts->text.Add(MillisSince(start));
  }
  return size;
}

// Parse into sorted texts, then one merge walk: the hashes the store lacks and those it alone has.
std::size_t Baseline(const std::vector<std::string>& stored, const std::string& body,
                     std::size_t* want, std::size_t* missing) {
  boost::json::value parsed = boost::json::parse(body);
  const boost::json::array& array = parsed.as_object().at("known").as_array();
  std::vector<std::string> known;
  known.reserve(array.size());
  for (const auto& v : array) known.emplace_back(v.as_string().c_str(), v.as_string().size());
  std::sort(known.begin(), known.end());
  *want = 0;
  *missing = 0;
  auto a = known.begin();
  auto b = stored.begin();
  while (a != known.end() || b != stored.end()) {
    if (b == stored.end() || (a != known.end() && *a < *b)) {
      ++*want;
      ++a;
    } else if (a == known.end() || *b < *a) {
      ++*missing;
      ++b;
    } else {
      ++a;
      ++b;
    }
  }
  return known.size();
}

int Main(int runs) {
  store::testdir::TestDir dir;  // On disk, under the system's temporary directory.
  Runtime rt(Runtime::Options{4, 8});
  PeerConfig config;
  config.root = dir.path();
  auto peer = OpenPeer(config, PeerEnv{rt.executor(), &rt.blocking(), nullptr, nullptr});
  if (!peer) {
    std::fprintf(stderr, "open: %s\n", peer.error().message.c_str());
    return 1;
  }
  store::Store& store = (*peer)->store();

  std::fprintf(stderr, "filling a store with %zu records...\n", kRecords);
  const auto fill_start = SteadyClock::now();
  auto key = record::NewKey({});
  std::vector<record::Record> batch;
  for (std::size_t i = 0; i < kRecords; ++i) {
    batch.push_back(record::testing::NewFile(key));
    if (batch.size() == 1024 || i + 1 == kRecords) {
      if (auto applied = store.ApplyBatch(batch, true); !applied) {
        std::fprintf(stderr, "apply: %s\n", applied.error().message.c_str());
        return 1;
      }
      batch.clear();
    }
  }
  std::fprintf(stderr, "filled in %.1f s\n", MillisSince(fill_start) / 1000);

  // The asker knows every stored hash but the first, and one the store lacks.
  std::vector<std::string> stored = store.Inventory();
  std::vector<std::string> known(stored.begin() + 1, stored.end());
  known.push_back(std::string(64, 'f'));
  std::string body = "{\"known\":[";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) body.push_back(',');
    json::AppendString(body, known[i]);
  }
  body += "]}";

  auto server = http::Server::Listen(rt.executor(), "127.0.0.1", 0, {}, (*peer)->Dispatcher());
  auto client = http::Client::Make(rt.executor(), {});
  if (!server || !client) {
    std::fprintf(stderr, "listen or client failed\n");
    return 1;
  }
  const std::string url = "http://" + (*server)->address() + "/api/mesh/v2/ledger";

  Series served, base, exchange;
  Parts parts;
  for (int run = -1; run < runs; ++run) {  // Run -1 warms caches and is not counted.
    std::size_t want = 0, records = 0, bwant = 0, bmissing = 0;
    auto start = SteadyClock::now();
    const std::size_t answer = Serve(store, body, &want, &records, run < 0 ? nullptr : &parts);
    const double served_ms = MillisSince(start);
    start = SteadyClock::now();
    Baseline(stored, body, &bwant, &bmissing);
    const double base_ms = MillisSince(start);
    if (want != 1 || records != 1 || bwant != 1 || bmissing != 1 || answer == 0) {
      std::fprintf(stderr, "unexpected result: want %zu records %zu / %zu %zu\n", want, records,
                   bwant, bmissing);
      return 1;
    }
    http::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.headers.Set("Content-Type", "application/json");
    start = SteadyClock::now();
    auto response = BlockOn(rt.executor(), (*client)->Do(Context(), std::move(request)));
    const double exchange_ms = MillisSince(start);
    if (!response || response->status != 200) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
    if (run < 0) continue;
    served.Add(served_ms);
    base.Add(base_ms);
    exchange.Add(exchange_ms);
  }
  std::fprintf(stderr, "measured; closing and removing the store\n");
  (*server)->CloseAndWait();
  BlockOn(rt.executor(), (*peer)->Close());

  const double ratio = served.Median() / base.Median();
  std::printf(
      "inventory delta: %zu known hashes (%zu bytes of body) against %zu records, one "
      "differing\n",
      known.size(), body.size(), kRecords);
  std::printf("  server (route's work):          %s\n", served.Text("ms").c_str());
  std::printf("    of which decoding and checks:  %s\n", parts.parse.Text("ms").c_str());
  std::printf("    of which the page:             %s\n", parts.page.Text("ms").c_str());
  std::printf("    of which the answer's text:    %s\n", parts.text.Text("ms").c_str());
  std::printf("  baseline (Boost.JSON + merge):  %s\n", base.Text("ms").c_str());
  std::printf("  whole exchange over loopback:   %s\n", exchange.Text("ms").c_str());
  std::printf(
      "  ratio of medians %.2f (goal <= 2.00): %s; server median %.1f ms (goal < 300): %s\n", ratio,
      ratio <= 2.0 ? "met" : "NOT met", served.Median(), served.Median() < 300 ? "met" : "NOT met");
  return 0;
}

}  // namespace

// For profiling the request's decoding alone: 30 decodings of 100,000 random hashes.
int DecodeOnly() {
  std::string body = "{\"known\":[";
  std::vector<std::string> known;
  for (std::size_t i = 0; i < kRecords; ++i) known.push_back(crypto::digest(std::to_string(i)));
  std::sort(known.begin(), known.end());
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) body.push_back(',');
    json::AppendString(body, known[i]);
  }
  body += "]}";
  Series decode;
  for (int i = 0; i < 30; ++i) {
    auto start = SteadyClock::now();
    auto request = ParseDeltaRequest(body);
    decode.Add(MillisSince(start));
    if (!request) return 1;
  }
  std::printf("decoding: %s\n", decode.Text("ms").c_str());
  return 0;
}

}  // namespace qtb::peer

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "decode-only") return qtb::peer::DecodeOnly();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  return qtb::peer::Main(runs < 5 ? 5 : runs);
}
