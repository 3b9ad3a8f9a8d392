// The schedule of a periodic timer on a TimerSource: ticks fall due on a
// fixed grid from the start; a tick that falls due while the previous one is
// still being handled is delivered once, as soon as the caller waits again,
// and missed ticks are not made up.
//
//   PeriodicSchedule schedule(timers, std::chrono::milliseconds(500));
//   while (true) { co_await schedule.WaitAsync(token); ... }
//
// Used by one flow at a time.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "runtime/cancellation.h"
#include "runtime/timer_source.h"

namespace morvane::client {

class PeriodicSchedule {
 public:
  PeriodicSchedule(runtime::TimerSource& timers, std::chrono::nanoseconds period)
      : timers_(timers), period_(Clock::ToTicks(period)), due_(timers.Now() + period_) {}

  // Until the next tick; OperationCanceledError when `token` fires first.
  asio::awaitable<void> WaitAsync(runtime::CancellationToken token) {
    const std::int64_t now = timers_.Now();
    if (due_ > now) {
      co_await timers_.DelayAsync(Clock::FromTicks(due_ - now), token);
    } else {
      token.ThrowIfCancellationRequested();
    }
    const std::int64_t fired = timers_.Now();
    due_ += period_ * (1 + (fired > due_ ? (fired - due_) / period_ : 0));
  }

 private:
  runtime::TimerSource& timers_;
  const std::int64_t period_;
  std::int64_t due_;
};

}  // namespace morvane::client
