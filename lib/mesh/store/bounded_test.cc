#include "mesh/store/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace qtb::store {
namespace {

TEST(RunBounded, EmptyListReturnsAtOnce) {
  // Whatever the worker count, an empty list must come back without waiting for work that never
  // arrives. The call runs on a thread of its own so that a hang fails here with the worker count
  // named, rather than as a time-out of the whole binary.
  for (int workers : {-1, 0, 1, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread([returned, workers] {
      RunBounded({}, workers);
      returned->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

TEST(RunBounded, NeverExceedsItsWorkersAndFinishesEverything) {
  struct Case {
    int tasks;
    int workers;
    int limit;
  } cases[] = {{20, 8, 8}, {20, 3, 3}, {5, 8, 8}, {6, 1, 1}, {6, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tasks << " tasks on " << c.workers << " workers");
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < c.tasks; ++i) {
      tasks.push_back([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        ++done;
      });
    }
    RunBounded(std::move(tasks), c.workers);
    EXPECT_EQ(done.load(), c.tasks);  // All finished before the return.
    EXPECT_EQ(running.load(), 0);
    EXPECT_LE(peak.load(), c.limit);
    EXPECT_GE(peak.load(), 1);
  }
}

TEST(RunBounded, OneWorkerRunsInListOrderOffTheCallersThread) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  RunBounded(std::move(tasks), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace qtb::store
