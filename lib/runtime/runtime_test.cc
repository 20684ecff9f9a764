#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "base/testing/wait.h"
#include "runtime/testing/block_on.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.io_threads = 3, .blocking_threads = 2}};
};

TEST_F(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
  auto strand = net::make_strand(rt_.io());
  auto result = BoundedBlockOn(strand, [&]() -> Task<std::string> {
    std::string trace;
    for (int i = 0; i < 20; ++i) {
      if (!strand.running_in_this_thread()) co_return "not on the strand before";
      auto caller = std::this_thread::get_id();
      auto [value, worker] = co_await RunBlocking(
          rt_.blocking(), [i] { return std::make_pair(i * 2, std::this_thread::get_id()); });
      if (worker == caller) co_return "ran on the caller's thread";
      if (value != i * 2) co_return "wrong value";
      if (!strand.running_in_this_thread()) co_return "not on the strand after";
      co_await RunBlocking(rt_.blocking(), [] {});
      if (!strand.running_in_this_thread()) co_return "not on the strand after void";
      // Move-only results travel too.
      Result<std::unique_ptr<int>> owned = co_await RunBlocking(
          rt_.blocking(),
          [i]() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(i); });
      if (!owned || **owned != i) co_return "lost a move-only result";
    }
    co_return "ok";
  }());
  EXPECT_EQ(result, "ok");
}

// A loop that waits forever until cancelled, counting how it ended.
Task<void> Forever(std::atomic<int>* ended, Context ctx) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, 1h);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  if (ec == net::error::operation_aborted && ctx.Cancelled()) ++*ended;
}

TEST_F(RuntimeTest, TaskGroupCloseCancelsAndAwaitsEveryLoop) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(group.Spawn(rt_.executor(), Forever(&ended, group.context())));
  EXPECT_EQ(group.size(), 10u);
  BoundedBlockOn(rt_.executor(), group.Close());
  EXPECT_EQ(ended.load(), 10);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.Spawn(rt_.executor(), Forever(&ended, group.context())));
  // Closing an empty group returns at once.
  BoundedBlockOn(rt_.executor(), group.Close());
}

// A Spawn racing a Cancel from another thread: the task's cancellation must not reach it before
// it has started, or Asio throws from its first wait and the process ends ("co_await: Operation
// canceled"). Each task ends quietly, by the group's cancellation or at once when started late.
TEST_F(RuntimeTest, TaskGroupCancelRacingSpawnEndsEveryTaskQuietly) {
  for (int round = 0; round < 300; ++round) {
    TaskGroup group;
    std::atomic<int> spawned{0};
    std::atomic<int> ended{0};
    std::atomic<bool> spawner_done{false};
    std::thread spawner([&] {
      while (group.Spawn(rt_.executor(), Forever(&ended, group.context()))) ++spawned;
      spawner_done = true;
    });
    const bool started = qtb::testing::Eventually([&] { return spawned.load() >= round % 7; });
    group.Cancel();
    // Spawn refuses once the group is cancelled, so the spawner ends; the join waits only then.
    if (!qtb::testing::Eventually([&] { return spawner_done.load(); })) {
      qtb::testing::Hung("the spawner's end after Cancel", qtb::testing::kHangBound,
                         qtb::testing::SourceLocation::current());
    }
    spawner.join();
    EXPECT_TRUE(started) << "the spawner did not start " << round % 7 << " tasks";
    group.Wait();
    EXPECT_EQ(group.size(), 0u);
  }
}

TEST_F(RuntimeTest, AwaitEndsTheWaitOnDeadlineOrCancelAndPassesResultsThrough) {
  auto slow = []() -> Task<Result<int>> {
    net::steady_timer timer(co_await net::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return Fail("aborted");
    co_return 1;
  };
  auto fast = []() -> Task<Result<int>> { co_return 7; };

  auto r = BoundedBlockOn(rt_.executor(), Await(Context().WithTimeout(30ms), slow()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kDeadline);

  Context ctx = Context().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  r = BoundedBlockOn(rt_.executor(), Await(ctx, slow()));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kCancelled);

  r = BoundedBlockOn(rt_.executor(), Await(Context().WithTimeout(1h), fast()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // A context that has already ended does not start the operation.
  r = BoundedBlockOn(rt_.executor(), Await(ctx, fast()));
  EXPECT_EQ(r.error().code, Code::kCancelled);
}

TEST_F(RuntimeTest, SleepOnAManualClockWakesOnlyWhenTheClockIsAdvanced) {
  ManualClock clock;
  std::atomic<bool> done{false};
  auto fut = net::co_spawn(
      rt_.MakeStrand(),
      [&]() -> Task<Result<>> {
        auto r = co_await Sleep(Context(), &clock, 120s);
        done = true;
        co_return r;
      },
      net::use_future);
  ASSERT_TRUE(testing::Eventually([&] { return clock.PendingWakes() != 0; }))
      << "the sleep never registered its wake";
  clock.Advance(119s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  EXPECT_TRUE(testing::Get(fut, "the sleep to end once its time came").has_value());

  // The context still bounds a manual sleep, and a real sleep ends early on cancel.
  auto r = BoundedBlockOn(rt_.executor(), Sleep(Context().WithTimeout(20ms), &clock, 1h));
  EXPECT_EQ(r.error().code, Code::kDeadline);
  r = BoundedBlockOn(rt_.executor(), Sleep(Context(), RealClock(), 5ms));
  EXPECT_TRUE(r.has_value());
  TaskGroup group;
  std::atomic<int> code{-1};
  // A coroutine lambda must not capture: its closure dies before the task runs.
  group.Spawn(rt_.executor(), [](std::atomic<int>* out) -> Task<void> {
    auto s = co_await Sleep(Context(), RealClock(), 1h);
    *out = static_cast<int>(s.error().code);
  }(&code));
  std::this_thread::sleep_for(10ms);
  BoundedBlockOn(rt_.executor(), group.Close());
  EXPECT_EQ(code.load(), static_cast<int>(Code::kCancelled));
}

}  // namespace
}  // namespace qtb
