/*
 * Tests an executor whose handlers run on the test's own thread, and only while the test drives
 * it. Work is posted or started first and then driven until nothing is ready, until one coroutine
 * ends, or along a manual clock. The cases cover results, exceptions, time limits, work handed
 * over by other threads and the order of clock steps and wake-ups. Small coroutines that hop
 * through the executor or sleep on manual timers serve as the load.
 */
#include "testing/test_executor.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/manual_timer_source.h"

namespace morvane::test {
namespace {

using namespace std::chrono_literals;

// Sleeps `period` on the timers `rounds` times, noting the clock at each wake.
asio::awaitable<void> Ticker(ManualTimerSource& timers, std::chrono::nanoseconds period, int rounds,
                             std::vector<std::int64_t>& woken) {
  for (int i = 0; i < rounds; ++i) {
    // Each sleep is measured from the clock at the time it is set, so a late wake-up moves all
    // later rounds back as well.
    co_await timers.DelayAsync(period);
    woken.push_back(timers.Now());
  }
}

asio::awaitable<int> Answer(int value) {
  // The detour through the executor makes the coroutine suspend once, so its result comes from a
  // later handler and not straight from the start.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> Fail() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("refused");
}

TEST(TestExecutorTest, HandlersRunOnlyWhenTheTestRunsTheExecutor) {
  TestExecutor executor;
  int hops = 0;
  // Each handler posts the next: idle means the whole chain has run.
  std::function<void()> hop = [&] {
    if (++hops < 5) asio::post(executor.Executor(), hop);
  };
  asio::post(executor.Executor(), hop);
  EXPECT_EQ(hops, 0);
  // The fifth run raises hops to 5, fails the test against 5 and posts nothing more, so five
  // handlers ran in all.
  EXPECT_EQ(executor.RunUntilIdle(), 5u);
  EXPECT_EQ(hops, 5);
  EXPECT_EQ(executor.RunUntilIdle(), 0u);

  SCOPED_TRACE("a coroutine started after the executor ran out of work still runs");
  auto started = executor.Start(Answer(7));
  EXPECT_FALSE(started.Done());
  executor.RunUntilIdle();
  EXPECT_TRUE(started.Done());
  EXPECT_EQ(started.Get(), 7);
}

TEST(TestExecutorTest, RunEndsWithTheResultOrTheErrorOnTheCallingThread) {
  TestExecutor executor;
  EXPECT_EQ(executor.Run(Answer(42)), 42);
  EXPECT_THROW(executor.Run(Fail()), std::runtime_error);

  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // The captures live in the lambda object, a temporary that lasts to the end of this statement.
  // That is long enough only because Run returns after the coroutine has ended.
  executor.Run([&]() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ran_on = std::this_thread::get_id();
  }());
  EXPECT_EQ(ran_on, caller);
}

TEST(TestExecutorTest, RunWaitsForWorkOtherThreadsHandOver) {
  TestExecutor executor;
  runtime::OneShot<int> answer;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    answer.TrySetResult(9);
  });
  EXPECT_EQ(executor.Run(answer.WaitAsync()), 9);
  setter.join();

  SCOPED_TRACE("a real delay on this executor");
  executor.Run(runtime::Delay(5ms));
}

TEST(TestExecutorTest, RunCancelsWorkThatOutlastsItsLimit) {
  TestExecutor executor;
  runtime::OneShot<void> never;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(executor.Run(never.WaitAsync(), 50ms), TimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // The cancelled wait has ended: nothing of it is left to run.
  EXPECT_EQ(executor.RunUntilIdle(), 0u);
}

TEST(TestExecutorTest, AdvanceRunsTheWokenCodeAtEachDeadlineOnTheWay) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;
    std::vector<std::int64_t> woken_ms;
  };
  const std::vector<Case> cases = {
      {"short of the first deadline", 9ms, {}},
      {"onto the first deadline", 10ms, {10}},
      {"past several, each at its own time", 35ms, {10, 20, 30}},
      {"past the last round", 100ms, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimerSource timers;
    TestExecutor executor;
    std::vector<std::int64_t> woken;
    const std::int64_t start = timers.Now();
    runtime::TaskGroup loops(executor.Executor());
    loops.Spawn(Ticker(timers, 10ms, 4, woken));
    executor.RunUntilIdle();
    ASSERT_EQ(timers.PendingDelays(), 1u);
    executor.Advance(timers, c.step);
    std::vector<std::int64_t> woken_ms;
    // Ticks since the start become whole milliseconds, so the expected lists do not depend on the
    // tick length.
    for (std::int64_t at : woken) woken_ms.push_back(Clock::FromTicks(at - start) / 1ms);
    EXPECT_EQ(woken_ms, c.woken_ms);
    EXPECT_EQ(Clock::FromTicks(timers.Now() - start), c.step);
    // Idle again: the loop is asleep until its next round, or has ended.
    EXPECT_EQ(timers.PendingDelays(), c.woken_ms.size() < 4 ? 1u : 0u);
    EXPECT_EQ(loops.Count(), c.woken_ms.size() < 4 ? 1u : 0u);
    // At most 40 ms of sleeping are left, so this ends the loop before the timers and the vector
    // it refers to go out of scope.
    executor.Advance(timers, 1s);
    EXPECT_EQ(loops.Count(), 0u);
  }

  SCOPED_TRACE("Advance alone wakes the loop once, however far it goes");
  ManualTimerSource timers;
  TestExecutor executor;
  std::vector<std::int64_t> woken;
  auto ticker = executor.Start(Ticker(timers, 10ms, 4, woken));
  executor.RunUntilIdle();
  // The clock goes straight to 35 ms while the woken coroutine still waits for the executor. When
  // it runs, its next sleep is set from 35 to 45 ms, so the rounds at 20 and 30 never happen.
  timers.Advance(35ms);
  executor.RunUntilIdle();
  EXPECT_EQ(woken.size(), 1u);
  executor.Advance(timers, 1s);
  EXPECT_TRUE(ticker.Done());
}

}  // namespace
}  // namespace morvane::test
