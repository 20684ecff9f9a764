#include "runtime/runtime.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace qtb {

namespace net = boost::asio;

BlockingPool::BlockingPool(int threads)
    : pool_(static_cast<std::size_t>(threads < 1 ? 1 : threads)) {}
BlockingPool::~BlockingPool() { Join(); }
void BlockingPool::Join() { pool_.join(); }

Runtime::Runtime(Options options)
    : io_(options.io_threads < 1 ? 1 : options.io_threads),
      work_(net::make_work_guard(io_)),
      blocking_(options.blocking_threads) {
  int n = options.io_threads < 1 ? 1 : options.io_threads;
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Stop(); }

Executor Runtime::MakeStrand() { return net::make_strand(io_); }

void Runtime::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.Join();
}

// ---- TaskGroup

struct TaskGroup::Entry {
  std::uint64_t id = 0;
  Executor executor;
  net::cancellation_signal signal;  // Emitted only on `executor`.
  bool done = false;                // Set on `executor` when the task ends.
};

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

namespace {
// Group tasks see cancellation as failed waits (operation_aborted), never as exceptions: Asio
// would otherwise throw from every co_await after the cancellation.
Task<void> Quiet(Task<void> task) {
  co_await net::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}
}  // namespace

bool TaskGroup::Spawn(Executor ex_in, Task<void> task) {
  // A strand serialises the task's completion with the cancellation posted by Cancel().
  Executor ex = net::make_strand(ex_in);
  auto entry = std::make_shared<Entry>();
  entry->executor = ex;
  // The spawn happens under the lock, so a Cancel() from another thread posts its cancellation
  // after the task's first step was posted to the same strand: the task starts (and Quiet turns
  // cancellation into failed waits) before the cancellation reaches it. Reaching it earlier, Asio
  // throws from the task's first wait and again outside the task, ending the process. (The
  // spawn runs nothing here: a new strand is never the calling thread's, so its start is posted.)
  MutexLock lock(&mu_);
  if (cancelled_) return false;
  entry->id = next_id_++;
  tasks_.push_back(entry);
  std::uint64_t id = entry->id;
  net::co_spawn(
      ex, Quiet(std::move(task)),
      net::bind_cancellation_slot(
          entry->signal.slot(), net::bind_executor(ex, [this, entry, id](std::exception_ptr e) {
            entry->done = true;
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& x) {
                Fatal(std::string("task ended by an exception: ") + x.what());
              } catch (...) {
                Fatal("task ended by an exception");
              }
            }
            Finished(id);
          })));
  return true;
}

void TaskGroup::Finished(std::uint64_t id) {
  std::vector<std::function<void()>> wake;
  {
    MutexLock lock(&mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if ((*it)->id == id) {
        tasks_.erase(it);
        break;
      }
    }
    if (tasks_.empty()) wake.swap(waiters_);
    // Notify under the lock: once it is released a waiter may destroy the group, so nothing
    // below may touch `this`.
    idle_.notify_all();
  }
  for (auto& w : wake) w();
}

void TaskGroup::Cancel() {
  std::list<std::shared_ptr<Entry>> tasks;
  {
    MutexLock lock(&mu_);
    cancelled_ = true;
    tasks = tasks_;
  }
  context_.Cancel();
  for (auto& entry : tasks) {
    // The signal belongs to the task's executor; emit there, and only while the task runs.
    net::post(entry->executor, [entry] {
      if (!entry->done) entry->signal.emit(net::cancellation_type::terminal);
    });
  }
}

Task<void> TaskGroup::Close() {
  Cancel();
  co_await net::async_initiate<const net::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> fire = [shared, work]() mutable {
          net::post(work.get_executor(), [shared]() mutable { std::move (*shared)(); });
        };
        {
          MutexLock lock(&mu_);
          if (!tasks_.empty()) {
            waiters_.push_back(std::move(fire));
            return;
          }
        }
        fire();
      },
      net::use_awaitable);
}

void TaskGroup::Wait() {
  mu_.Lock();
  while (!tasks_.empty()) idle_.wait(mu_);
  mu_.Unlock();
}

std::size_t TaskGroup::size() const {
  MutexLock lock(&mu_);
  return tasks_.size();
}

// ---- Waits bounded by a context

namespace detail {

Task<void> WaitDone(Context ctx) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  if (auto deadline = ctx.Deadline()) {
    timer->expires_at(*deadline);
  } else {
    timer->expires_at(net::steady_timer::time_point::max());
  }
  std::weak_ptr<net::steady_timer> weak = timer;
  auto reg = ctx.OnCancel([weak, ex] {
    net::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace detail

Task<void> CancelAfter(Context ctx, Clock* clock, Duration d) {
  Result<> slept = co_await Sleep(ctx, clock, d);
  if (slept) ctx.Cancel();
}

Task<Result<>> Sleep(Context ctx, Clock* clock, Duration d) {
  if (auto live = ctx.Check(); !live) co_return live;
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  std::optional<MonoTime> deadline = ctx.Deadline();
  std::uint64_t wake_id = 0;
  if (clock->Manual()) {
    timer->expires_at(deadline ? *deadline : net::steady_timer::time_point::max());
  } else {
    auto until = net::steady_timer::clock_type::now() + d;
    if (deadline && *deadline < until) {
      timer->expires_at(*deadline);
    } else {
      timer->expires_at(until);
      woken->store(true);  // Expiry of this timer is the wake-up itself.
    }
  }
  std::weak_ptr<net::steady_timer> weak = timer;
  auto cancel_timer = [weak, ex] {
    net::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  auto reg = ctx.OnCancel(cancel_timer);
  if (clock->Manual()) {
    wake_id = clock->ScheduleWake(clock->Now() + d, [woken, cancel_timer] {
      woken->store(true);
      cancel_timer();
    });
  }
  auto [ec] = co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  if (clock->Manual()) clock->CancelWake(wake_id);
  if (auto live = ctx.Check(); !live) co_return live;
  if (woken->load() && (!ec || clock->Manual())) co_return Result<>{};
  co_return Fail(CancelledError());
}

}  // namespace qtb
