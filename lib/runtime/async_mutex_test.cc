#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/testing/block_on.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
using namespace std::chrono_literals;

class AsyncMutexTest : public ::testing::Test {
 protected:
  // Waits (briefly polling) until n callers are queued.
  void WaitForWaiters(std::size_t n) {
    ASSERT_TRUE(testing::Eventually([&] { return mu_.Waiting() >= n; }))
        << "only " << mu_.Waiting() << " of " << n << " lock waiters queued";
    ASSERT_EQ(mu_.Waiting(), n);
  }

  Runtime rt_{Runtime::Options{.io_threads = 4, .blocking_threads = 2}};
  AsyncMutex mu_;
};

// Locks, notes its turn and whether anyone else was inside, holds the lock across a real wait.
Task<Result<>> Turn(AsyncMutex* mu, BlockingPool* pool, int id, std::vector<int>* order,
                    std::atomic<int>* inside, std::atomic<int>* overlaps) {
  auto guard = co_await mu->Lock(Context().WithTimeout(30s));
  if (!guard) co_return Fail(guard.error());
  if (inside->fetch_add(1) != 0) ++*overlaps;
  order->push_back(id);  // Safe: only the holder touches it.
  co_await RunBlocking(*pool, [] { std::this_thread::sleep_for(1ms); });
  inside->fetch_sub(1);
  co_return Result<>{};
}

TEST_F(AsyncMutexTest, ServesWaitersOneAtATimeInArrivalOrder) {
  auto first = mu_.TryLock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mu_.TryLock()) << "held lock handed out twice";

  std::vector<int> order;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::future<Result<>>> done;
  constexpr int kWaiters = 24;
  for (int i = 0; i < kWaiters; ++i) {
    // Each on its own strand, so the only ordering is the lock's queue.
    done.push_back(net::co_spawn(rt_.MakeStrand(),
                                 Turn(&mu_, &rt_.blocking(), i, &order, &inside, &overlaps),
                                 net::use_future));
    WaitForWaiters(static_cast<std::size_t>(i) + 1);
  }
  first->Unlock();
  // Released, yet the queue keeps it: ownership passes straight to the first waiter.
  EXPECT_FALSE(mu_.TryLock());
  for (auto& f : done) EXPECT_TRUE(testing::Get(f, "a queued lock waiter's turn"));

  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mu_.Locked());
  EXPECT_EQ(mu_.Waiting(), 0u);
}

TEST_F(AsyncMutexTest, AWaitEndsWithItsContextAndLeavesTheQueue) {
  auto held = mu_.TryLock();
  ASSERT_TRUE(held);

  struct Case {
    std::string name;
    Context ctx;
    Code want;
    bool cancel_later;
  };
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  std::vector<Case> cases = {
      {"deadline passes while waiting", Context().WithTimeout(20ms), Code::kDeadline, false},
      {"cancelled while waiting", Context().WithCancel(), Code::kCancelled, true},
      {"already ended, lock held", cancelled, Code::kCancelled, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fut = net::co_spawn(rt_.MakeStrand(), mu_.Lock(c.ctx), net::use_future);
    if (c.cancel_later) {
      WaitForWaiters(1);
      c.ctx.Cancel();
    }
    auto r = testing::Get(fut, "the lock wait to end");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.want);
    EXPECT_EQ(mu_.Waiting(), 0u);
    EXPECT_TRUE(mu_.Locked());
  }

  // A given-up waiter does not swallow the next grant: the one behind it gets the lock.
  Context quitter = Context().WithCancel();
  auto gives_up = net::co_spawn(rt_.MakeStrand(), mu_.Lock(quitter), net::use_future);
  WaitForWaiters(1);
  auto stays =
      net::co_spawn(rt_.MakeStrand(), mu_.Lock(Context().WithTimeout(30s)), net::use_future);
  WaitForWaiters(2);
  quitter.Cancel();
  EXPECT_EQ(testing::Get(gives_up, "the cancelled lock wait to end").error().code,
            Code::kCancelled);
  held->Unlock();
  auto got = testing::Get(stays, "the waiter behind a given-up one to get the lock");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->owns_lock());
  got->Unlock();
  EXPECT_FALSE(mu_.Locked());

  // An ended context fails even when the lock is free, and takes nothing.
  auto r = BoundedBlockOn(rt_.executor(), mu_.Lock(cancelled));
  EXPECT_EQ(r.error().code, Code::kCancelled);
  EXPECT_FALSE(mu_.Locked());
}

TEST_F(AsyncMutexTest, IsNotReentrant) {
  auto r = BoundedBlockOn(rt_.MakeStrand(), [](AsyncMutex* mu) -> Task<Result<>> {
    auto outer = co_await mu->Lock(Context());
    if (!outer) co_return Fail(outer.error());
    auto inner = co_await mu->Lock(Context().WithTimeout(20ms));
    if (inner) co_return Fail("locked twice by one holder");
    co_return Fail(inner.error());
  }(&mu_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kDeadline);
  EXPECT_FALSE(mu_.Locked());
}

TEST_F(AsyncMutexTest, GuardsReleaseOnEveryPath) {
  {
    auto a = mu_.TryLock();
    ASSERT_TRUE(a);
    AsyncMutex::Guard moved = std::move(*a);
    EXPECT_FALSE(a->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    a.reset();  // The moved-from guard releases nothing.
    EXPECT_TRUE(mu_.Locked());
    AsyncMutex::Guard other;
    other = std::move(moved);
    EXPECT_TRUE(mu_.Locked());
    other.Unlock();
    other.Unlock();  // A second release does nothing.
    EXPECT_FALSE(mu_.Locked());
    auto b = mu_.TryLock();
    ASSERT_TRUE(b);
  }
  EXPECT_FALSE(mu_.Locked()) << "guard leaked at end of scope";

  // A failure inside the locked region still releases.
  auto r = BoundedBlockOn(rt_.executor(), [](AsyncMutex* mu) -> Task<Result<>> {
    auto g = co_await mu->Lock(Context());
    if (!g) co_return Fail(g.error());
    co_return Fail("step failed");
  }(&mu_));
  EXPECT_FALSE(r);
  EXPECT_FALSE(mu_.Locked());
}

// The lock arrives just as the deadline passes: whichever wins, no grant may be lost.
TEST_F(AsyncMutexTest, GrantsRacingDeadlinesAreNeverLost) {
  std::atomic<int> got{0}, timed_out{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 400; ++i) {
    done.push_back(net::co_spawn(
        rt_.MakeStrand(),
        [](AsyncMutex* mu, BlockingPool* pool, int n, std::atomic<int>* ok,
           std::atomic<int>* late) -> Task<void> {
          auto g =
              co_await mu->Lock(Context().WithTimeout(std::chrono::microseconds(50 * (n % 7))));
          if (!g) {
            ++*late;
            co_return;
          }
          ++*ok;
          if (n % 3 == 0) co_await RunBlocking(*pool, [] {});
        }(&mu_, &rt_.blocking(), i, &got, &timed_out),
        net::use_future));
  }
  for (auto& f : done) testing::Get(f, "a lock waiter with a short deadline to end");
  EXPECT_EQ(got.load() + timed_out.load(), 400);
  EXPECT_FALSE(mu_.Locked());
  EXPECT_EQ(mu_.Waiting(), 0u);
  EXPECT_TRUE(mu_.TryLock());
}

TEST_F(AsyncMutexTest, ClosingTheTaskGroupEndsAWait) {
  auto held = mu_.TryLock();
  ASSERT_TRUE(held);
  std::atomic<int> code{-1};
  TaskGroup group;
  // The background context never ends: only the group's Asio cancellation can stop the wait.
  group.Spawn(rt_.executor(), [](AsyncMutex* mu, std::atomic<int>* out) -> Task<void> {
    auto g = co_await mu->Lock(Context());
    *out = g ? -2 : static_cast<int>(g.error().code);
  }(&mu_, &code));
  WaitForWaiters(1);
  BoundedBlockOn(rt_.executor(), group.Close());
  EXPECT_EQ(code.load(), static_cast<int>(Code::kCancelled));
  EXPECT_EQ(mu_.Waiting(), 0u);
  held->Unlock();
  EXPECT_FALSE(mu_.Locked());
}

}  // namespace
}  // namespace qtb
