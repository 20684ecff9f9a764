// Storage offers: what this node offers to hold and which records its chunks serve.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "mesh/peer/peer.h"

namespace qtb::peer {
namespace {

constexpr Duration kLearnTimeout = std::chrono::milliseconds(1200);

std::string HostLabel() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// A chunk name (64 lowercase hexadecimal digits) as four words, first digits first; none for any
// other text.
using Digest = std::array<std::uint64_t, 4>;

std::optional<Digest> ParseDigest(std::string_view hex) {
  static const std::array<std::int8_t, 256> kValue = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) table['a' + i] = static_cast<std::int8_t>(10 + i);
    return table;
  }();
  if (hex.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t word = 0; word < 4; ++word) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      const std::int8_t digit = kValue[static_cast<unsigned char>(hex[word * 16 + i])];
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    out[word] = value;
  }
  return out;
}

// The stored chunks by name, in a flat open-addressed table: one probe, usually one cache line,
// per lookup. Names are digests, so their first word spreads them evenly.
class ChunkIndex {
 public:
  explicit ChunkIndex(std::size_t count) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    slots_.resize(slots);
    mask_ = slots - 1;
  }
  void Add(const Digest& digest, std::uint32_t index) {
    std::size_t at = digest[0] & mask_;
    while (slots_[at].index != 0) at = (at + 1) & mask_;
    slots_[at] = Slot{digest, index + 1};
  }
  // The index given to Add; none when the chunk is not stored.
  std::optional<std::uint32_t> Find(const Digest& digest) const {
    for (std::size_t at = digest[0] & mask_; slots_[at].index != 0; at = (at + 1) & mask_) {
      if (slots_[at].digest == digest) return slots_[at].index - 1;
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    Digest digest{};
    std::uint32_t index = 0;  // Index + 1; 0 marks an empty slot.
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

constexpr std::uint8_t kReferenced = 1;  // Listed by a storage record.
constexpr std::uint8_t kWorkspace = 2;   // Listed by a record this node's workspaces own.

}  // namespace

std::uint64_t Peer::PlacementVersion() const { return catalog_.version(); }

StorageOffer Peer::Storage() {
  const std::string key = std::to_string(PlacementVersion()) + "/" +
                          std::to_string(policy_version_.load()) + "/" +
                          std::to_string(members_.version()) + "/" + url();
  const std::uint64_t revision = store_->Revision();
  const std::uint64_t objects = store_->ObjectsVersion();
  return offer_cache_.Get(key, revision, objects, [this] { return ComputeStorage(); });
}

std::shared_ptr<const std::vector<store::RecordRef>> Peer::StorageRecords() {
  const RecordsCache::Key key{store_->Revision(), PlacementVersion()};
  return records_cache_.Get(key, [this] { return ComputeStorageRecords(); });
}

bool Peer::UsesDedicatedQuota(const StoragePolicy& policy) const {
  return policy.mode == kModeBalanced && config_.durable && !coordinator_ &&
         policy.Workspaces().empty();
}

Task<Offers> Peer::LearnOffers(Context ctx, std::vector<PeerInfo> peers) {
  for (const auto& peer : peers) {
    if (ctx.Done()) break;
    RoundTripOptions options;
    options.peer_id = peer.id;
    options.max_response_body = kMaxStorageAnswer;
    auto answer = co_await RequestJSON(ctx.WithTimeout(kLearnTimeout), "GET",
                                       peer.url + "/api/mesh/v2/storage", "", options);
    if (!answer) continue;
    auto merge = [this, &answer, &peer] { members_.Merge(*answer, peer.id); };
    co_await RunBlocking(*env_.blocking, merge);
  }
  auto collect = [this] {
    Offers table = KnownOffers();
    table[id_] = Storage();
    return table;
  };
  co_return co_await RunBlocking(*env_.blocking, collect);
}

std::shared_ptr<const std::vector<store::RecordRef>> Peer::ComputeStorageRecords() {
  // Spaces this node lags behind the placement catalog in take the catalog's records.
  return catalog_.Overlay(store_->ActiveRecords(), *store_);
}

StorageOffer Peer::ComputeStorage() {
  StorageOffer offer = ComputeOffer(false).offer;
  offer.signature = Base64URLEncode(identity_.Sign(json::Canonical(offer)));
  return offer;
}

OfferFigures Peer::ComputeOffer(bool keep_workspace) {
  const StoragePolicy policy = Policy();
  const auto& workspaces = policy.Workspaces();
  const auto records = StorageRecords();
  const Offers known = KnownOffers();

  // One pass over the stored chunks indexes them; one pass over the records marks the chunks
  // they list; the sums then run over the chunks' flags. The record views stay valid: the
  // records are shared and kept alive by the list copied out and, for the store's own map, by
  // the read lock.
  struct Walk {
    std::int64_t own = 0, foreign = 0, unreferenced = 0, quota = 0;
    std::map<std::string, std::int64_t> space_bytes;
    std::vector<std::string> workspace;  // Ascending and distinct; only when keep_workspace.
  };
  Walk walk = store_->WithRead([&](const store::Store::ReadView& view) {
    Walk w;
    w.quota = view.quota();
    const auto& objects = view.objects();
    ChunkIndex index(objects.size());
    std::vector<std::int64_t> sizes;
    sizes.reserve(objects.size());
    for (const auto& [hash, size] : objects) {
      if (auto digest = ParseDigest(hash))
        index.Add(*digest, static_cast<std::uint32_t>(sizes.size()));
      sizes.push_back(size);
    }
    std::vector<std::uint8_t> flags(sizes.size(), 0);
    std::vector<std::string_view> workspace;
    auto mark = [&](const record::Blob& blob, std::uint8_t flag) {
      if (keep_workspace && (flag & kWorkspace) != 0) workspace.push_back(blob.hash);
      if (auto digest = ParseDigest(blob.hash)) {
        if (auto at = index.Find(*digest)) flags[*at] |= flag;
      }
    };
    for (const auto& stored : *records) {
      const record::Record& r = stored->record;
      if (r.kind != record::kKindFile) continue;
      const bool owned = !workspaces.empty() && owns(workspaces, r);
      const std::uint8_t flag = owned ? (kReferenced | kWorkspace) : kReferenced;
      for (const auto& blob : r.blobs) mark(blob, flag);
      if (owned) {
        std::int64_t& total = w.space_bytes[stored->space()];
        for (const auto& blob : r.blobs) total += blob.size - kChunkOverhead;
      }
    }
    // Every revision the store keeps counts for the workspaces, not only the current ones.
    if (!workspaces.empty()) {
      for (const auto& [hash, stored] : view.records()) {
        if (stored->record.blobs.empty() || !owns(workspaces, stored->record)) continue;
        for (const auto& blob : stored->record.blobs) mark(blob, kWorkspace);
      }
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if ((flags[i] & kWorkspace) != 0) {
        w.own += sizes[i];
      } else {
        w.foreign += sizes[i];
      }
      if ((flags[i] & kReferenced) == 0) w.unreferenced += sizes[i];
    }
    if (keep_workspace) {
      std::sort(workspace.begin(), workspace.end());
      workspace.erase(std::unique(workspace.begin(), workspace.end()), workspace.end());
      w.workspace.assign(workspace.begin(), workspace.end());
    }
    return w;
  });
  const auto& space_bytes = walk.space_bytes;

  std::int64_t limit = 0;
  std::int64_t members = 1;
  std::int64_t workspace_bytes = 0;
  for (const auto& [space, total] : space_bytes) {
    std::int64_t count = 1;
    for (const auto& [id, offer] : known) {
      if (offer.policy.mode != kModeBalanced) continue;
      const auto& theirs = offer.policy.Workspaces();
      if (std::any_of(theirs.begin(), theirs.end(),
                      [&space = space](const Workspace& w) { return w.space == space; })) {
        ++count;
      }
    }
    limit += total / count;
    members = std::max(members, count);
    workspace_bytes += total;
  }
  if (UsesDedicatedQuota(policy)) {
    limit = walk.quota;
  } else {
    limit = std::min(limit, walk.quota);
  }

  StorageOffer offer;
  offer.id = id_;
  offer.url = url();
  offer.label = HostLabel();
  offer.durable = config_.durable;
  offer.policy = policy;
  offer.quota_bytes = walk.quota;
  offer.used_bytes = store_->Summary().used;
  offer.workspace_bytes = workspace_bytes;
  offer.own_bytes = walk.own;
  offer.foreign_bytes = walk.foreign;
  offer.foreign_limit_bytes = limit;
  offer.unreferenced_bytes = walk.unreferenced;
  offer.members = members;
  OfferFigures figures;
  figures.offer = std::move(offer);
  figures.workspace = std::move(walk.workspace);
  return figures;
}

bool Peer::CatalogHolds(const record::Record& record) const { return catalog_.Holds(record); }

}  // namespace qtb::peer
