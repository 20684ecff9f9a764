// Cost of the private-network checks alone: signing a peer request and verifying it (membership
// proof, signature and replay window).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "mesh/record/crypto.h"
#include "meshnet/auth.h"
#include "meshnet/policy.h"

namespace qtb::meshnet {
namespace {

struct Fixture {
  Policy policy{"private", NewPrivateKey(), std::nullopt};
  SigningKey sender{record::RandomKey()};
  SigningKey receiver{record::RandomKey()};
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
    headers.clear();
    auto signed_headers =
        SignRequest(View(), AsBytes(body), policy, sender, receiver.PublicHex()).value();
    for (auto& h : signed_headers) headers[h.name] = h.value;
  }
};

void BM_SignRequest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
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

}  // namespace
}  // namespace qtb::meshnet

BENCHMARK_MAIN();
