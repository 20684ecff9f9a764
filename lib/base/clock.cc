/*
 * Supplies real time from std::chrono and a manual time that moves only through Advance and
 * SetWall. The manual clock keeps its pending callbacks sorted by wake time, under the same mutex
 * as both of its times. Callbacks run only after that mutex is released, so they may call back
 * into the clock. The timestamp formatter works on a wall time alone and shares no state with the
 * clocks.
 */
#include "base/clock.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace qtb {

// The default drops fire without calling it. ManualClock numbers its wakes from 1, so 0 never
// names one of them.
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
    // Test and insertion share one lock, so no Advance can slip between them and leave a due wake
    // behind. A time equal to now_ counts as due, as it does in Advance.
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
  // The table is keyed by time, so finding an id takes a linear scan. A wake that Advance has
  // already taken out is not found, even if its callback has yet to run.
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
    // upper_bound includes wakes at exactly now_: one set for start + 10 s fires on Advance(10s).
    // Every callback of the batch sees the final time, not its own wake time.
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

std::string FormatTimestamp(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Whole days first (floored, so times before 1970 land on the right day), then the rest.
  const sys_days day = floor<days>(sys_time<nanoseconds>(ns));
  const year_month_day ymd(day);
  // Flooring keeps the rest non-negative: -1 ms gives day -1 and a rest of 86,399.999 s, hence
  // 23:59:59.999.
  const nanoseconds rest = ns - duration_cast<nanoseconds>(day.time_since_epoch());
  const hh_mm_ss<nanoseconds> clock(rest);
  char head[48];
  std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = head;
  long long fraction = clock.subseconds().count();
  if (fraction != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 1 ns becomes 000000001, and 100 ms becomes
    // 100000000, which is then trimmed to 1.
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string text = digits;
    while (!text.empty() && text.back() == '0') text.pop_back();
    out += "." + text;
  }
  out += "Z";
  return out;
}

}  // namespace qtb
