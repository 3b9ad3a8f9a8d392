/*
 * Keeps delays and time-outs in one multimap ordered by deadline, which Advance empties from the
 * front while it moves the clock. Counters of started timers change under mutex_ together with the
 * map and are announced through delay_started_, while timer_set_ serves waits on a caller's own
 * condition.
 */
#include "testing/manual_timer_source.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace morvane::test {

ManualTimerSource::~ManualTimerSource() {
  // Waiters still sleeping fail with ObjectDisposedError when their OneShot goes.
  std::multimap<std::int64_t, Timer> left;
  {
    // Only the swap happens under the lock; the timers are destroyed when `left` goes, with mutex_
    // free again.
    std::lock_guard lock(mutex_);
    left.swap(timers_);
  }
}

std::uint64_t ManualTimerSource::AddTimer(std::int64_t deadline, Timer timer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    timer.id = next_id_++;
    id = timer.id;
    if (timer.delay != nullptr) ++delays_started_;
    if (timer.timeout != nullptr) ++timeouts_created_;
    // Waiters cannot look before mutex_ is released, so whoever sees the new count also finds the
    // timer in the map. notify_all is needed because waits for delays and for time-outs share this
    // condition variable.
    delay_started_.notify_all();
    timers_.emplace(deadline, std::move(timer));
  }
  timer_set_.Notify();
  return id;
}

void ManualTimerSource::RemoveTimer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // The map is ordered by deadline, so an id takes a scan. Finding none is normal, as Advance may
  // have taken the timer out already.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

asio::awaitable<void> ManualTimerSource::DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken token) {
  token.ThrowIfCancellationRequested();
  auto fired = std::make_shared<runtime::OneShot<void>>();
  // A negative delay counts as zero. Even a zero delay waits for the next Advance, and Advance(0)
  // is enough to fire it.
  const std::int64_t deadline = clock_.GetTimestamp() + std::max<std::int64_t>(0, Clock::ToTicks(delay));
  const std::uint64_t id = AddTimer(deadline, Timer{0, fired, nullptr});
  std::exception_ptr error;
  try {
    co_await fired->WaitAsync(std::move(token));
  } catch (...) {
    error = std::current_exception();
  }
  if (error != nullptr) {
    // After a cancelled wait the timer is still in the map and would go on counting as a pending
    // delay. On the normal path Advance has already removed it.
    RemoveTimer(id);
    std::rethrow_exception(error);
  }
}

runtime::CancellationSource ManualTimerSource::CreateTimeout(std::span<const runtime::CancellationToken> parents,
                                                             std::chrono::nanoseconds delay) {
  auto timer = std::make_shared<runtime::CancellationSource>();
  std::vector<runtime::CancellationToken> all(parents.begin(), parents.end());
  all.push_back(timer->Token());
  // The caller gets a source linked to the parents and to the private `timer`, so either can
  // cancel it. If a parent fires first, the private timer stays in the map, and in
  // PendingTimeouts, until its deadline is passed.
  runtime::CancellationSource linked = runtime::CancellationSource::CreateLinked(all);
  if (delay.count() <= 0) {
    // Cancelled before it is counted, so a test that saw the count finds the time-out already
    // fired.
    timer->Cancel();
    {
      std::lock_guard lock(mutex_);
      ++timeouts_created_;
      delay_started_.notify_all();
    }
    timer_set_.Notify();
  } else {
    // Counted once its timer is set, so that a test that saw the count
    // moves the clock past a timer that is there.
    AddTimer(clock_.GetTimestamp() + Clock::ToTicks(delay), Timer{0, nullptr, std::move(timer)});
  }
  return linked;
}

void ManualTimerSource::Advance(std::chrono::nanoseconds step) {
  // Fixed once at the start. From 0 with timers at 50 and 120, a step of 100 ticks stops at 50 to
  // fire the first, then ends at 100 with the second still set. A timer added meanwhile with a
  // deadline up to the target fires in this same call.
  const std::int64_t target = clock_.GetTimestamp() + Clock::ToTicks(step);
  for (;;) {
    Timer due;
    {
      std::lock_guard lock(mutex_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > target) {
        clock_.SetTimestamp(std::max(clock_.GetTimestamp(), target));
        return;
      }
      // The max keeps the clock from going back when it was moved past this deadline through
      // Manual().
      clock_.SetTimestamp(std::max(clock_.GetTimestamp(), first->first));
      due = std::move(first->second);
      timers_.erase(first);
    }
    // Fired with mutex_ released, so code that runs in response can add or remove timers here.
    if (due.delay != nullptr) due.delay->TrySetResult();
    if (due.timeout != nullptr) due.timeout->Cancel();
  }
}

std::size_t ManualTimerSource::PendingDelays() const {
  std::lock_guard lock(mutex_);
  return PendingDelaysLocked();
}

// The caller must hold mutex_, which is not recursive; that is why the wait in
// WaitForPendingDelays uses this and not PendingDelays.
std::size_t ManualTimerSource::PendingDelaysLocked() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& entry) { return entry.second.delay != nullptr; }));
}

std::size_t ManualTimerSource::PendingTimeouts() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& entry) { return entry.second.timeout != nullptr; }));
}

std::vector<std::int64_t> ManualTimerSource::DelayDeadlines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> deadlines;
  for (const auto& [deadline, timer] : timers_) {
    if (timer.delay != nullptr) deadlines.push_back(deadline);
  }
  return deadlines;
}

std::optional<std::int64_t> ManualTimerSource::NextDeadline() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

std::uint64_t ManualTimerSource::DelaysStarted() const {
  std::lock_guard lock(mutex_);
  return delays_started_;
}

std::uint64_t ManualTimerSource::TimeoutsCreated() const {
  std::lock_guard lock(mutex_);
  return timeouts_created_;
}

bool ManualTimerSource::WaitForDelaysStarted(std::uint64_t count, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count never falls, so a delay that has already fired or been cancelled still satisfies the
  // wait.
  return delay_started_.wait_for(lock, timeout, [&] { return delays_started_ >= count; });
}

bool ManualTimerSource::WaitForTimeoutsCreated(std::uint64_t count, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return delay_started_.wait_for(lock, timeout, [&] { return timeouts_created_ >= count; });
}

bool ManualTimerSource::WaitForTimerSet(const std::function<bool()>& ready, std::chrono::nanoseconds timeout) {
  // Runs without holding mutex_, so `ready` may call methods such as DelaysStarted that lock it.
  return timer_set_.WaitFor(ready, timeout);
}

bool ManualTimerSource::WaitForPendingDelays(std::size_t count, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The waiting count only grows when a delay starts, which notifies.
  return delay_started_.wait_for(lock, timeout, [&] { return PendingDelaysLocked() >= count; });
}

}  // namespace morvane::test
