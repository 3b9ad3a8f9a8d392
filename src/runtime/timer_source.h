// Where timed code gets its clock and its timers from, so that a test can
// replace both with a clock it moves itself (testing/manual_timer_source.h).
//
//   runtime::TimerSource& timers = runtime::TimerSource::System();
//   std::int64_t now = timers.Now();
//   co_await timers.DelayAsync(std::chrono::milliseconds(150), token);
//   CancellationSource attempt = timers.CreateTimeout({caller, session}, stall_timeout);
//   std::unique_ptr<Alarm> alarm = timers.CreateAlarm(strand);
//
// Timestamps are the clock's ticks (Clock::kTimestampFrequency per second).
// Every member is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "runtime/alarm.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"

namespace morvane::runtime {

class TimerSource {
 public:
  virtual ~TimerSource() = default;

  virtual const Clock& GetClock() const noexcept = 0;
  std::int64_t Now() const noexcept { return GetClock().GetTimestamp(); }

  // Waits until `delay` has passed on the clock (not at all when it is not
  // positive). OperationCanceledError when `token` fires first.
  virtual asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, CancellationToken token = {}) = 0;

  // A source that is cancelled when one of `parents` is, or by itself once
  // `delay` has passed on the clock. Disposing (or destroying) the source
  // drops the timer.
  virtual CancellationSource CreateTimeout(std::span<const CancellationToken> parents,
                                           std::chrono::nanoseconds delay) = 0;
  CancellationSource CreateTimeout(std::initializer_list<CancellationToken> parents, std::chrono::nanoseconds delay) {
    return CreateTimeout(std::span<const CancellationToken>(parents.begin(), parents.size()), delay);
  }

  // A re-armable sleep on this source's clock for a loop that runs on
  // `strand`. This one is built on DelayAsync and a cancellation source per
  // wait; the system source's sleeps on one pool timer instead.
  virtual std::unique_ptr<Alarm> CreateAlarm(ThreadPool::StrandType strand);

  // Real time: Clock::System() and the pool's timers.
  static TimerSource& System() noexcept;
};

}  // namespace morvane::runtime
