#pragma once

// A context carries cancellation and a deadline down a call chain into every network wait, like
// a request scope: cancelling a context cancels all contexts made from it. Contexts are cheap
// handles to shared state; copies refer to the same context.
//
// Deadlines are points on the real monotonic clock (RealClock()->Now()). Explicit cancellation
// is pushed to waiters through OnCancel; a passed deadline is noticed by waiters that arm a
// timer for Deadline() (see base/runtime.h: Await, Sleep) and by Check().
//
// Thread safety: every method may be called from any thread. Blocking: never.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace qtb {

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that ends when this context ends or when the child's own Cancel() is called.
  Context WithCancel() const;
  // A cancellable child whose deadline is the earlier of `at` and this context's deadline.
  Context WithDeadline(MonoTime at) const;
  Context WithTimeout(Duration d) const { return WithDeadline(RealClock()->Now() + d); }

  // Cancels this context and every context made from it. No effect on the background context.
  void Cancel() const;

  bool Cancelled() const;
  std::optional<MonoTime> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const { return !Check().has_value(); }
  // Succeeds while the context is live; else Code::kCancelled "context cancelled" or
  // Code::kDeadline "context deadline exceeded".
  Result<> Check() const;

  // Calls fn once, from the thread that cancels (or at once, on this thread, when the context is
  // already cancelled). Destroying the Registration removes fn; fn may still be running on
  // another thread at that moment, so it should hold what it touches by shared ownership.
  // Deadlines do not call fn.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<struct ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<struct ContextState> state_;  // Null for the background context.
};

Error CancelledError();
Error DeadlineError();

}  // namespace qtb
