#include "runtime/alarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"
#include "testing/manual_timer_source.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kHour = Clock::kTimestampFrequency * 3600;

// One kind of timer source, with a way to make time pass on it.
struct SourceCase {
  std::string name;
  // A fresh source of this kind; null for the system's own.
  std::function<std::unique_ptr<TimerSource>()> make;
  // Returns once a wait just started is asleep: a short wait in real time
  // for the system's timer, which cannot be watched; on the manual source,
  // once its delay is set.
  std::function<void(TimerSource&)> asleep;
  // Lets `span` pass on the source's clock (a wait in real time, or a
  // step of the manual clock once the wait is asleep).
  std::function<void(TimerSource&, std::chrono::nanoseconds)> pass;
};

// Waits until a delay of `manual` is set: one set now, or the next to start.
void WaitForPendingDelay(test::ManualTimerSource& manual) {
  const std::uint64_t started = manual.DelaysStarted();
  const std::size_t pending = manual.PendingDelays();
  manual.WaitForDelaysStarted(started - pending + 1);
}

std::vector<SourceCase> Sources() {
  return {
      {"system timers", [] { return std::unique_ptr<TimerSource>(); },
       [](TimerSource&) { std::this_thread::sleep_for(5ms); },
       [](TimerSource&, std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }},
      {"manual timers", [] { return std::make_unique<test::ManualTimerSource>(); },
       [](TimerSource& timers) { WaitForPendingDelay(static_cast<test::ManualTimerSource&>(timers)); },
       [](TimerSource& timers, std::chrono::nanoseconds span) {
         // The wait must be registered before the clock moves past it.
         auto& manual = static_cast<test::ManualTimerSource&>(timers);
         WaitForPendingDelay(manual);
         manual.Advance(span);
       }},
  };
}

// Starts one WaitUntilAsync on `strand`; the future answers its result.
std::future<bool> StartWait(Alarm& alarm, ThreadPool::StrandType strand, std::int64_t deadline) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> future = result->get_future();
  asio::co_spawn(
      strand,
      [&alarm, deadline, result]() -> asio::awaitable<void> {
        try {
          result->set_value(co_await alarm.WaitUntilAsync(deadline));
        } catch (...) {
          result->set_exception(std::current_exception());
        }
      },
      asio::detached);
  return future;
}

bool Ends(std::future<bool>& wait) { return wait.wait_for(10s) == std::future_status::ready; }

TEST(AlarmTest, AnswersTrueAtTheDeadlineAndFalseWhenWoken) {
  for (const SourceCase& source : Sources()) {
    SCOPED_TRACE(source.name);
    std::unique_ptr<TimerSource> owned = source.make();
    TimerSource* timers = owned != nullptr ? owned.get() : &TimerSource::System();
    ThreadPool::StrandType strand = ThreadPool::Instance().MakeStrand();
    std::unique_ptr<Alarm> alarm = timers->CreateAlarm(strand);

    // The deadline comes.
    const std::int64_t due = timers->Now() + Clock::ToTicks(20ms);
    std::future<bool> elapsed = StartWait(*alarm, strand, due);
    source.pass(*timers, 25ms);
    ASSERT_TRUE(Ends(elapsed));
    EXPECT_TRUE(elapsed.get());
    EXPECT_GE(timers->Now(), due);

    // A wake from another thread ends a wait an hour long.
    std::future<bool> woken = StartWait(*alarm, strand, timers->Now() + kHour);
    source.asleep(*timers);
    alarm->Wake();
    ASSERT_TRUE(Ends(woken));
    EXPECT_FALSE(woken.get());

    // A deadline already passed answers true: the wake above was used up.
    std::future<bool> passed = StartWait(*alarm, strand, timers->Now() - 1);
    ASSERT_TRUE(Ends(passed));
    EXPECT_TRUE(passed.get());
  }
}

TEST(AlarmTest, AWakeBeforeTheWaitEndsTheNextWaitAtOnceAndOnlyThatOne) {
  for (const SourceCase& source : Sources()) {
    SCOPED_TRACE(source.name);
    std::unique_ptr<TimerSource> owned = source.make();
    TimerSource* timers = owned != nullptr ? owned.get() : &TimerSource::System();
    ThreadPool::StrandType strand = ThreadPool::Instance().MakeStrand();
    std::unique_ptr<Alarm> alarm = timers->CreateAlarm(strand);

    alarm->Wake();
    alarm->Wake();  // wakes do not add up
    std::future<bool> first = StartWait(*alarm, strand, timers->Now() + kHour);
    ASSERT_TRUE(Ends(first));
    EXPECT_FALSE(first.get());

    const std::int64_t due = timers->Now() + Clock::ToTicks(10ms);
    std::future<bool> second = StartWait(*alarm, strand, due);
    source.pass(*timers, 15ms);
    ASSERT_TRUE(Ends(second));
    EXPECT_TRUE(second.get()) << "the second wait slept until its deadline";
    EXPECT_GE(timers->Now(), due);
  }
}

TEST(AlarmTest, AWakeOnTheAlarmsOwnStrandEndsTheWait) {
  for (const SourceCase& source : Sources()) {
    SCOPED_TRACE(source.name);
    std::unique_ptr<TimerSource> owned = source.make();
    TimerSource* timers = owned != nullptr ? owned.get() : &TimerSource::System();
    ThreadPool::StrandType strand = ThreadPool::Instance().MakeStrand();
    std::unique_ptr<Alarm> alarm = timers->CreateAlarm(strand);
    std::future<bool> woken = StartWait(*alarm, strand, timers->Now() + kHour);
    source.asleep(*timers);
    asio::post(strand, [&alarm] { alarm->Wake(); });
    ASSERT_TRUE(Ends(woken));
    EXPECT_FALSE(woken.get());
  }
}

TEST(AlarmTest, AnAlarmGoneBeforeItsPostedWakeRunsLeavesNothingBehind) {
  ThreadPool::StrandType strand = ThreadPool::Instance().MakeStrand();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the strand, so the wake below stays queued behind it.
  asio::post(strand, [released] { released.wait(); });
  std::unique_ptr<Alarm> alarm = TimerSource::System().CreateAlarm(strand);
  alarm->Wake();
  alarm.reset();
  release.set_value();
  std::promise<void> drained;
  asio::post(strand, [&drained] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace morvane::runtime
