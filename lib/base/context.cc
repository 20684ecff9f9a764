/*
 * Spreads cancellation by having each child register a callback with its parent that cancels the
 * child in turn. The links are weak in both directions, so neither parent nor child keeps the
 * other alive. Deadlines travel differently: a child copies the parent's when it is made, and
 * Check compares it with the real clock.
 */
#include "base/context.h"

#include <map>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace qtb {

struct ContextState {
  Mutex mu;  // Guards everything below.
  bool cancelled GUARDED_BY(mu) = false;
  std::optional<MonoTime> deadline;  // Constant after construction.
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  Context::Registration parent;  // Keeps this child linked to its parent's cancellation.

  void Cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      MutexLock lock(&mu);
      if (cancelled) return;
      cancelled = true;
      // Emptying the table under the lock lets each callback run at most once. The calls follow
      // after unlocking, in order of registration, so a callback may use this context or reset its
      // Registration without deadlock.
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

Error CancelledError() { return Error::Of(Code::kCancelled, "context cancelled"); }
Error DeadlineError() { return Error::Of(Code::kDeadline, "context deadline exceeded"); }

Context Context::WithCancel() const {
  auto child = std::make_shared<ContextState>();
  if (state_) child->deadline = state_->deadline;
  std::weak_ptr<ContextState> weak = child;
  // When the parent is already cancelled, this runs the lambda at once, so the child starts out
  // cancelled with an empty registration.
  child->parent = OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return Context(std::move(child));
}

Context Context::WithDeadline(MonoTime at) const {
  Context child = WithCancel();
  // Written before the caller gets the handle, which is why later reads need no lock. Cancel may
  // already run through the parent, but it does not touch the deadline.
  if (!child.state_->deadline || at < *child.state_->deadline) child.state_->deadline = at;
  return child;
}

void Context::Cancel() const {
  if (state_) state_->Cancel();
}

bool Context::Cancelled() const {
  if (!state_) return false;
  MutexLock lock(&state_->mu);
  return state_->cancelled;
}

std::optional<MonoTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Result<> Context::Check() const {
  if (!state_) return {};
  // Cancellation is tested first, so it wins when the deadline has passed as well.
  if (Cancelled()) return Fail(CancelledError());
  if (state_->deadline && RealClock()->Now() >= *state_->deadline) return Fail(DeadlineError());
  return {};
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    MutexLock lock(&state_->mu);
    // Without one lock over test and insertion, Cancel could empty the table in between and fn
    // would never run.
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Removes the callback held so far before taking over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    MutexLock lock(&s->mu);
    // Does nothing when Cancel has already taken the callback out of the table.
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace qtb
