// Lets a thread block until a condition on some other object's state holds,
// woken each time that state changes instead of polling it.
//
//   ChangeNotifier changed;
//   ++count_;  changed.Notify();                           // the changing side, after the change
//   bool seen = changed.WaitFor([&] { return Count() >= 3; }, std::chrono::seconds(5));
//
// The condition is checked outside the notifier's lock, so it may take the
// locks of the state it reads (and Notify may be called under them). A
// change made before Notify is never missed: the waiter notes how many
// changes it has seen before checking, and sleeps only while that number
// stands. Thread-safe; Notify never blocks for long.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace morvane::runtime {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Wakes every waiter to check its condition again.
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    changed_.notify_all();
  }

  // Blocks until `ready()` holds, checking it now and after each Notify;
  // false when `timeout` passed first.
  template <typename Ready>
  bool WaitFor(Ready ready, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongest);
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        seen = changes_;
      }
      if (ready()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
        lock.unlock();
        return ready();
      }
    }
  }

 private:
  // Far enough to mean "no limit" without overflowing the clock.
  static constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
};

}  // namespace morvane::runtime
