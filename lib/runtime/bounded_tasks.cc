#include "runtime/bounded_tasks.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

namespace qtb {
namespace {

namespace net = boost::asio;

struct Queue {
  Queue(Executor ex, std::vector<BoundedJob> list, std::size_t workers)
      : jobs(std::move(list)), left(workers), done(ex, 1) {}
  std::vector<BoundedJob> jobs;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left;  // Workers still running.
  // Told once, by the last worker to end.
  net::experimental::concurrent_channel<void(boost::system::error_code)> done;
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
  auto ex = co_await net::this_coro::executor;
  auto queue = std::make_shared<Queue>(ex, std::move(jobs), width);
  for (std::size_t i = 0; i < width; ++i) {
    net::co_spawn(ex, Worker(queue), [queue](std::exception_ptr) {
      if (queue->left.fetch_sub(1) == 1) {
        (void)queue->done.try_send(boost::system::error_code{});
      }
    });
  }
  // The jobs refer to the caller's state, so the wait is not cut short by Asio cancellation: the
  // jobs end through their own contexts.
  (void)co_await queue->done.async_receive(
      net::bind_cancellation_slot(net::cancellation_slot(), net::as_tuple(net::use_awaitable)));
}

}  // namespace qtb
