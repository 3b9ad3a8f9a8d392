#include "testing/manual_timer_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"

namespace morvane::test {
namespace {

using namespace std::chrono_literals;

// How long a wait that must come back false is given: it proves the count
// is not reached, so it only has to be long enough to block at all.
constexpr auto kShortGuard = 5ms;

// Waits for `go`, then sleeps `delay` on the timers.
asio::awaitable<void> SleepAfter(std::shared_ptr<runtime::OneShot<void>> go, ManualTimerSource& timers,
                                 std::chrono::nanoseconds delay, runtime::CancellationToken token) {
  co_await go->WaitAsync();
  co_await timers.DelayAsync(delay, std::move(token));
}

// Delays are started on the pool while the test thread blocks in the waits.
TEST(ManualTimerSourceTest, WaitForPendingDelaysCountsTheDelaysWaitingAtOnce) {
  ManualTimerSource timers;
  const std::int64_t start = timers.Now();
  runtime::TaskGroup short_sleeper;
  runtime::TaskGroup long_sleeper;
  runtime::TaskGroup cancelled_sleeper;
  auto go = std::make_shared<runtime::OneShot<void>>();
  runtime::CancellationSource stop;
  short_sleeper.Spawn(SleepAfter(go, timers, 10ms, {}));
  long_sleeper.Spawn(SleepAfter(go, timers, 30ms, {}));
  cancelled_sleeper.Spawn(SleepAfter(go, timers, 20ms, stop.Token()));
  EXPECT_FALSE(timers.WaitForPendingDelays(1, kShortGuard)) << "nothing sleeps before the go";
  go->TrySetResult();
  ASSERT_TRUE(timers.WaitForPendingDelays(3));
  EXPECT_EQ(timers.PendingDelays(), 3u);
  EXPECT_EQ(timers.DelaysStarted(), 3u);

  // A delay that fired no longer waits, though it still counts as started.
  timers.Advance(10ms);
  ASSERT_TRUE(short_sleeper.Wait(5s));
  EXPECT_EQ(timers.PendingDelays(), 2u);
  EXPECT_TRUE(timers.WaitForDelaysStarted(3, 0ms));
  EXPECT_FALSE(timers.WaitForPendingDelays(3, kShortGuard)) << "three started, two wait";

  // Nor does a cancelled one, once it has ended.
  stop.Cancel();
  ASSERT_TRUE(cancelled_sleeper.Wait(5s));
  EXPECT_EQ(timers.PendingDelays(), 1u);
  EXPECT_FALSE(timers.WaitForPendingDelays(2, kShortGuard));
  EXPECT_TRUE(timers.WaitForPendingDelays(1, 0ms));
  EXPECT_EQ(timers.DelayDeadlines(), std::vector<std::int64_t>{start + Clock::ToTicks(30ms)});

  timers.Advance(20ms);
  ASSERT_TRUE(long_sleeper.Wait(5s));
  EXPECT_EQ(timers.PendingDelays(), 0u);
  EXPECT_FALSE(timers.WaitForDelaysStarted(4, kShortGuard));
}

// A time-out counts once its timer is set; one of no length fires at once
// and counts as well, but is never pending.
TEST(ManualTimerSourceTest, WaitForTimeoutsCreatedCountsEachTimeoutMade) {
  ManualTimerSource timers;
  const std::int64_t start = timers.Now();
  runtime::CancellationSource parent;
  runtime::CancellationSource timed;
  runtime::CancellationSource immediate;
  EXPECT_FALSE(timers.WaitForTimeoutsCreated(1, kShortGuard));
  std::thread maker([&] {
    timed = timers.CreateTimeout({parent.Token()}, 10ms);
    immediate = timers.CreateTimeout({}, 0ms);
  });
  const bool created = timers.WaitForTimeoutsCreated(2);
  maker.join();
  ASSERT_TRUE(created);
  EXPECT_EQ(timers.TimeoutsCreated(), 2u);
  EXPECT_EQ(timers.PendingTimeouts(), 1u);
  EXPECT_EQ(timers.PendingDelays(), 0u) << "a time-out is not a delay";
  EXPECT_EQ(timers.NextDeadline(), std::optional<std::int64_t>(start + Clock::ToTicks(10ms)));
  EXPECT_TRUE(immediate.IsCancellationRequested());
  EXPECT_FALSE(timed.IsCancellationRequested());
  EXPECT_FALSE(timers.WaitForTimeoutsCreated(3, kShortGuard));

  timers.Advance(9ms);
  EXPECT_FALSE(timed.IsCancellationRequested());
  timers.Advance(1ms);
  EXPECT_TRUE(timed.IsCancellationRequested());
  EXPECT_FALSE(parent.IsCancellationRequested()) << "the time-out fires its own source, not its parents";
  EXPECT_EQ(timers.PendingTimeouts(), 0u);
  EXPECT_EQ(timers.NextDeadline(), std::nullopt);
  EXPECT_EQ(timers.TimeoutsCreated(), 2u);
}

// Code that notes something and then sleeps or sets a time limit is seen
// by a waiter at that point, whichever of the two it does.
TEST(ManualTimerSourceTest, WaitForTimerSetChecksAgainAsEachTimerIsSet) {
  ManualTimerSource timers;
  std::atomic<int> noted{0};
  EXPECT_FALSE(timers.WaitForTimerSet([&] { return noted.load() > 0; }, kShortGuard));

  runtime::TaskGroup sleeper;
  runtime::CancellationSource stop;
  auto note_then_sleep = [](std::atomic<int>& n, ManualTimerSource& t,
                            runtime::CancellationToken token) -> asio::awaitable<void> {
    n.store(1);
    co_await t.DelayAsync(1s, std::move(token));
  };
  sleeper.Spawn(note_then_sleep(noted, timers, stop.Token()));
  EXPECT_TRUE(timers.WaitForTimerSet([&] { return noted.load() == 1 && timers.PendingDelays() == 1; }));

  runtime::CancellationSource limit;
  std::thread limiter([&] {
    noted.store(2);
    limit = timers.CreateTimeout({}, 1s);
  });
  const bool limited = timers.WaitForTimerSet([&] { return noted.load() == 2 && timers.PendingTimeouts() == 1; });
  limiter.join();
  EXPECT_TRUE(limited);

  stop.Cancel();
  EXPECT_TRUE(sleeper.Wait(5s));
}

}  // namespace
}  // namespace morvane::test
