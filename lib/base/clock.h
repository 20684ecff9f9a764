#pragma once

// Time as the rest of the system sees it. Ages, intervals and time-outs are measured on the
// monotonic clock (Now); timestamps written to records use the wall clock (Wall). Code that
// waits on long timers or checks ages takes a Clock* so tests can drive time with ManualClock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/sync.h"

namespace qtb {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Thread safety: every method may be called from any thread. Blocking: never.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime Wall() const = 0;

  // Manual clocks do not pass by themselves: waits on them are woken by the clock, not by a
  // system timer. ScheduleWake calls fire (on the thread that advances the clock, or at once on
  // the calling thread when `at` is not in the future) and returns an id for CancelWake. Real
  // clocks return 0 here and callers use a system timer instead.
  virtual bool Manual() const { return false; }
  virtual std::uint64_t ScheduleWake(MonoTime at, std::function<void()> fire);
  // Drops a scheduled wake; true when it had not fired yet.
  virtual bool CancelWake(std::uint64_t id);
};

// The process's real clock: std::chrono::steady_clock and system_clock. Never null.
Clock* RealClock();

// A clock that moves only when told. Starts at an arbitrary monotonic point and at the given
// wall time. Advancing fires, in time order and outside the clock's lock, every wake whose time
// has come.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  MonoTime Now() const override EXCLUDES(mu_);
  WallTime Wall() const override EXCLUDES(mu_);
  bool Manual() const override { return true; }
  std::uint64_t ScheduleWake(MonoTime at, std::function<void()> fire) override EXCLUDES(mu_);
  bool CancelWake(std::uint64_t id) override EXCLUDES(mu_);

  // Moves both clocks forward by d (d >= 0) and fires the wakes that fall due.
  void Advance(Duration d) EXCLUDES(mu_);
  // Sets the wall clock only (it may go backwards, as a real one can); monotonic time stays.
  void SetWall(WallTime wall) EXCLUDES(mu_);
  // Number of wakes still scheduled; lets a test wait until a sleeper has gone to sleep.
  std::size_t PendingWakes() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;  // Guards the times and the wake table.
  MonoTime now_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::multimap<MonoTime, std::pair<std::uint64_t, std::function<void()>>> wakes_ GUARDED_BY(mu_);
};

// The wall time t in UTC as RFC 3339 with up to nine fractional digits, trailing zeros dropped
// (no fraction and no dot for a whole second), and the suffix "Z":
// "2026-12-18T03:04:05.1Z". The timestamp every writer puts into a created_at.
std::string FormatTimestamp(WallTime t);

}  // namespace qtb
