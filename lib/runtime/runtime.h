#pragma once

// The asynchronous runtime: Boost.Asio with C++20 coroutines.
//
// A program owns one Runtime: an io_context run by a few threads for network I/O and a separate
// BlockingPool for disk, fsync and large crypto. Coroutines (boost::asio::awaitable) run on
// strands of the io_context; blocking work is reached with `co_await RunBlocking(pool, fn)`,
// which resumes the caller on its own executor (its strand). Owners of loops hold a TaskGroup
// whose Close() cancels and awaits them. Every network wait takes a Context (base/context.h);
// Await() and Sleep() end a wait when the context is cancelled or its deadline passes.
//
// Rules for coroutines: take parameters by value; never hold a Mutex across co_await.
// This header pulls in Asio: link qtb_runtime. Asio-free code uses base/context.h and
// base/clock.h only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace qtb {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// Threads for blocking work. Thread safety: any method, any thread.
class BlockingPool {
 public:
  explicit BlockingPool(int threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for queued work to finish, then joins the threads.
  ~BlockingPool();

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Lets queued work finish and joins the threads; later work is not run.
  void Join();

 private:
  boost::asio::thread_pool pool_;
};

// One io_context on `io_threads` threads plus a BlockingPool. The threads start in the
// constructor; Stop() (also called by the destructor) stops the io_context and joins every
// thread. Stop must not be called from a runtime thread.
class Runtime {
 public:
  struct Options {
    int io_threads = 2;
    int blocking_threads = 4;
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor executor() { return io_.get_executor(); }
  // A new strand on the io_context: handlers on one strand never run concurrently.
  Executor MakeStrand();
  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
};

// Runs task on ex and blocks the calling thread until it ends; returns its value. For main and
// tests only: never call it from a thread of the executor (that deadlocks).
template <class T>
T BlockOn(Executor ex, Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

namespace detail {
template <class R>
struct BlockingSignature {
  using type = void(R);
};
template <>
struct BlockingSignature<void> {
  using type = void();
};
}  // namespace detail

// Runs fn() on the pool and resumes the awaiting coroutine on its own executor (its strand) with
// fn's result. fn must not throw. The pool must outlive the wait. Cancelling the awaiting
// coroutine does not stop fn; the coroutine still resumes when fn returns.
template <class F>
auto RunBlocking(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     typename detail::BlockingSignature<R>::type>(
      [](auto handler, BlockingPool* p, F f) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(p->executor(), [h = std::move(handler), f = std::move(f),
                                          work = std::move(work)]() mutable {
          auto ex = work.get_executor();
          if constexpr (std::is_void_v<R>) {
            f();
            boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
          } else {
            R r = f();
            boost::asio::post(
                ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          }
          work.reset();
        });
      },
      boost::asio::use_awaitable, &pool, std::move(fn));
}

// Forwards Asio cancellation of the coroutine that owns slot (from this_coro::cancellation_state)
// to ctx, for as long as the bridge lives. Work spawned onto another strand is then awaited with
// UnboundAwaitable() and learns of cancellation through its context: this Boost's co_spawn posts a
// cancellation to the spawned strand, where it can run after the work has ended and freed the
// signal it emits on.
class CancellationBridge {
 public:
  CancellationBridge(boost::asio::cancellation_slot slot, Context ctx) : slot_(slot) {
    if (slot_.is_connected()) {
      slot_.assign([ctx = std::move(ctx)](boost::asio::cancellation_type) { ctx.Cancel(); });
    }
  }
  ~CancellationBridge() {
    if (slot_.is_connected()) slot_.clear();
  }
  CancellationBridge(const CancellationBridge&) = delete;
  CancellationBridge& operator=(const CancellationBridge&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

// The completion token for a spawn that Asio cancellation must not reach (see above).
inline auto UnboundAwaitable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                             boost::asio::use_awaitable);
}

// Loops owned by one object. Spawn starts a coroutine that Cancel()/Close() can stop: it gets
// Asio terminal cancellation (the wait it is in ends with operation_aborted) and the group's
// context() is cancelled. Close() cancels and then waits until every task has ended.
// Thread safety: any method, any thread. The group must outlive its tasks: Close() or Wait()
// before destroying it (the destructor waits, blocking, if tasks remain).
class TaskGroup {
 public:
  TaskGroup() : context_(Context().WithCancel()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts task on ex (use a strand for a loop that owns I/O objects). After Cancel() the task
  // is not started and false is returned.
  bool Spawn(Executor ex, Task<void> task) EXCLUDES(mu_);
  // Cancelled when the group is cancelled; hand it to the tasks.
  const Context& context() const { return context_; }
  // Asks every task to stop; does not wait.
  void Cancel() EXCLUDES(mu_);
  // Cancel(), then waits until every task has ended. Never from one of the group's own tasks
  // (it would wait for itself).
  Task<void> Close();
  // Blocking wait until every task has ended. Never from a thread of the tasks' executor.
  void Wait() EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

 private:
  struct Entry;
  void Finished(std::uint64_t id) EXCLUDES(mu_);

  const Context context_;
  mutable Mutex mu_;  // Guards the task table and the waiters.
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::list<std::shared_ptr<Entry>> tasks_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> waiters_ GUARDED_BY(mu_);
  std::condition_variable_any idle_;
};

namespace detail {
// Ends when ctx is cancelled or its deadline passes (or when the awaiting coroutine is
// cancelled).
Task<void> WaitDone(Context ctx);
}  // namespace detail

// Awaits op; if ctx is cancelled or its deadline passes first, op is cancelled (Asio terminal
// cancellation) and the result is CancelledError() or DeadlineError().
template <class T>
Task<Result<T>> Await(Context ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto live = ctx.Check(); !live) co_return Fail(live.error());
  auto r = co_await (std::move(op) || detail::WaitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  auto live = ctx.Check();
  co_return Fail(live ? CancelledError() : live.error());
}

// Sleeps for d on clock (a ManualClock wakes it when advanced far enough). Fails with the
// context's error if ctx ends first; cancelling the coroutine fails it with CancelledError().
Task<Result<>> Sleep(Context ctx, Clock* clock, Duration d);

// Cancels ctx once d has passed on clock, unless ctx ends first. Context deadlines run on the real
// clock; this is the deadline of work timed by another one (await it beside the work with ||).
Task<void> CancelAfter(Context ctx, Clock* clock, Duration d);

}  // namespace qtb
