// The background loop on a manual clock: cycle timing, the cycle deadline, Run and Close.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"

namespace qtb::peer {
namespace {

using namespace std::chrono_literals;
using qtb::testing::Eventually;
using testing::PeerHarness;

// Records each cycle's start (seconds on the manual clock) and how it ended.
struct CycleLog {
  std::mutex mu;
  std::vector<long> starts;
  std::vector<std::string> ends;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  std::vector<long> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
};

// A cycle that takes `scripted` time per cycle (advancing the clock itself), or, for a negative
// entry, waits until its context ends.
CycleFn ScriptedCycle(CycleLog* log, ManualClock* clock, MonoTime start,
                      std::vector<Duration> scripted) {
  auto count = std::make_shared<std::size_t>(0);
  return [=](Context ctx) -> Task<void> {
    std::size_t i = (*count)++;
    int now_running = ++log->running;
    int seen = log->most_running.load();
    while (now_running > seen && !log->most_running.compare_exchange_weak(seen, now_running)) {
    }
    {
      std::lock_guard lock(log->mu);
      log->starts.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start).count());
    }
    Duration d = i < scripted.size() ? scripted[i] : Duration::zero();
    std::string end = "done";
    if (d < Duration::zero()) {
      auto r = co_await Sleep(ctx, RealClock(), 1h);
      end = r ? "slept" : r.error().message;
    } else if (d > Duration::zero()) {
      clock->Advance(d);
    }
    --log->running;
    std::lock_guard lock(log->mu);
    log->ends.push_back(end);
  };
}

TEST(PeerRun, ALongCycleIsFollowedByOneMoreAtOnceAndAStuckOneEndsAtThirtySeconds) {
  PeerHarness h;
  ManualClock clock;
  CycleLog log;
  PeerConfig config = h.Config();
  // Cycle 1 takes 12 s, cycle 2 none, cycle 3 is stuck.
  config.cycle = ScriptedCycle(&log, &clock, clock.Now(), {12s, 0s, -1s});
  auto peer = h.Open(config, &clock);
  ASSERT_TRUE(peer) << peer.error().message;
  const MonoTime start = clock.Now();
  (*peer)->Run();
  (*peer)->Run();  // A second call starts nothing.

  // Ticks at 5 and 10 passed during the first cycle: one more cycle at 12, then the next tick.
  ASSERT_TRUE(Eventually([&] { return log.Starts().size() == 2 && clock.PendingWakes() == 1; }))
      << log.Starts().size() << " " << clock.PendingWakes();
  EXPECT_EQ(log.Starts(), (std::vector<long>{0, 12}));
  clock.Advance(3s);  // 15: the stuck cycle starts; its deadline is 30 s later.
  ASSERT_TRUE(Eventually([&] { return log.Starts().size() == 3 && clock.PendingWakes() == 1; }));
  clock.Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.Ends().size(), 2u);
  clock.Advance(1s);  // 45
  // The stuck cycle is cancelled; a tick is waiting, so the next cycle starts at once (and takes
  // no time), then the loop waits for the tick at 50.
  ASSERT_TRUE(Eventually([&] { return log.Ends().size() == 4 && clock.PendingWakes() == 1; }));
  EXPECT_EQ(log.Ends()[2], "context cancelled");
  EXPECT_EQ(log.Starts(), (std::vector<long>{0, 12, 15, 45}));
  EXPECT_EQ(log.most_running.load(), 1);

  h.Close(**peer);
  EXPECT_TRUE((*peer)->closed());
  const auto cycles = log.Starts().size();
  (*peer)->Run();  // After Close: nothing.
  clock.Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.Starts().size(), cycles);
  (void)start;
}

TEST(PeerRun, CloseEndsARunningCycleAndWorksWithoutRun) {
  PeerHarness h;
  ManualClock clock;
  CycleLog log;
  PeerConfig config = h.Config();
  config.cycle = ScriptedCycle(&log, &clock, clock.Now(), {-1s});
  {
    auto idle = h.Open(config, &clock);
    ASSERT_TRUE(idle) << idle.error().message;
    h.Close(**idle);
    EXPECT_TRUE(log.Starts().empty());
  }
  auto peer = h.Open(config, &clock);
  ASSERT_TRUE(peer) << peer.error().message;
  (*peer)->Run();
  ASSERT_TRUE(Eventually([&] { return log.Starts().size() == 1; }));
  h.Close(**peer);
  EXPECT_EQ(log.Ends(), std::vector<std::string>{"context cancelled"});
}

}  // namespace
}  // namespace qtb::peer
