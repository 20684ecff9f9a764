#include "mesh/peer/placement/members.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qtb::peer {
namespace {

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

}  // namespace

KnownMembers::KnownMembers(store::Disk& disk, std::string path, std::string self_id)
    : disk_(disk), path_(std::move(path)), self_id_(std::move(self_id)) {}

void KnownMembers::Load() {
  // The file only caches what peers served: anything unreadable gives an empty table.
  auto text = disk_.ReadFile(path_);
  if (!text) return;
  auto entries = json::Read<std::map<std::string, json::Raw>>(*text);
  if (!entries) return;
  Offers loaded;
  for (const auto& [id, raw] : *entries) {
    if (loaded.size() >= kMaxKnownOffers) break;
    auto offer = json::Read<StorageOffer>(raw.text);
    if (!offer || offer->id != id || id == self_id_ || !Valid(*offer)) continue;
    loaded.emplace(id, std::move(*offer));
  }
  WriterLock lock(&mu_);
  offers_ = std::move(loaded);
}

void KnownMembers::Merge(std::string_view answer, const std::string& peer_id) {
  auto listing = json::Read<RawListing>(answer);
  if (!listing) return;
  auto offer = json::Read<StorageOffer>(listing->offer.text);
  if (!offer || offer->id != peer_id || !Valid(*offer)) return;
  // Checked before the lock: signatures are the costly part.
  std::vector<StorageOffer> candidates;
  if (listing->known) {
    // No peer learns more than kMaxKnownOffers: entries past them are not even read.
    if (listing->known->size() > kMaxKnownOffers) listing->known->resize(kMaxKnownOffers);
    for (const auto& raw : *listing->known) {
      auto known = json::Read<StorageOffer>(raw.text);
      if (known && known->id != self_id_ && Valid(*known)) candidates.push_back(std::move(*known));
    }
  }
  if (offer->id != self_id_) candidates.push_back(std::move(*offer));

  WriterLock lock(&mu_);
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
      version_.fetch_add(1);
      changed = true;
    }
  }
  // Byte counts alone wait for the next save; a failed save is retried with the next change.
  if (changed) (void)store::atomicFile(disk_, path_, json::Write(offers_));
}

Offers KnownMembers::Table() const {
  ReaderLock lock(&mu_);
  return offers_;
}

}  // namespace qtb::peer
