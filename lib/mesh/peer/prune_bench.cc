// The pruning pass in steady state, beside a fair baseline, alternating in the same process: a
// durable balanced node whose stored chunks (20,000 by default, listed by committed records of
// 100 chunks each) are all placed on it among 8 other durable peers, so the pass keeps everything
// and asks nobody. The baseline is the work no pass can skip: the sorted hash list and one
// placement per chunk through a ready table of its record. Goal: at most 1.5x.
// Five runs of each; prints the median and the range, and the ratio of the medians.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/testing/store_testing.h"

namespace qtb::peer {
namespace {

using SteadyClock = std::chrono::steady_clock;
using qtb::testing::Series;
constexpr int kRuns = 5;
constexpr std::size_t kChunksPerRecord = 100;
constexpr int kOtherPeers = 8;

double Millis(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

int Main(std::size_t chunk_count) {
  testing::PeerHarness h;
  PeerConfig config = h.Config();
  config.durable = true;
  config.storage_mode = std::string(kModeBalanced);
  auto opened = h.Open(config);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  Peer& peer = **opened;
  std::printf("setting up %zu chunks placed on this node (shared, loaded machine)...\n",
              chunk_count);
  std::fflush(stdout);

  std::vector<PeerInfo> peers;
  for (int i = 0; i < kOtherPeers; ++i) {
    PeerInfo p;
    p.id = crypto::digest(crypto::RandomKey());
    p.url = "http://127.0.0.1:" + std::to_string(1 + i);  // Never asked.
    p.durable = true;
    peers.push_back(std::move(p));
  }
  std::vector<PeerInfo> targets = peers;
  targets.push_back(peer.Info());
  const Offers offers;
  const std::int64_t replicas = peer.Policy().replicas;

  const store::testing::CertifiedSpace space = store::testing::NewCertifiedSpace();
  std::vector<record::Record> records;
  std::vector<store::testing::Chunk> chunks;
  record::Record shape = record::testing::NewFile(space.key);
  while (chunks.size() < chunk_count) {
    store::testing::Chunk c = store::testing::MakeChunk(64);
    bool here = false;
    for (const auto& p : Placement(shape, c.blob(), targets, offers, replicas)) {
      here = here || p.id == peer.id();
    }
    if (here) chunks.push_back(std::move(c));
  }
  for (std::size_t start = 0; start < chunks.size(); start += kChunksPerRecord) {
    record::Record r = record::testing::NewFile(space.key);
    r.blobs.clear();
    for (std::size_t i = start; i < std::min(chunks.size(), start + kChunksPerRecord); ++i) {
      r.blobs.push_back(chunks[i].blob());
    }
    record::testing::Resign(r, space.key);
    records.push_back(std::move(r));
  }
  std::uint64_t generation = 0;
  for (std::size_t start = 0; start < records.size(); start += 200) {
    std::vector<record::Record> part(
        records.begin() + static_cast<std::ptrdiff_t>(start),
        records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), start + 200)));
    auto heads = store::testing::HeadsOf(part);
    auto ok = peer.store().ApplyCanonical(
        store::testing::Commit(space, ++generation, std::move(part), heads));
    if (!ok) {
      std::fprintf(stderr, "commit: %s\n", ok.error().message.c_str());
      return 1;
    }
  }
  for (const auto& c : chunks) {
    if (auto ok = peer.store().PutBlob(c.hash, c.size(), c.bytes); !ok) {
      std::fprintf(stderr, "chunk: %s\n", ok.error().message.c_str());
      return 1;
    }
  }
  // The baseline's ready table: chunk hash to the record that lists it.
  std::map<std::string, const record::Record*> table;
  for (const auto& r : records) {
    for (const auto& b : r.blobs) table[b.hash] = &r;
  }

  Series pass, base;
  std::size_t sink = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = SteadyClock::now();
    const bool more =
        BlockOn(h.runtime().executor(), peer.PrunePlacement(Context(), peers, offers));
    pass.Add(Millis(start));
    sink += more ? 1 : 0;

    start = SteadyClock::now();
    for (const std::string& hash : peer.store().objectHashes()) {
      const record::Record* r = table.at(hash);
      sink += Placement(*r, record::Blob{hash, 64}, targets, offers, replicas).size();
    }
    base.Add(Millis(start));
  }
  if (peer.store().ObjectCount() != static_cast<std::int64_t>(chunk_count)) {
    std::fprintf(stderr, "the pass removed chunks it should keep\n");
    return 1;
  }
  const double ratio = pass.Median() / base.Median();
  std::printf("pruning pass over %zu chunks, all kept\n  ours:     %s\n  baseline: %s\n",
              chunk_count, pass.Text("ms", 1).c_str(), base.Text("ms", 1).c_str());
  std::printf("  ratio %.2f (goal <= 1.50): %s\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
  std::printf("(sink %zu)\n", sink);
  h.Close(peer);
  return 0;
}

}  // namespace
}  // namespace qtb::peer

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
  return qtb::peer::Main(chunks);
}
