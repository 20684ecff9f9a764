#include "base/clock.h"

#include <utility>
#include <vector>

namespace qtb {

std::uint64_t Clock::ScheduleWake(MonoTime, std::function<void()>) { return 0; }
bool Clock::CancelWake(std::uint64_t) { return false; }

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock* RealClock() {
  static SystemClock clock;
  return &clock;
}

ManualClock::ManualClock(WallTime wall) : now_(MonoTime(std::chrono::hours(1))), wall_(wall) {}

MonoTime ManualClock::Now() const {
  MutexLock lock(&mu_);
  return now_;
}

WallTime ManualClock::Wall() const {
  MutexLock lock(&mu_);
  return wall_;
}

std::uint64_t ManualClock::ScheduleWake(MonoTime at, std::function<void()> fire) {
  std::uint64_t id;
  {
    MutexLock lock(&mu_);
    id = next_id_++;
    if (at > now_) {
      wakes_.emplace(at, std::make_pair(id, std::move(fire)));
      return id;
    }
  }
  fire();
  return id;
}

bool ManualClock::CancelWake(std::uint64_t id) {
  MutexLock lock(&mu_);
  for (auto it = wakes_.begin(); it != wakes_.end(); ++it) {
    if (it->second.first == id) {
      wakes_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualClock::Advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    MutexLock lock(&mu_);
    if (d.count() > 0) {
      now_ += d;
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    auto end = wakes_.upper_bound(now_);
    for (auto it = wakes_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    wakes_.erase(wakes_.begin(), end);
  }
  for (auto& fire : due) fire();
}

void ManualClock::SetWall(WallTime wall) {
  MutexLock lock(&mu_);
  wall_ = wall;
}

std::size_t ManualClock::PendingWakes() const {
  MutexLock lock(&mu_);
  return wakes_.size();
}

}  // namespace qtb
