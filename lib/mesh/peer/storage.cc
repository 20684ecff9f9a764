// Storage offers and replica admission: what this node offers to hold, which records its chunks
// serve, and whether it admits a chunk a peer sends it.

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

// A peer's "/storage" answer with every offer kept as its text, so that a bad entry of "known"
// costs only itself.
struct RawListing {
  std::optional<std::vector<json::Raw>> known;
  json::Raw offer;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("known", self.known);
    v("offer", self.offer);
  }
};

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

bool DeferRebuild(Duration cost, Duration age) {
  return cost >= kDeferMinCost && age < kDeferFactor * cost;
}

std::uint64_t Peer::PlacementVersion() const {
  ReaderLock lock(&placement_mu_);
  return placement_version_;
}

StorageOffer Peer::Storage() {
  const std::string key = std::to_string(PlacementVersion()) + "/" +
                          std::to_string(policy_version_.load()) + "/" +
                          std::to_string(members_version_.load()) + "/" + url();
  const std::uint64_t revision = store_->Revision();
  const std::uint64_t objects = store_->ObjectsVersion();
  // Held across the build: concurrent callers wait for one build and share it.
  MutexLock lock(&offer_mu_);
  if (offer_set_ && key == offer_key_) {
    const Duration age = env_.clock->Now() - offer_at_;
    if ((revision == offer_revision_ && (objects == offer_objects_ || age < kOfferObjectsWindow)) ||
        DeferRebuild(offer_cost_, age)) {
      return offer_;
    }
  }
  const MonoTime start = env_.clock->Now();
  StorageOffer offer = ComputeStorage();
  offer_cost_ = env_.clock->Now() - start;
  offer_set_ = true;
  offer_key_ = key;
  offer_revision_ = revision;
  offer_objects_ = objects;
  offer_at_ = start;
  offer_ = offer;
  return offer;
}

std::shared_ptr<const std::vector<store::RecordRef>> Peer::StorageRecords() {
  const std::pair<std::uint64_t, std::uint64_t> key{store_->Revision(), PlacementVersion()};
  MutexLock lock(&records_mu_);
  if (records_set_ && records_key_ == key) return records_;
  records_ = ComputeStorageRecords();
  records_key_ = key;
  records_set_ = true;
  return records_;
}

bool Peer::UsesDedicatedQuota(const StoragePolicy& policy) const {
  return policy.mode == kModeBalanced && config_.durable && !coordinator_ &&
         policy.Workspaces().empty();
}

Offers Peer::KnownOffers() const {
  ReaderLock lock(&policy_mu_);
  return offers_;
}

void Peer::MergeOffers(std::string_view answer, const std::string& peer_id) {
  auto listing = json::Read<RawListing>(answer);
  if (!listing) return;
  auto offer = json::Read<StorageOffer>(listing->offer.text);
  if (!offer || offer->id != peer_id || !Valid(*offer)) return;
  // Checked before the lock: signatures are the costly part.
  std::vector<StorageOffer> candidates;
  if (listing->known) {
    for (const auto& raw : *listing->known) {
      auto known = json::Read<StorageOffer>(raw.text);
      if (known && known->id != id_ && Valid(*known)) candidates.push_back(std::move(*known));
    }
  }
  if (offer->id != id_) candidates.push_back(std::move(*offer));

  WriterLock lock(&policy_mu_);
  bool changed = false;
  for (auto& candidate : candidates) {
    auto it = offers_.find(candidate.id);
    bool member_changed = false;
    if (it == offers_.end()) {
      if (offers_.size() >= kMaxKnownOffers) continue;
      member_changed = true;
      std::string id = candidate.id;
      offers_.emplace(std::move(id), std::move(candidate));
    } else {
      member_changed = json::Write(it->second.policy) != json::Write(candidate.policy);
      it->second = std::move(candidate);
    }
    if (member_changed) {
      members_version_.fetch_add(1);
      changed = true;
    }
  }
  // Byte counts alone wait for the next save; a failed save is retried with the next change.
  if (changed) (void)store::atomicFile(*env_.disk, Path(kMembersFile), json::Write(offers_));
}

Task<Offers> Peer::LearnOffers(Context ctx, std::vector<PeerInfo> peers) {
  for (const auto& peer : peers) {
    if (ctx.Done()) break;
    RoundTripOptions options;
    options.peer_id = peer.id;
    auto answer = co_await RequestJSON(ctx.WithTimeout(kLearnTimeout), "GET",
                                       peer.url + "/api/mesh/v2/storage", "", options);
    if (!answer) continue;
    auto merge = [this, &answer, &peer] { MergeOffers(*answer, peer.id); };
    co_await RunBlocking(*env_.blocking, merge);
  }
  auto collect = [this] {
    Offers table = KnownOffers();
    table[id_] = Storage();
    return table;
  };
  co_return co_await RunBlocking(*env_.blocking, collect);
}

void Peer::LoadMembers() {
  // The file only caches what peers served: anything unreadable gives an empty table.
  auto text = env_.disk->ReadFile(Path(kMembersFile));
  if (!text) return;
  auto entries = json::Read<std::map<std::string, json::Raw>>(*text);
  if (!entries) return;
  Offers loaded;
  for (const auto& [id, raw] : *entries) {
    if (loaded.size() >= kMaxKnownOffers) break;
    auto offer = json::Read<StorageOffer>(raw.text);
    if (!offer || offer->id != id || id == id_ || !Valid(*offer)) continue;
    loaded.emplace(id, std::move(*offer));
  }
  WriterLock lock(&policy_mu_);
  offers_ = std::move(loaded);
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

Peer::OfferFigures Peer::ComputeOffer(bool keep_workspace) {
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

Result<> Peer::AcceptBlob(const record::Record& record, const record::Blob& chunk) {
  const StoragePolicy policy = Policy();
  if (policy.mode == kModeMirror) return {};
  if (owns(policy.Workspaces(), record)) return {};
  if (store_->HasBlob(chunk.hash, chunk.size)) return {};
  if (!UsesDedicatedQuota(policy)) {
    const StorageOffer& offer = AdmissionOffer();
    if (offer.foreign_limit_bytes < offer.foreign_bytes + chunk.size) {
      return Fail(Code::kPermission,
                  "balanced contribution limit reached; unused allocation is not workspace usage");
    }
    return {};
  }
  if (!store_->requireCanonical()) return {};
  const std::string& space = record.capability.Space();
  {
    ReaderLock lock(&placement_mu_);
    auto it = placement_records_.find(store::ItemKey(space, record.id));
    if (it != placement_records_.end() && it->second->record.signature == record.signature) {
      return {};
    }
  }
  if (store_->CanonicalAccepted(space, record.Hash())) return {};
  return Fail(Code::kPermission, "a committed file record must authorize this replica");
}

}  // namespace qtb::peer
