#pragma once

// Where a chunk belongs: weighted rendezvous hashing over the candidate peers. Every node that
// knows the same candidates and offers computes the same order for a chunk, with no coordination,
// and a new peer changes a chunk's chosen peers only where it ranks among them.
//
// A peer's score for a chunk is the SHA-256 of the chunk hash text followed by the peer ID text.
// Durable peers are ranked by a key drawn from the score and weighted by the quota they offer;
// non-durable cache peers by the score alone.
//
// Thread safety: pure functions; they take no lock.

#include <cstdint>
#include <vector>

#include "crypto/crypto.h"
#include "mesh/peer/wire/info.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/record/record.h"

namespace qtb::peer {

// The weight of a durable peer without a usable offer: 1 TiB.
inline constexpr std::int64_t kDefaultPlacementWeight = std::int64_t{1} << 40;

// The peers that should hold chunk, in rank order: the first min(replicas, eligible durable)
// durable peers, then the best non-durable peer when there is one. A candidate is left out when
// its offer is balanced, its workspaces do not own record and its contribution limit is below
// the chunk's size; a non-durable candidate needs a known offer whose quota holds the chunk.
// The result does not depend on the order of the candidates.
std::vector<PeerInfo> Placement(const record::Record& record, const record::Blob& chunk,
                                const std::vector<PeerInfo>& candidates, const Offers& offers,
                                std::int64_t replicas);

// The weight of a durable candidate: its offered quota when the offer is known and the quota is
// positive, else kDefaultPlacementWeight.
std::int64_t PlacementWeight(const StorageOffer* offer);

// The score of peer_id for the chunk chunk_hash: raw SHA-256 bytes (their lowercase hex is the
// score text, in the same order).
crypto::Key32 PlacementScore(std::string_view chunk_hash, std::string_view peer_id);

// The rank key of a score's first 8 bytes (big-endian) u under weight:
// -weight / ln((u + 0.5) * 2^-64) in IEEE double arithmetic. Positive and proportional to the
// weight; minus infinity when u is so close to 2^64 that x rounds to 1 (the peer ranks last).
double WeightedScore(std::uint64_t u, double weight);
// The same for a score text of at least 16 hex digits (its first 16 are u).
double WeightedScore(std::string_view score, double weight);

}  // namespace qtb::peer
