#include "runtime/async_mutex.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace qtb {

namespace net = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    mu_ = std::exchange(other.mu_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() {
  if (AsyncMutex* mu = std::exchange(mu_, nullptr)) mu->Release();
}

// One queued Lock() call. `state` and `position` are guarded by the owning lock's mu_.
struct AsyncMutex::Waiter {
  enum class State { kNew, kQueued, kDone };
  virtual ~Waiter() = default;
  // Resumes the waiter on its own executor, with the lock or with CancelledError(). Called once,
  // without mu_ held.
  virtual void Complete(AsyncMutex* mu, bool granted) = 0;

  State state = State::kNew;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

template <class Handler>
struct AsyncMutex::WaiterFor final : AsyncMutex::Waiter {
  explicit WaiterFor(Handler h)
      : slot(net::get_associated_cancellation_slot(h)),
        work(net::make_work_guard(net::get_associated_executor(h))),
        handler(std::move(h)) {}

  void Complete(AsyncMutex* mu, bool granted) override {
    auto ex = work.get_executor();
    // The grant becomes a Guard only when the handler runs: a completion dropped unrun (its
    // executor shut down) then leaves the lock held rather than releasing into a dying context.
    net::post(ex, [h = std::move(handler), s = slot, w = std::move(work), mu, granted]() mutable {
      // Our slot handler may not outlive the operation: the slot can be reused by the next one.
      if (s.is_connected()) s.clear();
      if (granted) {
        std::move(h)(Result<Guard>(Guard(mu)));
      } else {
        std::move(h)(Result<Guard>(Fail(CancelledError())));
      }
    });
  }

  net::cancellation_slot slot;
  net::executor_work_guard<net::associated_executor_t<Handler>> work;
  Handler handler;
};

struct AsyncMutex::Initiate {
  AsyncMutex* mu;

  template <class Handler>
  void operator()(Handler handler) const {
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    // Hooked up before the waiter is published: once it is in the queue another thread may
    // complete it, and the operation (with its slot) may be gone by the time we return.
    if (waiter->slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      AsyncMutex* m = mu;
      waiter->slot.assign([m, weak](net::cancellation_type) {
        if (auto w = weak.lock()) m->Abandon(w);
      });
    }
    bool granted = false;
    {
      MutexLock lock(&mu->mu_);
      if (waiter->state == Waiter::State::kDone) {
        // Cancelled while being set up.
      } else if (!mu->locked_) {
        mu->locked_ = true;
        waiter->state = Waiter::State::kDone;
        granted = true;
      } else {
        waiter->state = Waiter::State::kQueued;
        waiter->position = mu->waiters_.insert(mu->waiters_.end(), waiter);
        return;
      }
    }
    waiter->Complete(mu, granted);
  }
};

Task<Result<AsyncMutex::Guard>> AsyncMutex::Enqueue() {
  return net::async_initiate<const net::use_awaitable_t<>, void(Result<Guard>)>(Initiate{this},
                                                                                net::use_awaitable);
}

Task<Result<AsyncMutex::Guard>> AsyncMutex::Lock(Context ctx) {
  if (auto live = ctx.Check(); !live) co_return Fail(live.error());
  if (auto guard = TryLock()) co_return std::move(*guard);
  co_return co_await Await(ctx, Enqueue());
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  MutexLock lock(&mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::Release() {
  std::shared_ptr<Waiter> next;
  {
    MutexLock lock(&mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->state = Waiter::State::kDone;
  }
  // locked_ stays true: the lock passes straight to the waiter.
  next->Complete(this, true);
}

void AsyncMutex::Abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    MutexLock lock(&mu_);
    switch (waiter->state) {
      case Waiter::State::kNew:
        waiter->state = Waiter::State::kDone;  // Initiate completes it.
        return;
      case Waiter::State::kDone:
        return;  // Already served; the grant stands.
      case Waiter::State::kQueued:
        waiters_.erase(waiter->position);
        waiter->state = Waiter::State::kDone;
        break;
    }
  }
  waiter->Complete(this, false);
}

bool AsyncMutex::Locked() const {
  MutexLock lock(&mu_);
  return locked_;
}

std::size_t AsyncMutex::Waiting() const {
  MutexLock lock(&mu_);
  return waiters_.size();
}

}  // namespace qtb
