// Throughput of the relay tunnel on loopback: one 64 MiB answer relayed from a node through
// the discovery server to a client, beside the same answer direct and beside one multiplexed
// stream alone carrying 64 MiB over loopback TCP with the node's and the relay's settings; and
// small relayed requests with 16 in flight, beside the same direct. The discovery
// server is the real program in its own process, as in a deployment; the node and the client
// share this process (QTB_BENCH_IO_THREADS I/O threads, default 4).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quintarbloom-relay/relay_server.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "meshnet/mux.h"
#include "meshnet/tunnel.h"
#include "runtime/runtime.h"
#include "tests/process/child_process.h"

namespace qtb::meshnet {
namespace {

namespace net = boost::asio;

constexpr std::size_t kBigBody = 64u << 20;
const std::string kObjectPath = "/api/mesh/v2/objects/" + std::string(64, 'a');

// QTB_BENCH_IO_THREADS picks the runtime's I/O threads (default 4).
int IoThreads() {
  const char* v = std::getenv("QTB_BENCH_IO_THREADS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 4;
}

// The node's multiplexer settings; QTB_BENCH_NODE_FRAME sets its largest data frame instead of
// the tunnel's 32,768 bytes, to measure what that limit costs.
mux::Settings NodeMuxSettings() {
  mux::Settings s = TunnelSettings::TunnelMuxSettings();
  const char* v = std::getenv("QTB_BENCH_NODE_FRAME");
  if (v != nullptr && std::atoi(v) > 0)
    s.max_frame_payload = static_cast<std::uint32_t>(std::atoi(v));
  return s;
}

TunnelSettings NodeTunnelSettings() {
  TunnelSettings s;
  s.mux = NodeMuxSettings();
  return s;
}

struct Setup {
  Setup() {
    big = std::make_shared<std::string>(kBigBody, 'x');
    relay_url = StartRelayProcess();
    if (relay_url.empty()) std::abort();
    auto router = std::make_shared<http::Router>();
    router->Handle("GET", "/api/mesh/v2/info", [](http::Request) -> Task<http::Response> {
      co_return http::Response::Json(200, "{\"ok\":true}");
    });
    // The body is served from memory in pieces, and fetched into a sink below: the figures are
    // those of the path, not of copying 64 MiB strings at either end.
    auto stored = http::StringBody(*big);
    router->Handle("GET", kObjectPath, [stored](http::Request) -> Task<http::Response> {
      http::Response res;
      res.source = http::SliceSource(stored, 0, stored->Size());
      co_return res;
    });
    direct = std::move(*http::Server::Listen(rt.executor(), "127.0.0.1", 0, http::ServerSettings{},
                                             http::Router::Dispatcher(router)));
    ctx = Context().WithCancel();
    done = net::co_spawn(rt.MakeStrand(),
                         RunConnection(
                             ctx, relay_url, identity, http::Router::Dispatcher(router),
                             Policy{"public", "", std::nullopt}, [this](bool up) { ready = up; },
                             NodeTunnelSettings()),
                         net::use_future);
    for (int i = 0; i < 500 && !ready; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready) std::abort();
    http::ClientSettings settings;
    settings.max_idle_per_host = 32;
    settings.max_response_body = kBigBody + 1024;
    client = *http::Client::Make(rt.executor(), settings);
    peer_url = relay_url + "/p/public/" + identity.PublicHex();
  }
  ~Setup() {
    ctx.Cancel();
    done.wait();
    if (relay) relay->Stop();
  }

  std::string StartRelayProcess() {
    auto child = testing::ChildProcess::Start({QTB_RELAY_BINARY, "--listen", "127.0.0.1:0"});
    if (!child) return "";
    relay = std::move(*child);
    const std::string line = relay->first_line();
    auto space = line.rfind(' ');
    return space == std::string::npos ? "" : line.substr(space + 1);
  }

  Runtime rt{Runtime::Options{IoThreads(), 1}};
  std::shared_ptr<std::string> big;
  std::unique_ptr<testing::ChildProcess> relay;
  std::string relay_url;
  std::unique_ptr<http::Server> direct;  // The same routes without the relay, for comparison.
  crypto::SigningKey identity{crypto::RandomKey()};
  Context ctx;
  std::future<Error> done;
  std::atomic<bool> ready{false};
  std::shared_ptr<http::Client> client;
  std::string peer_url;
};

std::unique_ptr<Setup> g_setup;  // Made by the first benchmark, ended by main.

Setup& Shared() {
  if (!g_setup) g_setup = std::make_unique<Setup>();
  return *g_setup;
}

Task<int> Fetch(std::shared_ptr<http::Client> client, std::string url, std::size_t* bytes,
                bool sink = false) {
  http::ClientRequest req;
  req.url = std::move(url);
  if (sink) {
    req.body_sink = [bytes](std::string_view piece) -> Task<Result<>> {
      *bytes += piece.size();
      co_return Result<>{};
    };
  }
  auto r = co_await client->Do(Context(), std::move(req));
  if (!r) co_return -1;
  if (!sink) *bytes = r->body.size();
  co_return r->status;
}

void BM_RelayedBody64MiB(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    std::size_t bytes = 0;
    int status = BlockOn(s.rt.executor(), Fetch(s.client, s.peer_url + kObjectPath, &bytes, true));
    if (status != 200 || bytes != kBigBody) state.SkipWithError("relayed fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
void BM_DirectBody64MiB(benchmark::State& state) {
  Setup& s = Shared();
  std::string url = "http://127.0.0.1:" + std::to_string(s.direct->port()) + kObjectPath;
  for (auto _ : state) {
    std::size_t bytes = 0;
    int status = BlockOn(s.rt.executor(), Fetch(s.client, url, &bytes, true));
    if (status != 200 || bytes != kBigBody) state.SkipWithError("direct fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_DirectBody64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The multiplexer alone: one stream from a session with the node's settings (the node writes an
// answer) to one with the relay's, over a loopback TCP connection, the reader taking 256 KiB at
// a time as the relay's answer path does.
void BM_MuxAlone64MiB(benchmark::State& state) {
  using tcp = net::ip::tcp;
  Setup& s = Shared();
  auto ex = s.rt.executor();
  tcp::acceptor acceptor(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  using Transport = mux::SocketTransport<tcp::socket>;
  // As in a tunnel: the relay's end opens the stream, the node's accepts it and answers.
  mux::Session node = mux::Session::Start(ex, std::make_unique<Transport>(std::move(a)),
                                          mux::Role::kClient, NodeMuxSettings());
  mux::Session relay =
      mux::Session::Start(ex, std::make_unique<Transport>(std::move(b)), mux::Role::kServer,
                          relayserver::Options::RelayMuxSettings());
  const std::string& data = *s.big;
  for (auto _ : state) {
    auto done = net::co_spawn(
        s.rt.MakeStrand(),
        [&]() -> net::awaitable<bool> {
          auto in = co_await relay.Open();
          if (!in) co_return false;
          net::co_spawn(
              s.rt.MakeStrand(),
              [&]() -> net::awaitable<void> {
                auto out = co_await node.Accept();
                if (!out) co_return;
                co_await net::async_write(*out, net::buffer(data),
                                          net::as_tuple(net::use_awaitable));
                out->CloseWrite();
              },
              net::detached);
          std::vector<char> buf(256 << 10);
          std::size_t total = 0;
          for (;;) {
            auto [ec, n] =
                co_await in->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            total += n;
            if (ec) break;
          }
          co_return total == kBigBody;
        },
        net::use_future);
    if (!done.get()) state.SkipWithError("multiplexed transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
  node.Close();
  relay.Close();
}
BENCHMARK(BM_MuxAlone64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK(BM_RelayedBody64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

Task<int> Worker(std::shared_ptr<http::Client> client, std::string url, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t bytes = 0;
    if (co_await Fetch(client, url, &bytes) == 200) ++ok;
  }
  co_return ok;
}

// Small requests, 16 in flight, to base + "/api/mesh/v2/info".
void SmallRequests(benchmark::State& state, const std::string& base) {
  Setup& s = Shared();
  constexpr int kInFlight = 16;
  constexpr int kPerWorker = 64;
  for (auto _ : state) {
    std::vector<std::future<int>> workers;
    for (int i = 0; i < kInFlight; ++i) {
      workers.push_back(net::co_spawn(s.rt.MakeStrand(),
                                      Worker(s.client, base + "/api/mesh/v2/info", kPerWorker),
                                      net::use_future));
    }
    int ok = 0;
    for (auto& w : workers) ok += w.get();
    if (ok != kInFlight * kPerWorker) state.SkipWithError("small request failed");
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kPerWorker);
}
void BM_SmallRequests16InFlight(benchmark::State& state) {
  SmallRequests(state, Shared().peer_url);
}
void BM_DirectSmallRequests16InFlight(benchmark::State& state) {
  SmallRequests(state, "http://127.0.0.1:" + std::to_string(Shared().direct->port()));
}
BENCHMARK(BM_DirectSmallRequests16InFlight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_SmallRequests16InFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace qtb::meshnet

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qtb::meshnet::g_setup.reset();  // Ends the tunnel, stops the relay and the runtime.
  return 0;
}
