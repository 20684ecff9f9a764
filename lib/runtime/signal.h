#pragma once

// A signal raised once, which coroutines await with a context: the end of one piece of work that
// several waits may depend on (a chunk fetched ahead of a reader, a piece encrypted on the
// blocking pool). Raising it from any thread releases every waiter, present and later.
//
// Thread safety: any method, any thread. The signal must outlive its waiters. Blocking: never.

#include "base/context.h"
#include "base/error.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb {

class Signal {
 public:
  // The signal starts lowered: its lock is held until Raise.
  Signal() : held_(*mu_.TryLock()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal; later calls do nothing. Call it from the one task that owns the work.
  void Raise() { held_.Unlock(); }

  // Ends when the signal is raised, or with ctx's error when ctx ends first (when both have
  // happened, either outcome). Each waiter takes the lock in turn and hands it straight on.
  Task<Result<>> Wait(Context ctx) {
    auto guard = co_await mu_.Lock(std::move(ctx));
    if (!guard) co_return Fail(guard.error());
    co_return Result<>{};
  }

 private:
  AsyncMutex mu_;
  AsyncMutex::Guard held_;
};

}  // namespace qtb
