#pragma once

// The steady-state caches of placement: this node's offer, the records whose chunks it stores,
// and a coordinator's own catalog. Each is rebuilt only when its inputs moved, and a costly build
// is reused for a while even then (the cost rule), so that a busy store does not spend its time
// walking itself.
//
// Thread safety: any method, any thread. Each cache holds its own lock across its build, so that
// concurrent callers wait for one build and share it; the caller reads the key's inputs before
// the call. Lock order: the offer cache before the records cache (an offer build reads the
// records), neither while the store's lock is held.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/store/store.h"

namespace qtb::peer {

// The cost rule of the steady-state caches: a build of at least this long is reused, although
// its inputs changed, while younger than kDeferFactor times its cost.
inline constexpr Duration kDeferMinCost = std::chrono::milliseconds(25);
inline constexpr int kDeferFactor = 20;
// Chunks stored or removed alone rebuild the cached offer at most this often.
inline constexpr Duration kOfferObjectsWindow = std::chrono::seconds(2);

// True when a cache build of this cost, started age ago, is reused although its inputs changed.
bool DeferRebuild(Duration cost, Duration age);

// This node's signed offer.
class OfferCache {
 public:
  // clock: must outlive the cache.
  explicit OfferCache(Clock* clock) : clock_(clock) {}

  // The cached offer when key (policy, members, placement, URL) is the cached one and either the
  // store is unchanged (chunk changes alone for up to 2 seconds) or the cost rule holds; else
  // build's, cached. Blocking when it builds.
  StorageOffer Get(const std::string& key, std::uint64_t revision, std::uint64_t objects,
                   const std::function<StorageOffer()>& build) EXCLUDES(mu_);

 private:
  Clock* const clock_;
  Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  std::string key_ GUARDED_BY(mu_);
  std::uint64_t revision_ GUARDED_BY(mu_) = 0;
  std::uint64_t objects_ GUARDED_BY(mu_) = 0;
  MonoTime at_ GUARDED_BY(mu_){};
  Duration cost_ GUARDED_BY(mu_){0};
  StorageOffer offer_ GUARDED_BY(mu_);
};

// The storage records, by store revision and placement version.
class RecordsCache {
 public:
  using Records = std::shared_ptr<const std::vector<store::RecordRef>>;
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  // The cached list when key is the cached one, else build's, cached. Blocking when it builds.
  Records Get(Key key, const std::function<Records()>& build) EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  Key key_ GUARDED_BY(mu_){0, 0};
  Records records_ GUARDED_BY(mu_);
};

// A coordinator's own catalog, by store revision and the cost rule.
class CatalogCache {
 public:
  using Snapshot = std::shared_ptr<const CatalogSnapshot>;
  // clock: must outlive the cache.
  explicit CatalogCache(Clock* clock) : clock_(clock) {}

  // The cached snapshot when it was built at revision or the cost rule holds, else build's,
  // cached. Blocking when it builds.
  Snapshot Get(std::uint64_t revision, const std::function<Snapshot()>& build) EXCLUDES(mu_);

 private:
  Clock* const clock_;
  Mutex mu_;
  Snapshot catalog_ GUARDED_BY(mu_);
  MonoTime at_ GUARDED_BY(mu_){};
  Duration cost_ GUARDED_BY(mu_){0};
};

}  // namespace qtb::peer
