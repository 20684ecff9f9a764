// Chunk reads and admissions inside one process, each beside a fair baseline of the same run:
//
// 1. ReadBlob of a 1 MiB chunk the reader lacks, from three peers served on 127.0.0.1 that hold
//    it, p50 and p99 per run: all sources fast; the source the rotation asks first answering only
//    after 100 ms; that source refusing (503). Baseline: one direct GET of the chunk from a fast
//    source over a kept-open connection. Goals: p50 at most 35 ms + the baseline's p50 + 3 ms in
//    every case, and no 35 ms wait when the first source is fast or refuses (p50 below 35 ms).
// 2. Admission of a foreign chunk (64 KiB) on a balanced node with a workspace, holding 100,000
// committed
//    file records and 50,000 chunks: the running figure the decision reads, and the whole decision
//    (its rules include a stat of the chunk's file), beside a fresh ComputeStorage (what the
//    figure would cost without the running one) and a PutBlob of 1 MiB into a plain store. Goal:
//    the running figure under 1% of the PutBlob.
//
// Five runs of each (or the count given); medians and ranges of the per-run figures.
// Usage: chunk_bench [runs] [records] [chunks] (records 0: the reads only)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/testing/store_testing.h"

namespace qtb::peer {

namespace {

using SteadyClock = std::chrono::steady_clock;
using qtb::testing::Series;

double Millis(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// ---- Reads ------------------------------------------------------------------------------------

enum class FirstSource { kFast, kSlow, kRefusing };

// A source peer served with one twist: when it is the source the rotation asks first for a chunk
// (the hash's first byte modulo the sources, over the reader's order), it answers per `first`.
struct Source {
  std::unique_ptr<Peer> peer;
  std::unique_ptr<http::Server> server;
  std::size_t position = 0;  // In the reader's order of sources.
  std::string url() const { return "http://" + server->address(); }
};

Task<http::Response> Twisted(http::Route honest, std::size_t position, std::size_t n,
                             std::shared_ptr<std::atomic<FirstSource>> first,
                             http::Request request) {
  const std::string hash = request.decoded_path.substr(request.decoded_path.rfind('/') + 1);
  const bool asked_first = IsHex32(hash) && HexDecode(hash.substr(0, 2)).value()[0] % n == position;
  if (asked_first && first->load() == FirstSource::kRefusing) {
    co_return http::Response::Detail(503, "busy");
  }
  if (asked_first && first->load() == FirstSource::kSlow) {
    (void)co_await Sleep(Context(), RealClock(), std::chrono::milliseconds(100));
  }
  co_return co_await (*honest.handler)(std::move(request));
}

int Reads(int runs) {
  testing::PeerHarness h;
  constexpr std::size_t kSources = 3;
  constexpr int kReads = 60;
  auto first = std::make_shared<std::atomic<FirstSource>>(FirstSource::kFast);
  std::vector<Source> sources(kSources);
  for (std::size_t i = 0; i < kSources; ++i) {
    PeerConfig config = h.Config();
    config.root = h / ("source" + std::to_string(i));
    config.durable = true;
    config.storage_mode = kModeMirror;
    auto opened = h.Open(config);
    if (!opened) Die(opened.error().message);
    sources[i].peer = std::move(*opened);
  }
  // Positions follow the reader's order (durable, then by URL), known once all listen.
  std::vector<std::string> urls;
  for (auto& s : sources) {
    Peer* peer = s.peer.get();
    std::size_t* position = &s.position;
    http::Dispatch dispatch = [peer, position, first](const http::Request& head) {
      http::Route honest = peer->ServeHTTP(head);
      if (head.method != "GET" || head.decoded_path.find("/objects/") == std::string::npos) {
        return honest;
      }
      return http::MakeRoute(
          [honest, position, first](http::Request request) {
            return Twisted(honest, *position, kSources, first, std::move(request));
          },
          http::RouteOptions{});
    };
    auto server = http::Server::Listen(h.runtime().executor(), "127.0.0.1", 0,
                                       http::ServerSettings{}, std::move(dispatch));
    if (!server) Die(server.error().message);
    s.server = std::move(*server);
    s.peer->SetURL(s.url());
    urls.push_back(s.url());
  }
  std::vector<std::string> sorted = urls;
  std::sort(sorted.begin(), sorted.end());
  for (auto& s : sources) {
    s.position =
        static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), s.url()) - sorted.begin());
  }
  PeerConfig config = h.Config();
  config.root = h / "reader";
  config.seeds = urls;
  auto reader = h.Open(config);
  if (!reader) Die(reader.error().message);

  std::vector<store::testing::Chunk> chunks;
  for (int i = 0; i < kReads; ++i) {
    chunks.push_back(store::testing::MakeChunk(1 << 20));
    for (auto& s : sources) {
      if (!s.peer->store().PutBlob(chunks.back().hash, chunks.back().size(), chunks.back().bytes)) {
        Die("source store");
      }
    }
  }
  http::ClientSettings settings;
  settings.max_response_body = 2u << 20;
  auto client = http::Client::Make(h.runtime().executor(), settings).value();
  const Executor ex = h.runtime().executor();

  struct Case {
    const char* name;
    FirstSource first;
    Series p50, p99;
    Series hedged50;  // The hedged read alone: no discovery, nothing stored.
  };
  std::vector<Case> cases = {{"all sources fast", FirstSource::kFast, {}, {}, {}},
                             {"first source 100 ms slow", FirstSource::kSlow, {}, {}, {}},
                             {"first source refusing", FirstSource::kRefusing, {}, {}, {}}};
  const std::vector<PeerInfo> found = BlockOn(ex, (*reader)->DiscoverWith(Context(), true));
  if (found.size() != kSources) Die("the reader found " + std::to_string(found.size()));
  Series base50, base99;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> base;
    for (const auto& c : chunks) {
      http::ClientRequest request;
      request.url = sources[0].url() + "/api/mesh/v2/objects/" + c.hash;
      first->store(FirstSource::kFast);
      const auto start = SteadyClock::now();
      auto answer = BlockOn(ex, client->Do(Context(), std::move(request)));
      base.push_back(Millis(start));
      if (!answer || answer->status != 200 || answer->body.size() != c.bytes.size()) {
        Die("direct GET");
      }
    }
    base50.Add(Percentile(base, 0.5));
    base99.Add(Percentile(base, 0.99));
    for (auto& k : cases) {
      first->store(k.first);
      std::vector<double> took;
      for (const auto& c : chunks) {
        const auto start = SteadyClock::now();
        auto read = BlockOn(ex, (*reader)->ReadBlob(Context(), c.blob()));
        took.push_back(Millis(start));
        if (!read || read->size() != c.bytes.size()) Die("ReadBlob");
        if (!(*reader)->store().removeBlob(c.hash)) Die("remove");
      }
      k.p50.Add(Percentile(took, 0.5));
      k.p99.Add(Percentile(took, 0.99));
      std::vector<double> hedged;
      for (const auto& c : chunks) {
        const auto start = SteadyClock::now();
        auto read = BlockOn(ex, (*reader)->ReadRemoteBlob(Context(), c.blob(), found));
        hedged.push_back(Millis(start));
        if (!read || read->size() != c.bytes.size()) Die("ReadRemoteBlob");
      }
      k.hedged50.Add(Percentile(hedged, 0.5));
    }
  }
  std::printf("ReadBlob of 1 MiB from 3 sources (%d reads per run)\n", kReads);
  std::printf("  baseline, one direct GET: p50 %s, p99 %s\n", base50.Text("ms", 2).c_str(),
              base99.Text("ms", 2).c_str());
  const double bound = 35 + base50.Median() + 3;
  for (const auto& k : cases) {
    std::printf("  %-26s p50 %s, p99 %s\n", k.name, k.p50.Text("ms", 2).c_str(),
                k.p99.Text("ms", 2).c_str());
    std::printf("    the hedged read alone (no discovery, nothing stored): p50 %s\n",
                k.hedged50.Text("ms", 2).c_str());
    const bool within = k.p50.Median() <= bound;
    const bool no_wait = k.first == FirstSource::kSlow || k.p50.Median() < 35;
    std::printf("    p50 <= %.2f ms: %s%s\n", bound, within ? "met" : "NOT met",
                k.first == FirstSource::kSlow
                    ? ""
                    : (no_wait ? "; no 35 ms wait: met" : "; no 35 ms wait: NOT met"));
  }
  client->CloseIdle();
  h.Close(**reader);
  for (auto& s : sources) {
    s.server->CloseAndWait();
    h.Close(*s.peer);
  }
  return 0;
}

// ---- Admission --------------------------------------------------------------------------------

int Admissions(int runs, std::size_t record_count, std::size_t chunk_count) {
  testing::PeerHarness h;
  std::printf("setting up %zu records and %zu chunks...\n", record_count, chunk_count);
  std::fflush(stdout);
  std::vector<store::testing::Chunk> chunks;
  std::vector<record::Blob> stored;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    chunks.push_back(store::testing::MakeChunk(64));
    stored.push_back(chunks.back().blob());
  }
  testing::CatalogFixture f =
      testing::MakeFixtureOf(testing::OneChunkPerFile(stored, record_count));
  auto opened = h.Open(h.Config());
  if (!opened) Die(opened.error().message);
  Peer& peer = **opened;
  for (const auto& commit : f.commits) {
    if (!peer.store().ApplyCanonical(commit)) Die("commit");
  }
  for (const auto& c : chunks) {
    if (!peer.store().PutBlob(c.hash, c.size(), c.bytes)) Die("chunk");
  }
  StoragePolicy policy = DefaultPolicy(kModeBalanced);
  policy.workspaces = std::vector<Workspace>{Workspace{f.space_id(), std::vector<std::string>{}}};
  if (!peer.SetPolicy(policy)) Die("policy");
  // A record of another space: its chunks are foreign here, so the contribution limit decides.
  const record::Key other = record::NewKey({});
  record::Record foreign = record::testing::NewFile(other);
  auto plain = store::OpenStore(h / "plain", store::kDefaultQuota);
  if (!plain) Die(plain.error().message);

  constexpr int kAdmissions = 40;
  Series decide, figure, fresh, put;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> decided, figured, puts;
    for (int i = 0; i < kAdmissions; ++i) {
      // Small enough that the limit never refuses: every admission writes.
      const store::testing::Chunk c = store::testing::MakeChunk(64 << 10);
      const store::testing::Chunk big = store::testing::MakeChunk(1 << 20);
      foreign.blobs = {c.blob()};
      auto start = SteadyClock::now();
      Result<> decision = peer.admission().DecideForTesting(foreign, c.blob());
      decided.push_back(Millis(start));
      if (!decision) Die("decision: " + decision.error().message);
      start = SteadyClock::now();
      if (peer.admission().FigureForTesting() <= 0) Die("no contribution limit");
      figured.push_back(Millis(start));
      // The admission itself moves the running figure by this chunk.
      if (!peer.StoreReceived(foreign, c.blob(), c.bytes)) Die("admission");
      start = SteadyClock::now();
      if (!(*plain)->PutBlob(big.hash, big.size(), big.bytes)) Die("plain PutBlob");
      puts.push_back(Millis(start));
    }
    // The first decision of a run follows the previous run's last admission: all are steady.
    decide.Add(Percentile(decided, 0.5));
    figure.Add(Percentile(figured, 0.5));
    put.Add(Percentile(puts, 0.5));
    const auto start = SteadyClock::now();
    const StorageOffer offer = peer.ComputeStorage();
    fresh.Add(Millis(start));
    if (offer.foreign_bytes <= 0) Die("no foreign bytes counted");
  }
  std::printf("Admission decision on %zu records and %zu chunks (medians per run)\n", record_count,
              chunk_count);
  std::printf("  the running figure alone: %s\n", figure.Text("ms", 4).c_str());
  std::printf("  the whole decision:       %s\n", decide.Text("ms", 4).c_str());
  std::printf("  fresh ComputeStorage:    %s\n", fresh.Text("ms", 1).c_str());
  std::printf("  PutBlob of 1 MiB:        %s\n", put.Text("ms", 2).c_str());
  const double share = figure.Median() / put.Median();
  std::printf(
      "  the running figure is %.3f%% of a PutBlob (goal < 1%%): %s; the whole decision "
      "%.3f%%; a fresh offer %.0f%%\n",
      100 * share, share < 0.01 ? "met" : "NOT met", 100 * decide.Median() / put.Median(),
      100 * fresh.Median() / put.Median());
  h.Close(peer);
  return 0;
}

}  // namespace
}  // namespace qtb::peer

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const std::size_t chunks = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50'000;
  std::printf("chunk reads and admissions (shared, loaded machine)\n");
  std::fflush(stdout);
  if (int rc = qtb::peer::Reads(runs); rc != 0) return rc;
  return records > 0 ? qtb::peer::Admissions(runs, records, chunks) : 0;
}
