// Peer route costs beside fair baselines, measured in alternating runs of the same process so
// that both sides see the same machine load:
// - "/info" requests per second over 8 keep-alive connections, beside the same server answering a
//   fixed body of the same size (goal: at least 50%);
// - GETs of a 1,048,604-byte chunk, beside the same bytes served from memory and beside
//   Store::Blob on the pool threads (goal: at least 70% of the smaller);
// - POST "/records" of 1,024-record batches, beside ApplyBatch of the same records into a fresh
//   store (goal: at least 80% of its rate).
// Five runs of each; prints the median and the range, and the ratio of the medians.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Times the peer's HTTP routes against simpler paths doing the same work in the same process, so
// the ratio of medians shows what the peer layer costs. Hammer and Fetch drive concurrent clients
// over loopback HTTP, ReadBlobs and ApplyBatches call the store directly, and PostRecords sends
// its batches one after another. The Bench functions do the setup outside the timed sections,
// collect kRuns values a side into Series and hand them to Report. Failed operations go to Fatal
// instead of into a rate. A server is closed before the peer whose dispatcher it calls.
constexpr int kRuns = 5;
// Also a factor in the rates of Hammer, Fetch and ReadBlobs. The report labels spell it out as 8,
// so a change here has to reach those strings too.
constexpr int kConnections = 8;
// One Hammer call therefore sends 8 x 500 = 4,000 requests.
constexpr int kPerConnection = 500;
// A run covers 4 x 1,024 = 4,096 records. Both record rates are computed from these constants, not
// from a count, so BenchRecords has to build exactly this many.
constexpr int kBatches = 4;
constexpr int kBatchRecords = 1024;

using Series = ::qtb::testing::Series;

// Expects rates, where higher is better: medians of 6,000 and 10,000 give a ratio of 0.60, which
// meets a goal of 0.5. Missing the goal changes the printed text only.
void Report(const char* what, const char* unit, const Series& ours, const Series& base,
            double goal) {
  const double ratio = ours.Median() / base.Median();
  std::printf("%s\n  peer:     median %.0f %s  [%.0f .. %.0f]\n", what, ours.Median(), unit,
              ours.Min(), ours.Max());
  std::printf("  baseline: median %.0f %s  [%.0f .. %.0f]\n", base.Median(), unit, base.Min(),
              base.Max());
  std::printf("  ratio %.2f (goal >= %.2f): %s\n", ratio, goal, ratio >= goal ? "met" : "NOT met");
}

// The steady clock cannot be set back, so a change of the system time during a run does not
// distort the result.
double Seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// kConnections clients, each sending kPerConnection GETs of url one after another; requests per
// second.
double Hammer(Runtime& rt, const std::string& url) {
  // Atomic because the client tasks may run on different executor threads. They hold its address,
  // which stays valid since group.Wait() returns before this function does.
  std::atomic<std::int64_t> failures{0};
  std::vector<std::shared_ptr<http::Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    http::ClientSettings settings;
    // Each client sends one request at a time, so a single idle connection is enough to be reused
    // for the next one.
    settings.max_idle_per_host = 1;
    clients.push_back(*http::Client::Make(rt.executor(), settings));
  }
  TaskGroup group;
  // The clients exist before the clock starts, so building them is not counted.
  const auto start = SteadyClock::now();
  for (auto& client : clients) {
    // The lambda captures nothing and takes its data as parameters: these are copied into the
    // coroutine frame, whereas captures would live in a temporary closure that is gone once the
    // task suspends.
    group.Spawn(rt.MakeStrand(),
                [](std::shared_ptr<http::Client> c, std::string u,
                   std::atomic<std::int64_t>* failed) -> Task<void> {
                  for (int i = 0; i < kPerConnection; ++i) {
                    http::ClientRequest request;
                    request.url = u;
                    auto answer = co_await c->Do(Context(), std::move(request));
                    // Only counted here, so one bad answer does not stop the client. The total is
                    // checked after all tasks have ended.
                    if (!answer || answer->status != 200) ++*failed;
                  }
                }(client, url, &failures));
  }
  group.Wait();
  const double elapsed = Seconds(start);
  if (failures.load() != 0) Fatal("benchmark requests failed");
  return kConnections * kPerConnection / elapsed;
}

void BenchInfo() {
  Runtime rt(Runtime::Options{4, 4});
  store::testdir::TestDir dir;
  PeerConfig config;
  config.root = dir.path();
  config.url = "http://127.0.0.1:1";
  auto peer = OpenPeer(config, PeerEnv{rt.executor(), &rt.blocking()});
  if (!peer) Fatal(peer.error().message);
  // Taken once from the peer and wrapped by Answer, so the baseline sends a body of the peer's
  // size without building it per request. It is shared and const because requests handled at the
  // same time read it.
  auto fixed = std::make_shared<const http::Response>(Answer(200, (*peer)->Info()));
  http::Route route;
  route.handler = std::make_shared<const http::Handler>(
      [fixed](http::Request) -> Task<http::Response> { co_return *fixed; });
  http::ServerSettings settings;
  // Given to both servers, so that they differ in the dispatcher alone.
  settings.header_limit = 65'536;
  auto served =
      http::Server::Listen(rt.executor(), "127.0.0.1", 0, settings, (*peer)->Dispatcher());
  // Returns the same route whatever the path, so the baseline pays for no route lookup.
  auto plain = http::Server::Listen(rt.executor(), "127.0.0.1", 0, settings,
                                    [route](const http::Request&) { return route; });
  if (!served || !plain) Fatal("listen failed");
  const std::string peer_url = "http://" + (*served)->address() + "/api/mesh/v2/info";
  const std::string plain_url = "http://" + (*plain)->address() + "/api/mesh/v2/info";
  // Warm-up passes whose rates are dropped, so that first-use costs stay out of the recorded runs.
  Hammer(rt, peer_url);
  Hammer(rt, plain_url);
  Series ours, base;
  for (int run = 0; run < kRuns; ++run) {
    // The side that goes first alternates: the peer leads in runs 0, 2 and 4, the baseline in 1
    // and 3.
    if (run % 2 == 0) {
      ours.values.push_back(Hammer(rt, peer_url));
      base.values.push_back(Hammer(rt, plain_url));
    } else {
      base.values.push_back(Hammer(rt, plain_url));
      ours.values.push_back(Hammer(rt, peer_url));
    }
  }
  Report("GET /info, 8 keep-alive connections (requests/s) vs a fixed body of the same size",
         "req/s", ours, base, 0.5);
  (*served)->CloseAndWait();
  (*plain)->CloseAndWait();
  // Closed last, after the server that dispatches into it has stopped.
  BlockOn(rt.executor(), (*peer)->Close());
}

// kConnections clients, each sending `per` GETs of url; megabytes per second of body received.
double Fetch(Runtime& rt, const std::string& url, int per, std::size_t size) {
  std::atomic<std::int64_t> failures{0};
  std::vector<std::shared_ptr<http::Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    http::ClientSettings settings;
    settings.max_idle_per_host = 1;
    clients.push_back(*http::Client::Make(rt.executor(), settings));
  }
  TaskGroup group;
  const auto start = SteadyClock::now();
  for (auto& client : clients) {
    group.Spawn(rt.MakeStrand(),
                [](std::shared_ptr<http::Client> c, std::string u, int n, std::size_t want,
                   std::atomic<std::int64_t>* failed) -> Task<void> {
                  for (int i = 0; i < n; ++i) {
                    http::ClientRequest request;
                    request.url = u;
                    auto answer = co_await c->Do(Context(), std::move(request));
                    // The length is checked because the rate is computed from size, not from bytes
                    // counted: short answers would otherwise pass for fast ones.
                    if (!answer || answer->status != 200 || answer->body.size() != want) ++*failed;
                  }
                }(client, url, per, size, &failures));
  }
  group.Wait();
  const double elapsed = Seconds(start);
  if (failures.load() != 0) Fatal("benchmark chunk requests failed");
  // Starting with a double keeps the whole product in floating point. With 25 GETs a client,
  // 1,048,604 x 8 x 25 is about 209.7 million bytes, so a run of one second gives 209.7 MB/s.
  return static_cast<double>(size) * kConnections * per / elapsed / 1e6;
}

// Store::Blob of the chunk, kConnections reads at a time on the pool; megabytes per second.
double ReadBlobs(Runtime& rt, store::Store& store, const std::string& hash, int per,
                 std::size_t size) {
  std::atomic<std::int64_t> failures{0};
  TaskGroup group;
  const auto start = SteadyClock::now();
  for (int c = 0; c < kConnections; ++c) {
    group.Spawn(rt.MakeStrand(),
                [](BlockingPool* pool, store::Store* s, std::string h, int n,
                   std::atomic<std::int64_t>* failed) -> Task<void> {
                  for (int i = 0; i < n; ++i) {
                    // The read blocks, so it runs on the pool rather than on an executor thread.
                    // Capturing s and h by reference works because they live in this coroutine's
                    // frame, which waits here for the result.
                    bool ok = co_await RunBlocking(*pool, [&] { return s->Blob(h).has_value(); });
                    if (!ok) ++*failed;
                  }
                }(&rt.blocking(), &store, hash, per, &failures));
  }
  group.Wait();
  const double elapsed = Seconds(start);
  if (failures.load() != 0) Fatal("benchmark chunk reads failed");
  return static_cast<double>(size) * kConnections * per / elapsed / 1e6;
}

void BenchChunks() {
  constexpr std::size_t kSize = 1'048'604;
  constexpr int kPer = 25;
  Runtime rt(Runtime::Options{4, 4});
  store::testdir::TestDir dir;
  PeerConfig config;
  config.root = dir.path();
  auto peer = OpenPeer(config, PeerEnv{rt.executor(), &rt.blocking()});
  if (!peer) Fatal(peer.error().message);
  std::string bytes(kSize, '\0');
  // A repeatable pattern rather than one repeated byte: the values start 0, 16, 32. The digest is
  // thus the same in every execution.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  // The store and the peer's URL both address the chunk by this digest, so it has to be taken from
  // the final bytes.
  const std::string hash = crypto::digest(bytes);
  if (!(*peer)->store().PutBlob(hash, kSize, AsBytes(bytes))) Fatal("PutBlob failed");
  // A lambda called on the spot fills in the response, so that the shared object can be const from
  // the start.
  auto memory = std::make_shared<const http::Response>([&] {
    http::Response r;
    r.headers.Set("Content-Type", "application/octet-stream");
    r.body = bytes;
    return r;
  }());
  http::Route route;
  route.handler = std::make_shared<const http::Handler>(
      [memory](http::Request) -> Task<http::Response> { co_return *memory; });
  auto served = http::Server::Listen(rt.executor(), "127.0.0.1", 0, {}, (*peer)->Dispatcher());
  auto plain = http::Server::Listen(rt.executor(), "127.0.0.1", 0, {},
                                    [route](const http::Request&) { return route; });
  if (!served || !plain) Fatal("listen failed");
  const std::string peer_url = "http://" + (*served)->address() + "/api/mesh/v2/objects/" + hash;
  const std::string plain_url = "http://" + (*plain)->address() + "/objects/" + hash;
  // Warm-up with two GETs a client, 16 in all, not recorded.
  Fetch(rt, peer_url, 2, kSize);
  Fetch(rt, plain_url, 2, kSize);
  Series ours, from_memory, from_store;
  // Each round measures all three sides once, so a slow drift of the machine's load falls on all
  // of them.
  for (int run = 0; run < kRuns; ++run) {
    ours.values.push_back(Fetch(rt, peer_url, kPer, kSize));
    from_memory.values.push_back(Fetch(rt, plain_url, kPer, kSize));
    from_store.values.push_back(ReadBlobs(rt, (*peer)->store(), hash, kPer, kSize));
  }
  Report("GET of a 1,048,604-byte chunk, 8 connections (MB/s) vs the same bytes from memory",
         "MB/s", ours, from_memory, 0.7);
  Report("GET of a 1,048,604-byte chunk (MB/s) vs Store::Blob on the pool threads", "MB/s", ours,
         from_store, 0.7);
  // Meeting the goal against either baseline is enough. With 800 for the peer, 1,000 from memory
  // and 1,500 from the store, the second report says 0.53 and not met, yet 800 is above 0.7 x
  // 1,000.
  const bool met = ours.Median() >= 0.7 * std::min(from_memory.Median(), from_store.Median());
  std::printf("  goal: at least 70%% of the smaller baseline: %s\n", met ? "met" : "NOT met");
  (*served)->CloseAndWait();
  (*plain)->CloseAndWait();
  BlockOn(rt.executor(), (*peer)->Close());
}

// Records per second of POST "/records" into a fresh peer.
double PostRecords(Runtime& rt, const std::vector<std::string>& bodies) {
  // A new directory and peer for each call, so records from one run do not weigh on the next.
  store::testdir::TestDir dir;
  PeerConfig config;
  config.root = dir.path();
  auto peer = OpenPeer(config, PeerEnv{rt.executor(), &rt.blocking()});
  if (!peer) Fatal(peer.error().message);
  auto server = http::Server::Listen(rt.executor(), "127.0.0.1", 0, {}, (*peer)->Dispatcher());
  auto client = *http::Client::Make(rt.executor(), {});
  const std::string url = "http://" + (*server)->address() + "/records";
  const auto start = SteadyClock::now();
  for (const auto& body : bodies) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    // Waits for each answer before sending the next batch, which matches the sequential loop in
    // ApplyBatches.
    auto answer = BlockOn(rt.executor(), client->Do(Context(), std::move(request)));
    if (!answer || answer->status != 200) Fatal("POST /records failed");
  }
  // Read before the shutdown below, which would otherwise count as request time.
  const double rate = kBatches * kBatchRecords / Seconds(start);
  (*server)->CloseAndWait();
  BlockOn(rt.executor(), (*peer)->Close());
  return rate;
}

// Records per second of ApplyBatch into a fresh store.
double ApplyBatches(const std::vector<std::vector<record::Record>>& batches) {
  store::testdir::TestDir dir;
  auto store = store::OpenStore(dir.path(), 0);
  if (!store) Fatal(store.error().message);
  const auto start = SteadyClock::now();
  for (const auto& batch : batches) {
    if (!(*store)->ApplyBatch(batch, true)) Fatal("ApplyBatch failed");
  }
  return kBatches * kBatchRecords / Seconds(start);
}

void BenchRecords() {
  // Records and their JSON are made once, before any clock starts, so writing the JSON is charged
  // to neither side. Every run can reuse them because it opens a fresh store.
  std::vector<std::vector<record::Record>> batches(kBatches);
  std::vector<std::string> bodies;
  auto key = record::NewKey({});
  for (auto& batch : batches) {
    for (int i = 0; i < kBatchRecords; ++i) batch.push_back(record::testing::NewFile(key));
    bodies.push_back(json::Write(batch));
  }
  Runtime rt(Runtime::Options{4, 4});
  Series ours, base;
  for (int run = 0; run < kRuns; ++run) {
    if (run % 2 == 0) {
      ours.values.push_back(PostRecords(rt, bodies));
      base.values.push_back(ApplyBatches(batches));
    } else {
      base.values.push_back(ApplyBatches(batches));
      ours.values.push_back(PostRecords(rt, bodies));
    }
  }
  Report("POST /records, 4 batches of 1,024 records (records/s) vs ApplyBatch of the same", "rec/s",
         ours, base, 0.8);
}

}  // namespace
}  // namespace qtb::peer

// The exit status is 0 even when a goal is missed; the verdicts are in the output only.
int main() {
  qtb::peer::BenchInfo();
  qtb::peer::BenchChunks();
  qtb::peer::BenchRecords();
  return 0;
}
