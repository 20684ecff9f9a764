/*
 * Runs RunBoundedTasks over sleeping jobs and checks how many are open at once, their start order
 * and that all finish. One thread alternates polling the io_context with advancing a manual clock,
 * so the jobs update the shared JobLog without locks.
 */
#include "runtime/bounded_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace qtb {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Jobs that wait on a manual clock, driven on one thread: the run is the same every time.
struct JobLog {
  std::vector<int> started;
  int open = 0;
  int most_open = 0;
  int finished = 0;
};

// Jobs 0 to 4 sleep 1, 3, 5, 2 and 4 ms, and the pattern repeats. They hold references, so `run`
// and `clock` must outlive them.
std::vector<BoundedJob> Jobs(JobLog& run, ManualClock& clock, int n) {
  std::vector<BoundedJob> jobs;
  for (int i = 0; i < n; ++i) {
    jobs.push_back([&run, &clock, i]() -> Task<void> {
      run.started.push_back(i);
      run.most_open = std::max(run.most_open, ++run.open);
      // Different lengths, so that workers free up out of order.
      (void)co_await Sleep(Context(), &clock, std::chrono::milliseconds(1 + (i * 7) % 5));
      --run.open;
      ++run.finished;
    });
  }
  return jobs;
}

TEST(BoundedTasksTest, WidthBoundsTheOpenJobsTakenInListOrder) {
  struct Case {
    int jobs;
    std::size_t width;
    int most_open;
  };
  // Width 8 over 5 jobs is cut to 5, width 0 is raised to 1, and an empty list returns without
  // opening a job.
  const std::vector<Case> cases = {
      {20, 8, 8}, {20, 3, 3}, {5, 8, 5}, {4, 0, 1}, {1, 1, 1}, {0, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.jobs << " jobs, width " << c.width);
    net::io_context io;
    ManualClock clock;
    JobLog run;
    auto done =
        net::co_spawn(io, RunBoundedTasks(Jobs(run, clock, c.jobs), c.width), net::use_future);
    for (int step = 0; step < 1000; ++step) {
      io.restart();
      io.poll();
      if (done.wait_for(0s) == std::future_status::ready) break;
      EXPECT_LE(run.open, c.most_open);
      // A wake that falls due only posts a timer cancel, so its job resumes at the next poll.
      clock.Advance(1ms);
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    std::vector<int> in_order(static_cast<std::size_t>(c.jobs));
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(run.started, in_order);
    EXPECT_EQ(run.finished, c.jobs);
    EXPECT_EQ(run.most_open, c.most_open);
  }
}

}  // namespace
}  // namespace qtb
