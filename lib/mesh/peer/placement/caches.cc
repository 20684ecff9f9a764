/*
 * Returns a stored result while the caller's key or revision still matches, and otherwise runs the
 * caller's build and stores what it gives. Offers and catalogs that were slow to build may also be
 * served after their revision moved; records are rebuilt at once on a new key.
 */
#include "mesh/peer/placement/caches.h"

namespace qtb::peer {

// A 100 ms build is reused until it is 2 s old; a 20 ms build is never deferred.
bool DeferRebuild(Duration cost, Duration age) {
  return cost >= kDeferMinCost && age < kDeferFactor * cost;
}

StorageOffer OfferCache::Get(const std::string& key, std::uint64_t revision, std::uint64_t objects,
                             const std::function<StorageOffer()>& build) {
  // Held across the build: concurrent callers wait for one build and share it.
  MutexLock lock(&mu_);
  if (set_ && key == key_) {
    const Duration age = clock_->Now() - at_;
    if ((revision == revision_ && (objects == objects_ || age < kOfferObjectsWindow)) ||
        DeferRebuild(cost_, age)) {
      return offer_;
    }
  }
  const MonoTime start = clock_->Now();
  StorageOffer offer = build();
  cost_ = clock_->Now() - start;
  set_ = true;
  key_ = key;
  revision_ = revision;
  objects_ = objects;
  at_ = start;
  offer_ = offer;
  return offer;
}

RecordsCache::Records RecordsCache::Get(Key key, const std::function<Records()>& build) {
  MutexLock lock(&mu_);
  if (set_ && key_ == key) return records_;
  records_ = build();
  key_ = key;
  set_ = true;
  return records_;
}

CatalogCache::Snapshot CatalogCache::Get(std::uint64_t revision,
                                         const std::function<Snapshot()>& build) {
  MutexLock lock(&mu_);
  // The revision compared is the snapshot's own. A null build result is not kept: the next call
  // builds again.
  if (catalog_ && (catalog_->revision == revision || DeferRebuild(cost_, clock_->Now() - at_))) {
    return catalog_;
  }
  const MonoTime start = clock_->Now();
  catalog_ = build();
  at_ = start;
  cost_ = clock_->Now() - start;
  return catalog_;
}

}  // namespace qtb::peer
