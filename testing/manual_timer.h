// Waits on a manual clock: code under test awaits DelayAsync, the test moves
// virtual time with Advance and so releases every wait that has come due.
//
//   ManualClock clock;
//   ManualTimers timers(clock);
//   object.delay = [&](auto d, auto token) { return timers.DelayAsync(d, token); };
//   ASSERT_TRUE(timers.WaitForWaiting(1, std::chrono::seconds(20)));  // the object is waiting
//   EXPECT_EQ(timers.NextDue(), std::chrono::seconds(15));
//   timers.Advance(std::chrono::seconds(15));
//
// Released waiters resume on their own executors. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "testing/manual_clock.h"

namespace morvane::test {

class ManualTimers {
 public:
  explicit ManualTimers(ManualClock& clock) : clock_(clock) {}

  // Ends once the clock has reached now + delay; OperationCanceledError when
  // `token` fires first.
  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken token) {
    auto entry = std::make_shared<Entry>();
    entry->due = clock_.GetTimestamp() + Clock::ToTicks(delay);
    {
      std::lock_guard lock(mutex_);
      if (entry->due <= clock_.GetTimestamp()) {
        entry->fired.TrySetResult();
      } else {
        pending_.push_back(entry);
      }
      changed_.notify_all();
    }
    bool cancelled = false;
    try {
      co_await entry->fired.WaitAsync(std::move(token));
    } catch (const OperationCanceledError&) {
      cancelled = true;
    }
    if (cancelled) {
      Remove(entry);
      throw OperationCanceledError();
    }
  }

  // Moves the clock and releases the waits that are due, earliest first.
  void Advance(std::chrono::nanoseconds delta) {
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard lock(mutex_);
      clock_.Advance(delta);
      const std::int64_t now = clock_.GetTimestamp();
      auto split =
          std::stable_partition(pending_.begin(), pending_.end(), [now](const auto& e) { return e->due > now; });
      due.assign(split, pending_.end());
      pending_.erase(split, pending_.end());
      changed_.notify_all();
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    for (const auto& entry : due) entry->fired.TrySetResult();
  }

  std::size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  // Waits in real time, at most `timeout`, until `count` waits are pending.
  bool WaitForWaiting(std::size_t count, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pending_.size() >= count; });
  }

  // How long until the earliest pending wait is due; nothing when none is.
  std::optional<std::chrono::nanoseconds> NextDue() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    std::int64_t earliest = pending_.front()->due;
    for (const auto& e : pending_) earliest = std::min(earliest, e->due);
    return Clock::FromTicks(earliest - clock_.GetTimestamp());
  }

 private:
  struct Entry {
    std::int64_t due = 0;
    runtime::OneShot<void> fired;
  };

  void Remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), entry), pending_.end());
    changed_.notify_all();
  }

  ManualClock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> pending_;
};

}  // namespace morvane::test
