#pragma once

// The back-offs of pruning: a chunk whose removal was not confirmed (two peers did not prove
// their copies) waits before it is tried again, the wait doubling from the first delay up to the
// longest. Kept in memory only: a restarted node tries every chunk again.
//
// Thread safety: any method, any thread; each holds the lock for one lookup or update, never
// across a request or another lock.

#include <map>
#include <string>

#include "base/clock.h"
#include "base/sync.h"

namespace qtb::peer {

inline constexpr Duration kPruneFirstDelay = std::chrono::seconds(60);
inline constexpr Duration kPruneLongestDelay = std::chrono::seconds(3600);

class PruneBackoff {
 public:
  // True when the chunk has a back-off whose due time is after now.
  bool Deferred(const std::string& hash, MonoTime now) const EXCLUDES(mu_);
  // Records the chunk's next back-off step from now.
  void Defer(const std::string& hash, MonoTime now) EXCLUDES(mu_);
  // Drops the chunk's back-off.
  void Settle(const std::string& hash) EXCLUDES(mu_);
  // Drops every back-off not tried again within one more delay after its due time.
  void Expire(MonoTime now) EXCLUDES(mu_);
  // True when some chunk's back-off is due at now.
  bool Due(MonoTime now) const EXCLUDES(mu_);

 private:
  // When a chunk may be tried again, and the delay that led there.
  struct Retry {
    MonoTime due{};
    Duration delay{0};
  };
  mutable Mutex mu_;
  std::map<std::string, Retry> retries_ GUARDED_BY(mu_);  // By chunk hash.
};

}  // namespace qtb::peer
