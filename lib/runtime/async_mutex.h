#pragma once

// An exclusive lock that coroutines await instead of blocking a thread, for state that must stay
// locked across network or disk waits (a metadata transaction, a sweep of peer probes). Waiters
// are served strictly in arrival order; ownership passes straight from the releasing holder to
// the first waiter, so a late TryLock never overtakes the queue.
//
// A wait ends early, without the lock, when the caller's context is cancelled or its deadline
// passes (the context's own error: CancelledError() or DeadlineError(), which the filesystem
// layer reports as "unavailable"), or when the awaiting coroutine gets Asio terminal
// cancellation (CancelledError()). A waiter that gives up leaves the queue at once.
//
// Not re-entrant: a holder that locks again waits for itself until its context ends. Code that
// holds the lock calls the unlocked helpers directly.
//
// Thread safety: any method, any thread; guards may be released on any thread. The lock must
// outlive its guards and its waiters. Blocking: never.

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "runtime/runtime.h"

namespace qtb {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed (or at Unlock()). Movable, not copyable.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }

    // Releases early; later calls and the destructor do nothing.
    void Unlock();
    bool owns_lock() const { return mu_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  // Waits for the lock in arrival order. A context that has already ended fails at once, even
  // when the lock is free.
  Task<Result<Guard>> Lock(Context ctx) EXCLUDES(mu_);
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> TryLock() EXCLUDES(mu_);

  // For diagnostics and tests: whether the lock is held, and how many wait for it.
  bool Locked() const EXCLUDES(mu_);
  std::size_t Waiting() const EXCLUDES(mu_);

 private:
  struct Waiter;
  template <class Handler>
  struct WaiterFor;
  struct Initiate;

  // Waits in the queue; only Asio cancellation ends this wait early.
  Task<Result<Guard>> Enqueue();
  // Passes the lock to the first waiter, or frees it.
  void Release() EXCLUDES(mu_);
  // Removes a waiter that gave up; a waiter already served keeps its grant.
  void Abandon(const std::shared_ptr<Waiter>& waiter) EXCLUDES(mu_);

  mutable Mutex mu_;  // Guards the state below; never held while a waiter is completed.
  bool locked_ GUARDED_BY(mu_) = false;
  std::list<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);  // Arrival order.
};

}  // namespace qtb
