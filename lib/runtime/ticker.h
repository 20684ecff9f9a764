#pragma once

// A periodic wake-up on a Clock, for loops that run a step every period: the first Next returns
// at once; later ones return at the ticks start + k * period (start: the construction), keeping
// the start's phase however long the steps take. A step that outlasts the period finds one tick
// waiting and goes again at once; further missed ticks are dropped, not made up.
//
// Thread safety: one loop uses a Ticker; not for concurrent calls.

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/runtime.h"

namespace qtb {

class Ticker {
 public:
  Ticker(Clock* clock, Duration period);  // clock outlives the ticker; period > 0

  // Waits for the next tick; fails with the context's error (or CancelledError when the
  // coroutine is cancelled) if it ends first.
  Task<Result<>> Next(Context ctx);

 private:
  // The first tick after now on the start's phase.
  MonoTime After(MonoTime now) const;

  Clock* const clock_;
  const Duration period_;
  const MonoTime start_;
  bool first_ = true;
  MonoTime next_;  // The tick not yet taken (nor dropped).
};

}  // namespace qtb
