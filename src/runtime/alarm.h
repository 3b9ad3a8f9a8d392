// A re-armable sleep for one waiter: a loop that sleeps until its next
// deadline and must wake early whenever something earlier comes up.
//
//   std::unique_ptr<Alarm> alarm = timers.CreateAlarm(strand);
//   // on the strand:
//   bool elapsed = co_await alarm->WaitUntilAsync(due);
//   // from any thread:
//   alarm->Wake();
//
// Waking is not an error: the wait simply answers false, so a loop woken
// many times a second throws nothing and, on the system timers, allocates
// nothing.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

namespace morvane::runtime {

class Alarm {
 public:
  virtual ~Alarm() = default;

  // Sleeps until `deadline` (the timer source's clock ticks) has come:
  // true then. False when woken first, or at once when a Wake came since
  // the last wait ended. One waiter at a time, on the executor the alarm
  // was made for.
  virtual asio::awaitable<bool> WaitUntilAsync(std::int64_t deadline) = 0;

  // Ends the current wait early, or the next one at once when none is
  // waiting. Safe from any thread.
  virtual void Wake() noexcept = 0;
};

}  // namespace morvane::runtime
