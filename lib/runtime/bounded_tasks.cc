#include "runtime/bounded_tasks.h"

#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

namespace qtb {
namespace {

namespace net = boost::asio;

struct Queue {
  explicit Queue(std::vector<BoundedJob> list) : jobs(std::move(list)) {}
  std::vector<BoundedJob> jobs;
  std::atomic<std::size_t> next{0};
};

Task<void> Worker(std::shared_ptr<Queue> queue) {
  for (;;) {
    const std::size_t i = queue->next.fetch_add(1);
    if (i >= queue->jobs.size()) co_return;
    Task<void> job = queue->jobs[i]();
    co_await std::move(job);
  }
}

}  // namespace

Task<void> RunBoundedTasks(std::vector<BoundedJob> jobs, std::size_t width) {
  if (jobs.empty()) co_return;
  if (width < 1) width = 1;
  if (width > jobs.size()) width = jobs.size();
  auto queue = std::make_shared<Queue>(std::move(jobs));
  auto ex = co_await net::this_coro::executor;
  using Op = decltype(net::co_spawn(ex, Worker(queue), net::deferred));
  std::vector<Op> workers;
  workers.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    workers.push_back(net::co_spawn(ex, Worker(queue), net::deferred));
  }
  // Jobs do not throw (failures are values); the exception slots are read only to finish.
  auto [order, errors] = co_await net::experimental::make_parallel_group(std::move(workers))
                             .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  (void)order;
  (void)errors;
}

}  // namespace qtb
