// Placement: the ranking rules, a vector file computed independently in Python, and the
// properties weighted rendezvous hashing promises on random inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::peer {
namespace {

// Each digit takes the low four bits of one draw, so an ID costs 64 draws. Tests seed the
// generator with a fixed number, so adding or reordering calls changes all later IDs in that test.
std::string RandomHex(std::mt19937_64& rng) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) c = kDigits[rng() & 15];
  return out;
}

PeerInfo Candidate(std::string id, bool durable) {
  PeerInfo peer;
  peer.id = std::move(id);
  peer.durable = durable;
  // Built from peer.id, since the parameter id has already been moved from.
  peer.url = "http://127.0.0.1:1/" + peer.id.substr(0, 8);
  return peer;
}

// The id may be empty when the caller does not know the peer yet; EligibilityRules fills it in
// later.
StorageOffer OfferOf(const std::string& id, std::string_view mode, std::int64_t quota,
                     std::int64_t foreign_limit) {
  StorageOffer offer;
  offer.id = id;
  offer.policy = DefaultPolicy(mode);
  offer.quota_bytes = quota;
  offer.foreign_limit_bytes = foreign_limit;
  return offer;
}

std::vector<std::string> IDs(const std::vector<PeerInfo>& peers) {
  std::vector<std::string> out;
  for (const auto& peer : peers) out.push_back(peer.id);
  return out;
}

// The key is made once and shared by all calls, while each call builds a new file record under it.
record::Record AnyRecord() {
  static const record::Key key = record::NewKey({});
  return record::testing::NewFile(key);
}

// ---- Rules ----------------------------------------------------------------------------------

TEST(Placement, ChoosesRankedDurablePeersThenTheBestCache) {
  std::mt19937_64 rng(1);
  record::Record rec = AnyRecord();
  record::Blob chunk{RandomHex(rng), 4096};
  std::vector<PeerInfo> candidates;
  Offers offers;
  for (int i = 0; i < 5; ++i) candidates.push_back(Candidate(RandomHex(rng), true));
  for (int i = 0; i < 3; ++i) {
    candidates.push_back(Candidate(RandomHex(rng), false));
    // Only the caches get an offer, as a cache without one is not eligible. The durable peers stay
    // without, so they share the default weight and their order comes from the score alone.
    offers[candidates.back().id] = OfferOf(candidates.back().id, kModeMirror, 1 << 30, 0);
  }
  // Expected from the definition: durable by weighted key (equal weights: by score), caches by
  // score, each largest first.
  auto by_score = [&](bool durable) {
    std::vector<std::pair<std::string, std::string>> scored;
    for (const auto& peer : candidates) {
      if (peer.durable != durable) continue;
      // The digest is over the chunk's hash followed by the peer's ID; the other order would give
      // other scores. The ID comes second in the pair so that sorting carries it along with its
      // score.
      scored.emplace_back(crypto::digest(chunk.hash + peer.id), peer.id);
    }
    // Sorting through reverse iterators leaves the largest score at the front.
    std::sort(scored.rbegin(), scored.rend());
    return scored;
  };
  auto durable = by_score(true);
  auto cache = by_score(false);
  // Two replicas take two durable peers, and one cache comes on top of that number. With 9
  // replicas the five durable peers and the one cache make 6.
  std::vector<std::string> expected = {durable[0].second, durable[1].second, cache[0].second};
  EXPECT_EQ(IDs(Placement(rec, chunk, candidates, offers, 2)), expected);
  // Replicas beyond the durable list give every durable peer; none gives only the cache.
  EXPECT_EQ(Placement(rec, chunk, candidates, offers, 9).size(), 6u);
  EXPECT_EQ(IDs(Placement(rec, chunk, candidates, offers, 0)),
            std::vector<std::string>{cache[0].second});
  // The offers still name three caches here: an offer alone does not make a peer a candidate.
  EXPECT_TRUE(Placement(rec, chunk, {}, offers, 2).empty());
}

// Each case ranks one candidate by itself, so the result has one entry if the peer is eligible and
// none if it is not. The chunk has 1,000 bytes, and the limits and quotas of 999 and 1,000 sit on
// either side of that boundary.
TEST(Placement, EligibilityRules) {
  record::Key key = record::NewKey({});
  std::string folder = record::testing::FolderID();
  record::Record rec = record::testing::NewFile(key, {folder});
  // Taken from the record itself, so that a workspace in the cases below can name the space that
  // owns it.
  std::string space = rec.capability.Space();
  std::mt19937_64 rng(2);
  record::Blob chunk{RandomHex(rng), 1000};

  // The quota is far above the chunk's size, which leaves the foreign limit and the workspaces to
  // decide. Without a value for workspaces, the limit decides alone.
  auto balanced = [&](std::int64_t limit, std::optional<std::vector<Workspace>> workspaces) {
    StorageOffer offer = OfferOf("", kModeBalanced, 1 << 30, limit);
    offer.policy.workspaces = std::move(workspaces);
    return offer;
  };
  struct Case {
    const char* name;
    bool durable;
    // No value means that the offers map gets no entry for the peer, which differs from an entry
    // with zero limits.
    std::optional<StorageOffer> offer;
    bool chosen;
  };
  // In mirror mode a foreign limit of 0 bars nothing; in balanced mode it bars the chunk unless a
  // workspace covers the record. Covering needs both the space and the folder to match: the right
  // space with another folder is refused. A cache needs an offer in any case, and its quota must
  // be at least the chunk's size.
  const std::vector<Case> cases = {
      {"durable without an offer", true, std::nullopt, true},
      {"durable mirror, no limit", true, OfferOf("", kModeMirror, 1 << 30, 0), true},
      {"durable balanced below the limit", true, balanced(999, std::nullopt), false},
      {"durable balanced at the limit", true, balanced(1000, std::nullopt), true},
      {"balanced, another space's workspace", true,
       balanced(0, std::vector<Workspace>{{RandomHex(rng), std::nullopt}}), false},
      {"balanced, a workspace owning the record", true,
       balanced(0, std::vector<Workspace>{{space, std::vector<std::string>{folder}}}), true},
      {"balanced, a workspace of another folder", true,
       balanced(0, std::vector<Workspace>{{space, std::vector<std::string>{RandomHex(rng)}}}),
       false},
      {"cache without an offer", false, std::nullopt, false},
      {"cache whose quota holds the chunk", false, OfferOf("", kModeMirror, 1000, 0), true},
      {"cache whose quota is too small", false, OfferOf("", kModeMirror, 999, 0), false},
      {"balanced cache below the limit", false, balanced(0, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerInfo peer = Candidate(RandomHex(rng), c.durable);
    Offers offers;
    if (c.offer) {
      offers[peer.id] = *c.offer;
      // The offers in the table were built with an empty ID, because the peer they belong to is
      // created only in this loop.
      offers[peer.id].id = peer.id;
    }
    EXPECT_EQ(Placement(rec, chunk, {peer}, offers, 2).size(), c.chosen ? 1u : 0u);
  }
}

// The key is -w / ln(x) with x = (u + 0.5) / 2^64. For w = 1000, u = 0 gives about 22.2 and u =
// 2^63, where x is 0.5, gives about 1442.7, so a larger u ranks higher. The half keeps x above
// zero, and so the logarithm finite, at u = 0.
TEST(Placement, WeightedScoreEdges) {
  const double w = 1000;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t u;
    bool last;  // minus infinity: ranks after everything
  };
  // Doubles just below 2^64 are 2,048 apart. The third value is 2^64 - 2048, which is exact and
  // keeps x below 1. The fourth is 2^64 - 1024, halfway to 2^64, and rounds up to it; x is then 1,
  // its logarithm 0, and the key has no finite value.
  for (const Case& c : {Case{0, false}, Case{1ull << 63, false}, Case{max - 1024 - 1023, false},
                        Case{max - 1023, true}, Case{max, true}}) {
    SCOPED_TRACE(c.u);
    double key = WeightedScore(c.u, w);
    double x = (static_cast<double>(c.u) + 0.5) * 0x1p-64;
    // Compared exactly, not within a tolerance: the expected value repeats the same floating-point
    // steps, so a reordered formula in WeightedScore could fail here by one rounding.
    EXPECT_EQ(key, c.last ? -std::numeric_limits<double>::infinity() : -w / std::log(x));
    if (!c.last) {
      EXPECT_GT(key, 0);
      // Exact as well, because multiplying a double by two changes only its exponent.
      EXPECT_EQ(WeightedScore(c.u, 2 * w), 2 * key);
    }
  }
  // The text form reads the first 16 digits.
  EXPECT_EQ(WeightedScore(std::string_view("8000000000000000ffff"), w),
            WeightedScore(1ull << 63, w));
  EXPECT_EQ(PlacementWeight(nullptr), kDefaultPlacementWeight);
  StorageOffer zero = OfferOf("", kModeMirror, 0, 0);
  // A quota of zero counts as no quota given and falls back to the default weight, not to a weight
  // of zero. Any other quota, such as 12345 below, is the weight in bytes as it stands.
  EXPECT_EQ(PlacementWeight(&zero), kDefaultPlacementWeight);
  StorageOffer some = OfferOf("", kModeMirror, 12345, 0);
  EXPECT_EQ(PlacementWeight(&some), 12345);
}

// ---- Independent vectors ----------------------------------------------------------------------

struct VectorOffer {
  std::string mode;
  std::int64_t quota_bytes = 0;
  std::int64_t foreign_limit_bytes = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mode", self.mode);
    v("quota_bytes", self.quota_bytes);
    v("foreign_limit_bytes", self.foreign_limit_bytes);
  }
};
struct VectorPeer {
  std::string id;
  bool durable = false;
  // Kept as raw JSON so that the test can tell a peer without an offer from one with an offer
  // before reading it as a VectorOffer.
  json::Raw offer;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("durable", self.durable);
    v("offer", self.offer);
  }
};
struct VectorCase {
  record::Blob chunk;
  std::vector<VectorPeer> peers;
  std::int64_t replicas = 0;
  // The IDs in ranked order; the test compares the sequence, not just the set.
  std::vector<std::string> expected;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("chunk", self.chunk);
    v("peers", self.peers);
    v("replicas", self.replicas);
    v("expected", self.expected);
  }
};

TEST(Placement, MatchesVectorsComputedInPython) {
  auto text = ReadSmallFile(
      std::string(QTB_SOURCE_DIR) + "/lib/mesh/peer/testdata/placement_vectors.json", 1 << 20);
  ASSERT_TRUE(text) << text.error().message;
  auto cases = json::Read<std::vector<VectorCase>>(*text);
  ASSERT_TRUE(cases) << cases.error().message;
  ASSERT_EQ(cases->size(), 100u);
  record::Record rec = AnyRecord();
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < cases->size(); ++i) {
    SCOPED_TRACE(i);
    const VectorCase& c = (*cases)[i];
    std::vector<PeerInfo> candidates;
    Offers offers;
    for (const auto& p : c.peers) {
      candidates.push_back(Candidate(p.id, p.durable));
      // An explicit null and an absent offer both leave the peer out of the offers map.
      if (p.offer.text != "null" && !p.offer.empty()) {
        auto vo = json::Read<VectorOffer>(p.offer.text);
        ASSERT_TRUE(vo);
        offers[p.id] = OfferOf(p.id, vo->mode, vo->quota_bytes, vo->foreign_limit_bytes);
      }
    }
    EXPECT_EQ(IDs(Placement(rec, c.chunk, candidates, offers, c.replicas)), c.expected);
    chosen += c.expected.size();
  }
  EXPECT_GT(chosen, 200u);  // The file exercises real choices, not empty lists.
}

// ---- Properties on random inputs ----------------------------------------------------------------

struct World {
  std::vector<PeerInfo> candidates;
  Offers offers;
};

// The first peers are the durable ones, so candidates[0] is durable whenever durable is above
// zero. About one peer in four gets no offer: a durable one then has the default weight, and a
// cache is not eligible.
World RandomWorld(std::mt19937_64& rng, int durable, int caches) {
  World world;
  for (int i = 0; i < durable + caches; ++i) {
    PeerInfo peer = Candidate(RandomHex(rng), i < durable);
    if (rng() % 4 != 0) {
      // Quotas run from 1 to 64 GiB. The cast comes before the shift, so the shift is done in 64
      // bits.
      world.offers[peer.id] =
          OfferOf(peer.id, kModeMirror, static_cast<std::int64_t>(1 + rng() % 64) << 30, 0);
    }
    // Must follow the use of peer.id above, since the move empties the peer.
    world.candidates.push_back(std::move(peer));
  }
  return world;
}

TEST(Placement, ShuffledCandidatesGiveTheSameResult) {
  std::mt19937_64 rng(3);
  record::Record rec = AnyRecord();
  for (int round = 0; round < 200; ++round) {
    // One to ten durable peers and up to three caches, so some rounds have fewer durable peers
    // than the three replicas asked for.
    World world = RandomWorld(rng, 1 + static_cast<int>(rng() % 10), static_cast<int>(rng() % 4));
    record::Blob chunk{RandomHex(rng), 4096};
    auto first = IDs(Placement(rec, chunk, world.candidates, world.offers, 3));
    std::shuffle(world.candidates.begin(), world.candidates.end(), rng);
    ASSERT_EQ(IDs(Placement(rec, chunk, world.candidates, world.offers, 3)), first);
  }
}

// The rank of id among all durable candidates (replicas = everyone).
std::size_t RankOf(const std::vector<std::string>& order, const std::string& id) {
  // An absent ID gives order.size(). The caller erases at this rank, so it must ask for enough
  // replicas to have every durable peer in the list.
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
}

TEST(Placement, DoubledQuotaMovesItsPeerUpNeverDown) {
  std::mt19937_64 rng(4);
  record::Record rec = AnyRecord();
  World world = RandomWorld(rng, 8, 0);
  const std::string& favoured = world.candidates[0].id;
  // Replaces whatever RandomWorld drew, before the copy below is made, so the quotas compared are
  // 4 and 8 GiB.
  world.offers[favoured] = OfferOf(favoured, kModeMirror, std::int64_t{4} << 30, 0);
  Offers doubled = world.offers;
  doubled[favoured].quota_bytes *= 2;
  int up = 0;
  for (int i = 0; i < 2000; ++i) {
    record::Blob chunk{RandomHex(rng), 4096};
    auto before = IDs(Placement(rec, chunk, world.candidates, world.offers, 8));
    auto after = IDs(Placement(rec, chunk, world.candidates, doubled, 8));
    std::size_t rank_before = RankOf(before, favoured);
    std::size_t rank_after = RankOf(after, favoured);
    // Doubling the weight doubles this peer's key and leaves the other keys alone, so it can only
    // pass others on its way up.
    ASSERT_LE(rank_after, rank_before);
    if (rank_after < rank_before) ++up;
    // The others keep their relative order.
    before.erase(before.begin() + static_cast<std::ptrdiff_t>(rank_before));
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(rank_after));
    ASSERT_EQ(before, after);
  }
  // Without this, a ranking that ignored quotas would pass every check in the loop.
  EXPECT_GT(up, 100);
}

TEST(Placement, NewPeerChangesTheChosenSetOnlyWhereItRanksAmongIt) {
  std::mt19937_64 rng(5);
  record::Record rec = AnyRecord();
  World world = RandomWorld(rng, 6, 2);
  PeerInfo newcomer = Candidate(RandomHex(rng), true);
  // The offer is present in the first ranking too, where the newcomer is not yet a candidate, so
  // the two calls differ in the candidates alone.
  world.offers[newcomer.id] = OfferOf(newcomer.id, kModeMirror, std::int64_t{32} << 30, 0);
  int joined = 0;
  for (int i = 0; i < 2000; ++i) {
    record::Blob chunk{RandomHex(rng), 4096};
    auto before = IDs(Placement(rec, chunk, world.candidates, world.offers, 3));
    std::vector<PeerInfo> grown = world.candidates;
    grown.push_back(newcomer);
    auto after = IDs(Placement(rec, chunk, grown, world.offers, 3));
    auto at = std::find(after.begin(), after.end(), newcomer.id);
    if (at == after.end()) {
      ASSERT_EQ(after, before);
      continue;
    }
    ++joined;
    // The newcomer takes its place; the peers ranked before it stay, the rest shift down by one
    // and the last durable one drops out.
    std::vector<std::string> expected = before;
    std::size_t place = static_cast<std::size_t>(at - after.begin());
    // With before = d0, d1, d2, c and the newcomer n at place 1, the insert gives d0, n, d1, d2,
    // c, and erasing index 3 leaves d0, n, d1, c. If no cache was eligible the list still has four
    // entries after the insert, so index 3 exists.
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(place), newcomer.id);
    expected.erase(expected.begin() + 3);  // Three durable places; the cache stays last.
    ASSERT_EQ(after, expected);
  }
  // A middling quota: it joins the chosen three for a fair part of the chunks, not all or none.
  EXPECT_GT(joined, 200);
  EXPECT_LT(joined, 1800);
}

// Under this key a peer comes first with probability equal to its weight over the sum of the
// weights. One replica and no caches make each result a single peer, so counting the winners
// measures the shares directly.
TEST(Placement, TwiceTheQuotaDrawsAboutTwiceTheShare) {
  std::mt19937_64 rng(6);
  record::Record rec = AnyRecord();
  std::vector<PeerInfo> candidates;
  Offers offers;
  for (int i = 0; i < 3; ++i) {
    candidates.push_back(Candidate(RandomHex(rng), true));
    offers[candidates.back().id] =
        OfferOf(candidates.back().id, kModeMirror, (i == 0 ? 2 : 1) * (std::int64_t{1} << 30), 0);
  }
  std::map<std::string, int> firsts;
  for (int i = 0; i < 10000; ++i) {
    record::Blob chunk{RandomHex(rng), 4096};
    // A missing result throws at at(0) instead of reading past the end of an empty list.
    ++firsts[Placement(rec, chunk, candidates, offers, 1).at(0).id];
  }
  // Shares 2:1:1 of 10,000: 5,000, 2,500, 2,500 (standard deviation about 50).
  EXPECT_NEAR(firsts[candidates[0].id], 5000, 250);
  // The band of 250 is at least five standard deviations wide on each side, and the fixed seed
  // makes the counts the same on every run with the same standard library.
  EXPECT_NEAR(firsts[candidates[1].id], 2500, 250);
  EXPECT_NEAR(firsts[candidates[2].id], 2500, 250);
}

}  // namespace
}  // namespace qtb::peer
