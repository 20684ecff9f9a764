#include "runtime/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/wait.h"

namespace qtb {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Eventually;

// A loop on a 5 s ticker whose steps take the scripted times (by advancing the manual clock
// themselves); records the clock's time, in seconds since start, at each tick taken.
TEST(Ticker, FirstTickAtOnceThenOnTheStartsPhaseWithOneTickKept) {
  Runtime rt;
  ManualClock clock;
  const MonoTime start = clock.Now();
  std::mutex mu;
  std::vector<long> ticks;
  auto at = [&] {
    std::lock_guard lock(mu);
    return ticks;
  };
  Context ctx = Context().WithCancel();
  const std::vector<Duration> steps = {12s, 0s, 1s, 13s, 0s};
  auto done = net::co_spawn(
      rt.MakeStrand(),
      [&]() -> Task<Result<>> {
        Ticker ticker(&clock, 5s);
        for (std::size_t i = 0;; ++i) {
          if (auto r = co_await ticker.Next(ctx); !r) co_return r;
          {
            std::lock_guard lock(mu);
            ticks.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count());
          }
          if (i < steps.size()) clock.Advance(steps[i]);
        }
      },
      net::use_future);

  // 0: at once; the 12 s step missed the ticks at 5 and 10: one is kept, so 12 at once; then the
  // phase holds: 15.
  ASSERT_TRUE(Eventually([&] { return at().size() == 2 && clock.PendingWakes() == 1; }));
  EXPECT_EQ(at(), (std::vector<long>{0, 12}));
  clock.Advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(at().size(), 2u);
  clock.Advance(1s);
  // 15, then a 1 s step, so 20; a 13 s step from 20 passes 25 and 30: one tick kept, 33 at once,
  // then 35.
  ASSERT_TRUE(Eventually([&] { return at().size() == 3 && clock.PendingWakes() == 1; }));
  clock.Advance(4s);
  ASSERT_TRUE(Eventually([&] { return at().size() == 5 && clock.PendingWakes() == 1; }));
  EXPECT_EQ(at(), (std::vector<long>{0, 12, 15, 20, 33}));
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return at().size() == 6 && clock.PendingWakes() == 1; }));
  EXPECT_EQ(at().back(), 35);

  ctx.Cancel();
  auto r = testing::Get(done, "the ticker's loop to end once cancelled");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kCancelled);
}

}  // namespace
}  // namespace qtb
