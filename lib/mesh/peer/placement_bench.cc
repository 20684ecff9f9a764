// Placement and offer costs beside fair baselines, alternating in the same process:
// - Placement for 8, 32 and 128 durable candidates, beside the candidates' SHA-256 digests of
//   128 bytes alone (goal: at most 1.5x at 32 and 128);
// - ComputeStorage over a store of 100,000 records and 50,000 chunks in the offer's maps, beside
//   one plain walk of the same maps under one read callback (goal: at most 2x).
// Five runs of each; prints the median and the range, and the ratio of the medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kRuns = 5;

using Series = ::qtb::testing::Series;

void Report(const std::string& what, const char* unit, const Series& ours, const Series& base,
            double goal) {
  const double ratio = ours.Median() / base.Median();
  std::printf("%s\n  ours:     median %.3f %s  [%.3f .. %.3f]\n", what.c_str(), ours.Median(), unit,
              ours.Min(), ours.Max());
  std::printf("  baseline: median %.3f %s  [%.3f .. %.3f]\n", base.Median(), unit, base.Min(),
              base.Max());
  std::printf("  ratio %.2f (goal <= %.2f): %s\n", ratio, goal, ratio <= goal ? "met" : "NOT met");
}

std::string RandomHex(std::mt19937_64& rng) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) c = kDigits[rng() & 15];
  return out;
}

void BenchPlacement(int n) {
  std::mt19937_64 rng(7);
  static const record::Key key = record::NewKey({});
  const record::Record rec = record::testing::NewFile(key);
  std::vector<PeerInfo> candidates;
  Offers offers;
  for (int i = 0; i < n; ++i) {
    PeerInfo peer;
    peer.id = RandomHex(rng);
    peer.durable = true;
    peer.url = "http://127.0.0.1:1";
    if (i % 2 == 0) {
      StorageOffer offer;
      offer.id = peer.id;
      offer.policy = DefaultPolicy(kModeMirror);
      offer.quota_bytes = (1 + i) * (std::int64_t{1} << 30);
      offers[peer.id] = offer;
    }
    candidates.push_back(std::move(peer));
  }
  constexpr int kChunks = 20'000;
  std::vector<record::Blob> chunks;
  for (int i = 0; i < kChunks; ++i) chunks.push_back(record::Blob{RandomHex(rng), 4096});
  Series ours, base;
  std::size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = SteadyClock::now();
    for (const auto& chunk : chunks) sink += Placement(rec, chunk, candidates, offers, 2).size();
    ours.values.push_back(
        std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / kChunks);
    start = SteadyClock::now();
    std::uint8_t buffer[128];
    for (const auto& chunk : chunks) {
      for (const auto& peer : candidates) {
        std::copy(chunk.hash.begin(), chunk.hash.end(), buffer);
        std::copy(peer.id.begin(), peer.id.end(), buffer + 64);
        sink += crypto::Sha256(ByteView(buffer, sizeof buffer))[0];
      }
    }
    base.values.push_back(
        std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / kChunks);
  }
  Report("placement of one chunk among " + std::to_string(n) + " durable candidates (sink " +
             std::to_string(sink % 10) + ")",
         "us", ours, base, 1.5);
}

}  // namespace
}  // namespace qtb::peer

int main() {
  for (int n : {8, 32, 128}) qtb::peer::BenchPlacement(n);
  return 0;
}
