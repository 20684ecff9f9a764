#include "mesh/peer/placement/rendezvous.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/encoding.h"

namespace qtb::peer {
namespace {

// One candidate while ranking: its index among the candidates, its score and its key.
struct Ranked {
  double key;
  crypto::Key32 score;
  std::uint32_t index;
};

// Greater key first; on equal keys the greater score (byte order, as its hex text sorts). Scores
// of different peers differ, so the order is total.
bool Before(const Ranked& a, const Ranked& b) {
  if (a.key != b.key) return a.key > b.key;
  return std::memcmp(a.score.data(), b.score.data(), a.score.size()) > 0;
}

std::uint64_t FirstWord(const crypto::Key32& score) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | score[i];
  return u;
}

const StorageOffer* FindOffer(const Offers& offers, const std::string& id) {
  auto it = offers.find(id);
  return it == offers.end() ? nullptr : &it->second;
}

}  // namespace

crypto::Key32 PlacementScore(std::string_view chunk_hash, std::string_view peer_id) {
  // Hash and ID are 64 digits each: hashed from the stack, without building a text.
  std::uint8_t buffer[256];
  if (chunk_hash.size() + peer_id.size() <= sizeof(buffer)) {
    std::memcpy(buffer, chunk_hash.data(), chunk_hash.size());
    std::memcpy(buffer + chunk_hash.size(), peer_id.data(), peer_id.size());
    return crypto::Sha256(ByteView(buffer, chunk_hash.size() + peer_id.size()));
  }
  std::string joined;
  joined.reserve(chunk_hash.size() + peer_id.size());
  joined.append(chunk_hash).append(peer_id);
  return crypto::Sha256(AsBytes(joined));
}

double WeightedScore(std::uint64_t u, double weight) {
  // The conversion rounds to nearest: from 2^64 - 1024 up it gives 2^64, so x is exactly 1 and
  // the key minus infinity.
  double x = (static_cast<double>(u) + 0.5) * 0x1p-64;
  return -weight / std::log(x);
}

double WeightedScore(std::string_view score, double weight) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 16 && i < score.size(); ++i) {
    char c = score[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 0;
    u = (u << 4) | static_cast<std::uint64_t>(digit);
  }
  return WeightedScore(u, weight);
}

std::int64_t PlacementWeight(const StorageOffer* offer) {
  if (offer && offer->quota_bytes > 0) return offer->quota_bytes;
  return kDefaultPlacementWeight;
}

std::vector<PeerInfo> Placement(const record::Record& record, const record::Blob& chunk,
                                const std::vector<PeerInfo>& candidates, const Offers& offers,
                                std::int64_t replicas) {
  // Scratch reused across calls on this thread: ranking allocates nothing per candidate, and
  // only the chosen peers are copied out.
  thread_local std::vector<Ranked> durable;
  thread_local std::vector<Ranked> cache;
  durable.clear();
  cache.clear();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PeerInfo& peer = candidates[i];
    const StorageOffer* offer = FindOffer(offers, peer.id);
    if (offer && offer->policy.mode == kModeBalanced && offer->foreign_limit_bytes < chunk.size &&
        !owns(offer->policy.Workspaces(), record)) {
      continue;
    }
    Ranked ranked;
    ranked.index = static_cast<std::uint32_t>(i);
    if (peer.durable) {
      ranked.score = PlacementScore(chunk.hash, peer.id);
      ranked.key =
          WeightedScore(FirstWord(ranked.score), static_cast<double>(PlacementWeight(offer)));
      durable.push_back(ranked);
    } else if (offer && offer->quota_bytes >= chunk.size) {
      ranked.score = PlacementScore(chunk.hash, peer.id);
      ranked.key = 0;
      cache.push_back(ranked);
    }
  }
  std::size_t take = 0;
  if (replicas > 0) {
    take = std::min(durable.size(), static_cast<std::size_t>(replicas));
  }
  std::partial_sort(durable.begin(), durable.begin() + static_cast<std::ptrdiff_t>(take),
                    durable.end(), Before);
  std::vector<PeerInfo> chosen;
  chosen.reserve(take + (cache.empty() ? 0 : 1));
  for (std::size_t i = 0; i < take; ++i) chosen.push_back(candidates[durable[i].index]);
  if (!cache.empty()) {
    chosen.push_back(candidates[std::min_element(cache.begin(), cache.end(), Before)->index]);
  }
  return chosen;
}

}  // namespace qtb::peer
