// Private-network requests: the cost of signing and verifying alone, and signed requests per
// second over our HTTP server and client on loopback keep-alive connections (one connection in
// turn, and 8 connections at once), with unsigned public requests as the baseline.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "meshnet/auth.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace qtb::meshnet {
namespace {

// Keys, body and current signed headers for the benchmarks. The lookup in a View captures this and
// returns views into the headers map, so a View must not outlive the Fixture, and header values
// read through it do not survive the next Sign. A missing header reads as an empty view.
struct Fixture {
  Policy policy{"private", NewPrivateKey(), std::nullopt};
  crypto::SigningKey sender{crypto::RandomKey()};
  crypto::SigningKey receiver{crypto::RandomKey()};
  std::string body = R"({"records":[]})";
  std::map<std::string, std::string> headers;
  RequestView View() {
    return RequestView{"POST", "/api/mesh/v2/records", "",
                       [this](std::string_view name) -> std::string_view {
                         auto it = headers.find(std::string(name));
                         return it == headers.end() ? std::string_view() : it->second;
                       }};
  }
  void Sign() {
    // Cleared first, so that the View handed to SignRequest does not show the headers of the
    // previous signature.
    headers.clear();
    auto signed_headers =
        SignRequest(View(), AsBytes(body), policy, sender, receiver.PublicHex()).value();
    for (auto& h : signed_headers) headers[h.name] = h.value;
  }
};

void BM_SignRequest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Besides the signing itself, this times the refilling of the header map.
    f.Sign();
    benchmark::DoNotOptimize(f.headers);
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignRequest);

// The form a long-lived network layer uses: network ID and membership proof made once.
void BM_RequestSigner(benchmark::State& state) {
  Fixture f;
  RequestSigner signer(f.policy, f.sender);
  // Computed once outside the loop, so that deriving the public key's hex form is not part of the
  // measured time.
  std::string target = f.receiver.PublicHex();
  for (auto _ : state) {
    auto headers = signer.Sign(f.View(), AsBytes(f.body), target);
    benchmark::DoNotOptimize(headers);
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestSigner);

void BM_VerifyRequest(benchmark::State& state) {
  Fixture f;
  Authenticator auth;
  std::string network = f.policy.ID();
  std::string own = f.receiver.PublicHex();
  for (auto _ : state) {
    // The Authenticator refuses a repeated nonce, so every iteration needs a new signature, made
    // while the timer is paused. Hashing the body is timed, as it is part of checking a request.
    state.PauseTiming();
    f.Sign();
    state.ResumeTiming();
    auto ok = auth.Verify(f.View(), BodyDigest::Of(AsBytes(f.body)), network, own);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyRequest);

// A node on 127.0.0.1 behind the membership guard (private) or not (public), and a client.
class Rig {
 public:
  explicit Rig(bool is_private) : rt_(Runtime::Options{.io_threads = 4, .blocking_threads = 1}) {
    auto router = std::make_shared<http::Router>();
    router->Handle("POST", "/api/mesh/v2/records", [](http::Request) -> Task<http::Response> {
      co_return http::Response::Json(200, "{}");
    });
    http::Dispatch dispatch = http::Router::Dispatcher(router);
    std::string network = is_private ? f_.policy.ID() : "public";
    if (is_private) {
      dispatch = RequireMembership(MembershipGuard{std::make_shared<Authenticator>(), network,
                                                   f_.receiver.PublicHex(), nullptr},
                                   std::move(dispatch));
    } else {
      // The public baseline runs without any guard. The policy has to be replaced before signer_
      // is built from it below.
      f_.policy = Policy{"public", "", std::nullopt};
    }
    server_ = http::Server::Listen(rt_.executor(), "127.0.0.1", 0, {}, dispatch).value();
    http::ClientSettings settings;
    // Up to 8 connections are used at once, and all of them must fit among the idle ones to be
    // reused by the next batch.
    settings.max_idle_per_host = 16;
    client_ = http::Client::Make(rt_.executor(), settings).value();
    signer_ = std::make_unique<RequestSigner>(f_.policy, f_.sender);
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/mesh/v2/records";
  }
  ~Rig() { server_->CloseAndWait(); }

  // Counts as a success only if signing worked, an answer came and its status was 200. The body is
  // copied for each request because the request is moved into the client.
  Task<bool> One() {
    http::ClientRequest request;
    request.method = "POST";
    request.url = url_;
    request.body = f_.body;
    if (!SignClientRequest(request, *signer_, f_.receiver.PublicHex())) co_return false;
    auto answer = co_await client_->Do(Context(), std::move(request));
    co_return answer && answer->status == 200;
  }
  // Sends the next request only after the previous answer, so one loop never has more than one
  // request under way.
  Task<int> Many(int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += co_await One();
    co_return ok;
  }
  // Runs `connections` loops of n requests at once; returns the requests that succeeded.
  int Batch(int connections, int n) {
    // Each loop gets its own strand, so loops can run in parallel on the runtime's threads while
    // sharing one client and one signer. The calling thread then blocks until the last loop ends,
    // so it must not be one of the runtime's own.
    std::vector<std::future<int>> loops;
    for (int c = 0; c < connections; ++c) {
      loops.push_back(boost::asio::co_spawn(rt_.MakeStrand(), Many(n), boost::asio::use_future));
    }
    int ok = 0;
    for (auto& loop : loops) ok += loop.get();
    return ok;
  }

 private:
  Fixture f_;
  // Declared before the server and the client, so it is destroyed after them and their executor
  // outlives both.
  Runtime rt_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_;
  std::unique_ptr<RequestSigner> signer_;
  std::string url_;
};

// range(0): 1 for a private network, 0 for public; range(1): connections at once.
void BM_RoundTrip(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  const int connections = static_cast<int>(state.range(1));
  // One iteration is a whole batch, for example 8 * 32 = 256 requests with 8 connections. The rate
  // is therefore taken from done and not from the iteration count.
  const int per_loop = 32;
  std::int64_t done = 0;
  for (auto _ : state) {
    int ok = rig.Batch(connections, per_loop);
    if (ok != connections * per_loop) state.SkipWithError("a request failed");
    done += ok;
  }
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
// The requests run on the runtime's threads while the benchmark thread mostly waits, so its CPU
// time would make the rate far too high; UseRealTime bases it on elapsed time.
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"private", "connections"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->UseRealTime();

}  // namespace
}  // namespace qtb::meshnet

BENCHMARK_MAIN();
