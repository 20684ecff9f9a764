// Storage offers: what this node offers to hold and which records its chunks serve.

#include <unistd.h>

#include <algorithm>
#include <climits>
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

// Sorted, distinct hash texts for binary search. The views point into records the caller keeps.
using HashSet = std::vector<std::string_view>;

void Seal(HashSet& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

bool Contains(const HashSet& set, std::string_view hash) {
  return std::binary_search(set.begin(), set.end(), hash);
}

}  // namespace

std::uint64_t Peer::PlacementVersion() const {
  ReaderLock lock(&placement_mu_);
  return placement_version_;
}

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
  auto records = std::make_shared<std::vector<store::RecordRef>>(store_->ActiveRecords());
  // Spaces this node lags behind the placement catalog in take the catalog's records.
  ReaderLock lock(&placement_mu_);
  if (placement_generations_.empty()) return records;
  std::vector<std::string> behind;
  for (const auto& [space, generation] : placement_generations_) {
    if (store_->CanonicalGeneration(space) < generation) behind.push_back(space);
  }
  auto is_behind = [&](const std::string& space) {
    return std::binary_search(behind.begin(), behind.end(), space);
  };
  std::vector<std::string> noted;
  std::vector<store::RecordRef> kept;
  kept.reserve(records->size());
  for (auto& stored : *records) {
    if (is_behind(stored->space())) continue;
    noted.push_back(store::ItemKey(stored->space(), stored->record.id));
    kept.push_back(std::move(stored));
  }
  std::sort(noted.begin(), noted.end());
  for (const auto& [key, stored] : placement_records_) {
    if (std::binary_search(noted.begin(), noted.end(), key)) continue;
    if (is_behind(stored->space()) || store_->CanonicalGeneration(stored->space()) == 0) {
      kept.push_back(stored);
    }
  }
  return std::make_shared<const std::vector<store::RecordRef>>(std::move(kept));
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

  HashSet referenced;
  HashSet workspace;
  std::map<std::string, std::int64_t> space_bytes;
  for (const auto& stored : *records) {
    const record::Record& r = stored->record;
    if (r.kind != record::kKindFile) continue;
    const bool owned = owns(workspaces, r);
    for (const auto& blob : r.blobs) {
      referenced.push_back(blob.hash);
      if (owned) workspace.push_back(blob.hash);
    }
    if (owned) {
      std::int64_t& total = space_bytes[stored->space()];
      for (const auto& blob : r.blobs) total += blob.size - kChunkOverhead;
    }
  }
  // Every revision the store keeps counts for the workspaces, not only the current ones. The
  // views stay valid: the records are shared and kept alive by the list copied out.
  std::vector<store::RecordRef> revisions;
  if (!workspaces.empty()) {
    revisions = store_->WithRead([&](const store::Store::ReadView& view) {
      std::vector<store::RecordRef> owned;
      for (const auto& [hash, stored] : view.records()) {
        if (owns(workspaces, stored->record) && !stored->record.blobs.empty()) {
          owned.push_back(stored);
        }
      }
      return owned;
    });
  }
  for (const auto& stored : revisions) {
    for (const auto& blob : stored->record.blobs) workspace.push_back(blob.hash);
  }
  Seal(referenced);
  Seal(workspace);

  const Offers known = KnownOffers();

  struct Walk {
    std::int64_t own = 0, foreign = 0, unreferenced = 0, quota = 0;
  };
  const Walk walk = store_->WithRead([&](const store::Store::ReadView& view) {
    Walk w;
    w.quota = view.quota();
    for (const auto& [hash, size] : view.objects()) {
      if (Contains(workspace, hash)) {
        w.own += size;
      } else {
        w.foreign += size;
      }
      if (!Contains(referenced, hash)) w.unreferenced += size;
    }
    return w;
  });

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
  if (keep_workspace) figures.workspace.assign(workspace.begin(), workspace.end());
  return figures;
}

bool Peer::CatalogHolds(const record::Record& record) const {
  ReaderLock lock(&placement_mu_);
  auto it = placement_records_.find(store::ItemKey(record.capability.Space(), record.id));
  return it != placement_records_.end() && it->second->record.signature == record.signature;
}

}  // namespace qtb::peer
