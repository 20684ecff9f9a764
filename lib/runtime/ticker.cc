/*
 * Computes ticks from the fixed start instead of adding to the last wake, so a late step never
 * shifts the phase.
 */
#include "runtime/ticker.h"

namespace qtb {

Ticker::Ticker(Clock* clock, Duration period)
    : clock_(clock), period_(period), start_(clock->Now()), next_(start_ + period) {}

MonoTime Ticker::After(MonoTime now) const {
  if (now < start_) return start_ + period_;
  // Division truncates, so the result is strictly after now: with a 5 s period, 12 s in gives 2 +
  // 1 periods, hence 15 s.
  return start_ + ((now - start_) / period_ + 1) * period_;
}

Task<Result<>> Ticker::Next(Context ctx) {
  if (auto live = ctx.Check(); !live) co_return live;
  if (first_) {
    first_ = false;
    co_return Result<>{};
  }
  MonoTime now = clock_->Now();
  if (now < next_) {
    if (auto slept = co_await Sleep(ctx, clock_, next_ - now); !slept) co_return slept;
    now = clock_->Now();
  }
  // The tick waiting is taken; the ones missed since are dropped.
  next_ = After(std::max(now, next_));
  co_return Result<>{};
}

}  // namespace qtb
