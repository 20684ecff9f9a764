/*
 * Checks manual time, context cancellation and timestamp formatting without sleeping. Wakes append
 * letters to a string, so one comparison shows both which of them fired and in what order. The
 * context tests count callback runs and place deadlines either far ahead or already in the past,
 * so no result depends on how fast the test runs.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"

namespace qtb {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceFiresDueWakesInTimeOrderAndCancelledOnesNever) {
  ManualClock clock;
  MonoTime start = clock.Now();
  WallTime wall = clock.Wall();
  std::string fired;
  clock.ScheduleWake(start + 30s, [&] { fired += "c"; });
  clock.ScheduleWake(start + 10s, [&] { fired += "a"; });
  auto dropped = clock.ScheduleWake(start + 20s, [&] { fired += "x"; });
  // Shares its time with the dropped wake, which shows that cancelling goes by id and leaves
  // others at the same instant alone.
  clock.ScheduleWake(start + 20s, [&] { fired += "b"; });
  EXPECT_TRUE(clock.CancelWake(dropped));
  // The first call removed the entry, so there is nothing left to drop.
  EXPECT_FALSE(clock.CancelWake(dropped));

  clock.Advance(9s);
  EXPECT_EQ(fired, "");
  clock.Advance(11s);  // t = 20 s: a and b are due.
  EXPECT_EQ(fired, "ab");
  EXPECT_EQ(clock.PendingWakes(), 1u);
  // Jumps far past the last wake at 30 s. The total is 9 s + 11 s + 1 h, and both clocks must show
  // it.
  clock.Advance(1h);
  EXPECT_EQ(fired, "abc");
  EXPECT_EQ(clock.Now() - start, 1h + 20s);
  EXPECT_EQ(clock.Wall() - wall, 1h + 20s);

  // A wake that is already due fires at once, on the caller's thread.
  clock.ScheduleWake(clock.Now(), [&] { fired += "!"; });
  EXPECT_EQ(fired, "abc!");
  // The wall clock may be set back without moving monotonic time.
  MonoTime now = clock.Now();
  clock.SetWall(wall - 1h);
  EXPECT_EQ(clock.Wall(), wall - 1h);
  EXPECT_EQ(clock.Now(), now);
}

TEST(Context, CancellationFlowsToChildrenOnlyAndCallbacksRunOnce) {
  Context background;
  EXPECT_TRUE(background.Check().has_value());
  // A background context has no shared state, so there is nothing to mark as cancelled.
  background.Cancel();  // No effect.
  EXPECT_FALSE(background.Done());

  Context parent = background.WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = parent.WithCancel();
  int parent_calls = 0, grandchild_calls = 0, removed_calls = 0;
  auto r1 = parent.OnCancel([&] { ++parent_calls; });
  auto r2 = grandchild.OnCancel([&] { ++grandchild_calls; });
  {
    // The inner scope destroys r3 before anything is cancelled, so its count must stay 0.
    auto r3 = child.OnCancel([&] { ++removed_calls; });
  }  // Unregistered here.

  sibling.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(sibling.Check().error().code, Code::kCancelled);

  parent.Cancel();
  // The repeat finds the cancelled flag set and returns early, which keeps the counts at 1.
  parent.Cancel();
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(grandchild_calls, 1);
  EXPECT_EQ(removed_calls, 0);
  EXPECT_TRUE(child.Cancelled());
  // The grandchild also has a deadline an hour away, but it was ended through two levels of
  // parents and reports cancellation.
  EXPECT_EQ(grandchild.Check().error(), CancelledError());

  // Registering on an ended context calls back at once.
  int late = 0;
  auto r4 = grandchild.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineIsTheEarliestOfTheChainAndReportsItsOwnError) {
  Context outer = Context().WithTimeout(1h);
  Context inner = outer.WithTimeout(2h);
  // The child asked for two hours but keeps the parent's one hour, down to the same time point.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // One millisecond in the past, so the deadline has passed without any waiting.
  Context passed = outer.WithDeadline(RealClock()->Now() - 1ms);
  EXPECT_LT(*passed.Deadline(), *outer.Deadline());
  EXPECT_EQ(passed.Check().error(), DeadlineError());
  // A passed deadline does not set the cancelled flag, and it does not reach up to the parent.
  EXPECT_FALSE(passed.Cancelled());
  EXPECT_FALSE(outer.Done());
}

TEST(FormatTimestamp, UTCWithTrailingFractionZerosDropped) {
  using namespace std::chrono;
  const WallTime at = WallTime(seconds(1'797'564'645));  // 2026-12-18T03:30:45Z
  const struct {
    nanoseconds fraction;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2026-12-18T03:30:45Z"},
      {nanoseconds(1), "2026-12-18T03:30:45.000000001Z"},
      {milliseconds(100), "2026-12-18T03:30:45.1Z"},
      {nanoseconds(999'999'999), "2026-12-18T03:30:45.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The 1 ns case needs a system clock that counts nanoseconds, since the cast to a coarser
    // duration would drop it.
    EXPECT_EQ(FormatTimestamp(at + duration_cast<WallTime::duration>(c.fraction)), c.want);
  }
  // Before 1970 the day is floored, not truncated towards the epoch.
  EXPECT_EQ(FormatTimestamp(WallTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace qtb
