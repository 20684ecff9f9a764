/*
 * Keeps one entry per chunk hash and compares it with the caller's now, so an entry is either
 * deferred or due.
 */
#include "mesh/peer/reclaim/backoff.h"

#include <algorithm>

namespace qtb::peer {

bool PruneBackoff::Deferred(const std::string& hash, MonoTime now) const {
  MutexLock lock(&mu_);
  auto it = retries_.find(hash);
  return it != retries_.end() && it->second.due > now;
}

void PruneBackoff::Defer(const std::string& hash, MonoTime now) {
  MutexLock lock(&mu_);
  auto it = retries_.find(hash);
  // Repeated deferrals wait 60, 120, 240 and so on up to 1920 seconds, then 3600, since 3840 is
  // capped.
  const Duration delay = it == retries_.end()
                             ? kPruneFirstDelay
                             : std::min<Duration>(2 * it->second.delay, kPruneLongestDelay);
  retries_[hash] = Retry{now + delay, delay};
}

void PruneBackoff::Settle(const std::string& hash) {
  MutexLock lock(&mu_);
  retries_.erase(hash);
}

void PruneBackoff::Expire(MonoTime now) {
  MutexLock lock(&mu_);
  // With a delay of 60 s, an entry due at second 100 goes after 160; a later Defer starts at 60 s
  // again.
  std::erase_if(retries_,
                [now](const auto& entry) { return now > entry.second.due + entry.second.delay; });
}

bool PruneBackoff::Due(MonoTime now) const {
  MutexLock lock(&mu_);
  return std::any_of(retries_.begin(), retries_.end(),
                     [now](const auto& entry) { return entry.second.due <= now; });
}

}  // namespace qtb::peer
