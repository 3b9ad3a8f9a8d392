/*
 * Drives one io_context by hand on the calling thread. RunUntilIdle and Advance never wait, and
 * time for them is the manual clock; RunUntil and RunFor block against the real clock, for
 * coroutines that depend on other threads.
 */
#include "testing/test_executor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/errors.h"

namespace morvane::test {

std::size_t TestExecutor::RunUntilIdle() {
  std::size_t total = 0;
  for (;;) {
    // The context stops itself whenever it runs out of work; a coroutine
    // spawned after that must still run.
    if (context_.stopped()) context_.restart();
    const std::size_t ran = context_.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

std::size_t TestExecutor::Advance(ManualTimerSource& timers, std::chrono::nanoseconds step) {
  const std::int64_t target = timers.Now() + Clock::ToTicks(step);
  // Lets code that is already ready set its timers before the first deadline is looked up. With
  // deadlines at 100 and 120 ms, a 150 ms step stops at 100, 120 and 150.
  std::size_t total = RunUntilIdle();
  for (;;) {
    const std::optional<std::int64_t> next = timers.NextDeadline();
    if (!next.has_value() || *next > target) break;
    // A deadline already past gives a negative difference; clamping it to 0 fires the timer
    // without turning the clock back.
    timers.Advance(Clock::FromTicks(std::max<std::int64_t>(0, *next - timers.Now())));
    total += RunUntilIdle();
  }
  timers.Advance(Clock::FromTicks(std::max<std::int64_t>(0, target - timers.Now())));
  return total + RunUntilIdle();
}

void TestExecutor::RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit,
                            asio::cancellation_signal* cancel) {
  if (RunFor(done, limit)) return;
  cancel->emit(asio::cancellation_type::terminal);
  if (!RunFor(done, std::chrono::seconds(5))) {
    std::fputs("TestExecutor: the coroutine did not end after it was cancelled\n", stderr);
    std::abort();
  }
  // Thrown even when the coroutine ended in the extra seconds, so a late result is dropped.
  throw TimeoutError();
}

bool TestExecutor::RunFor(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (context_.stopped()) context_.restart();
    // A 0 before the deadline means the context ran out of work, not time, so the loop restarts it
    // and tries again.
    if (context_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) return done();
  }
  return true;
}

}  // namespace morvane::test
