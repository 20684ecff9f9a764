#pragma once

// A deadline and a cancellation watch over the steps of one connection. When the armed deadline
// passes or the context is cancelled first, the close function runs (which fails whatever
// operation is pending on the connection) and the cause is kept for the error report.
//
// Thread safety: construct, arm and read on the connection's strand; the context may be
// cancelled from any thread (the watch hops onto the strand).

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/runtime.h"

namespace qtb::http {

class Watchdog {
 public:
  enum class Reason { kNone, kDeadline, kCancelled };

  Watchdog(Executor strand, std::function<void()> close, const Context& ctx)
      : state_(std::make_shared<State>(strand, std::move(close))) {
    auto state = state_;
    reg_ = ctx.OnCancel([state, strand] {
      boost::asio::post(strand, [state] { state->Fire(Reason::kCancelled); });
    });
  }
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Closes the connection at `at` unless re-armed or disarmed before.
  void ArmAt(std::chrono::steady_clock::time_point at) {
    auto state = state_;
    ++state->generation;
    state->timer.expires_at(at);
    state->timer.async_wait([state, gen = state->generation](boost::system::error_code ec) {
      if (!ec && gen == state->generation) state->Fire(Reason::kDeadline);
    });
  }
  void ArmAfter(Duration d) { ArmAt(std::chrono::steady_clock::now() + d); }

  // Stops watching: neither the deadline nor the context closes the connection any more.
  void Disarm() {
    reg_.Reset();
    state_->done = true;
    state_->timer.cancel();
  }
  Reason reason() const { return state_->reason; }

  // The error to report for a failed step: the watchdog's cause if it fired, else the step's.
  Error Failure(std::string_view step, const boost::system::error_code& ec) const {
    switch (state_->reason) {
      case Reason::kDeadline:
        return Error::Of(Code::kDeadline, std::string(step) + ": timed out");
      case Reason::kCancelled:
        return CancelledError().Wrap(step);
      case Reason::kNone:
        break;
    }
    return Error::Of(Code::kUnavailable, std::string(step) + ": " + ec.message());
  }

 private:
  struct State {
    State(Executor strand, std::function<void()> c) : timer(strand), close(std::move(c)) {}
    void Fire(Reason r) {
      if (done || reason != Reason::kNone) return;
      reason = r;
      close();
    }
    boost::asio::steady_timer timer;
    std::function<void()> close;
    std::uint64_t generation = 0;
    bool done = false;
    Reason reason = Reason::kNone;
  };
  std::shared_ptr<State> state_;
  Context::Registration reg_;
};

}  // namespace qtb::http
