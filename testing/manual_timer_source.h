// A TimerSource whose clock moves only when the test says so: delays and
// time-outs fire while Advance passes their deadlines, in deadline order,
// with the clock standing at each deadline as it fires.
//
//   ManualTimerSource timers;
//   auto session = P2PMultipathSession::Create(options, timers);
//   const auto started = timers.DelaysStarted();
//   timers.Advance(std::chrono::milliseconds(150));   // the maintenance tick fires
//   timers.WaitForDelaysStarted(started + 1);          // ... and has gone back to sleep
//
// Firing never runs the waiting code inside Advance: a woken delay resumes on
// its own executor, so Advance returns before the woken code has run. Code
// that sleeps again in a loop shows that it has finished a pass by starting
// a new delay, which WaitForDelaysStarted waits for. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "runtime/change_notifier.h"
#include "runtime/one_shot.h"
#include "runtime/timer_source.h"

namespace morvane::test {

class ManualTimerSource final : public runtime::TimerSource {
 public:
  ManualTimerSource() = default;
  ManualTimerSource(const ManualTimerSource&) = delete;
  ManualTimerSource& operator=(const ManualTimerSource&) = delete;
  ~ManualTimerSource() override;

  const Clock& GetClock() const noexcept override { return clock_; }
  ManualClock& Manual() noexcept { return clock_; }

  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken token = {}) override;
  runtime::CancellationSource CreateTimeout(std::span<const runtime::CancellationToken> parents,
                                            std::chrono::nanoseconds delay) override;
  using TimerSource::CreateTimeout;

  // Moves the clock forward by `step`, firing every delay and time-out due
  // on the way.
  void Advance(std::chrono::nanoseconds step);

  // Delays waiting now, and delays started since creation.
  std::size_t PendingDelays() const;
  // Time-outs (CreateTimeout) whose timer is still set.
  std::size_t PendingTimeouts() const;
  std::uint64_t DelaysStarted() const;
  // Time-outs made by CreateTimeout since creation.
  std::uint64_t TimeoutsCreated() const;
  // When the delays waiting now are due, earliest first.
  std::vector<std::int64_t> DelayDeadlines() const;
  // The earliest time a delay or a time-out is set for; none when nothing
  // is set.
  std::optional<std::int64_t> NextDeadline() const;
  // Blocks until DelaysStarted() reaches `count`; false when `timeout` of
  // real time passed first (a generous guard, not a timing assumption).
  bool WaitForDelaysStarted(std::uint64_t count, std::chrono::nanoseconds timeout = std::chrono::seconds(20));
  // Blocks until at least `count` delays are waiting at once (loops that
  // have all gone back to sleep); false when `timeout` of real time passed
  // first.
  bool WaitForPendingDelays(std::size_t count, std::chrono::nanoseconds timeout = std::chrono::seconds(20));
  // Blocks until TimeoutsCreated() reaches `count` (code that has set its
  // time limit); false when `timeout` of real time passed first.
  bool WaitForTimeoutsCreated(std::uint64_t count, std::chrono::nanoseconds timeout = std::chrono::seconds(20));
  // Blocks until `ready()` holds, checking it now and each time a delay
  // starts or a time-out is made: for state that code changes before it
  // sleeps or sets a time limit. False when `timeout` of real time passed
  // first.
  bool WaitForTimerSet(const std::function<bool()>& ready, std::chrono::nanoseconds timeout = std::chrono::seconds(20));

 private:
  struct Timer {
    std::uint64_t id = 0;
    std::shared_ptr<runtime::OneShot<void>> delay;         // a DelayAsync waiting
    std::shared_ptr<runtime::CancellationSource> timeout;  // a CreateTimeout's own timer
  };

  std::uint64_t AddTimer(std::int64_t deadline, Timer timer);
  void RemoveTimer(std::uint64_t id);
  std::size_t PendingDelaysLocked() const;

  ManualClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable delay_started_;
  std::multimap<std::int64_t, Timer> timers_;
  std::uint64_t next_id_ = 1;
  std::uint64_t delays_started_ = 0;
  std::uint64_t timeouts_created_ = 0;
  runtime::ChangeNotifier timer_set_;  // told outside mutex_
};

}  // namespace morvane::test
