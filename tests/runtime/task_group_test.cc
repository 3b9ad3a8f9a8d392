/*
 * Drives a TaskGroup through its blocking and coroutine waits, limited by a duration or by a
 * cancellation token. Most members are coroutines parked on a shared OneShot, so a test decides
 * when they end by setting it and checks the group before and after. Where the interleaving
 * matters, the test body is itself a coroutine under RunSync and calls Settle to let the others
 * reach their next wait; elsewhere the test thread blocks in the group. Two coroutines that end by
 * throwing supply what FirstException must keep or ignore.
 */
#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/one_shot.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

// The pointer is taken by value so that the coroutine frame shares ownership of the OneShot and
// can still wait on it after the caller has let go.
asio::awaitable<void> WaitFor(std::shared_ptr<OneShot<void>> release) { co_await release->WaitAsync(); }

asio::awaitable<void> Fail(std::string message) {
  // Suspends once before throwing, so the error leaves a resumed coroutine; the message is a
  // by-value parameter because the caller's temporary is gone by then.
  co_await Delay(1ms);
  throw IoError(message);
}

asio::awaitable<void> Cancelled() {
  co_await Delay(1ms);
  throw OperationCanceledError();
}

TEST(TaskGroupTest, WaitWithATimeLimitIsFalseForAHungMemberAndTrueOnceItEnds) {
  TaskGroup group;
  auto release = std::make_shared<OneShot<void>>();
  group.Spawn(WaitFor(release));
  group.Spawn(Delay(1ms));
  EXPECT_FALSE(group.Wait(20ms));
  // The two limits differ in effect: the inner 20ms makes the wait return false, while RunSync's
  // own 5s would throw TimeoutError.
  EXPECT_FALSE(RunSync(group.WaitAsync(20ms), 5s));
  // The 1ms member may end late on a loaded machine, so its departure is awaited here before the
  // exact count is checked.
  group.WaitForChange([&] { return group.Count() <= 1; }, 5s);
  EXPECT_EQ(group.Count(), 1u);  // the short member has ended, the hung one has not

  release->TrySetResult();
  EXPECT_TRUE(RunSync(group.WaitAsync(5s), 10s));
  EXPECT_TRUE(group.Wait(0ms));
  EXPECT_EQ(group.Count(), 0u);
  EXPECT_EQ(group.FirstException(), nullptr);
}

TEST(TaskGroupTest, EmptyGroupHasNothingToWaitFor) {
  TaskGroup group;
  // A zero limit leaves no time at all, so being empty has to count as success before the limit is
  // considered.
  EXPECT_TRUE(group.Wait(0ms));
  EXPECT_TRUE(RunSync(group.WaitAsync(0ms), 5s));
}

TEST(TaskGroupTest, KeepsTheFirstMemberExceptionAndIgnoresCancellation) {
  TaskGroup group;
  group.Spawn(Cancelled());
  ASSERT_TRUE(group.Wait(5s));
  EXPECT_EQ(group.FirstException(), nullptr);

  group.Spawn(Fail("first"));
  ASSERT_TRUE(group.Wait(5s));
  // Spawned only after the first failure has been waited for, so which error is the first does not
  // depend on scheduling.
  group.Spawn(Fail("second"));
  ASSERT_TRUE(group.Wait(5s));
  // Must be fatal: rethrowing a null exception_ptr is undefined.
  ASSERT_NE(group.FirstException(), nullptr);
  try {
    std::rethrow_exception(group.FirstException());
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

TEST(TaskGroupTest, AsyncWaitCoversMembersSpawnedMeanwhileAndHonoursCancellation) {
  auto body = []() -> asio::awaitable<void> {
    // The group gets the body's own executor, so members, wait and body share one strand and
    // Settle can step them in order.
    TaskGroup group(co_await asio::this_coro::executor);
    auto first = std::make_shared<OneShot<void>>();
    auto second = std::make_shared<OneShot<void>>();
    group.Spawn(WaitFor(first));
    auto wait = testing::Start(co_await asio::this_coro::executor, group.WaitAsync(5s));
    // Lets the wait begin with just the first member present; the second one then really joins
    // during the wait.
    co_await testing::Settle();
    group.Spawn(WaitFor(second));
    first->TrySetResult();
    co_await testing::Settle();
    EXPECT_FALSE(wait->done);
    second->TrySetResult();
    co_await testing::Settle();
    EXPECT_EQ(wait->value, std::optional<bool>(true));
  };
  RunSync(body(), 5s);

  // Asio cancellation of the waiting coroutine is not a time-out.
  TaskGroup group;
  auto release = std::make_shared<OneShot<void>>();
  group.Spawn(WaitFor(release));
  // WaitAsync has no limit of its own here. The 10ms belong to RunSync, which cancels the waiting
  // coroutine; the member stays in the group until it is released below.
  EXPECT_THROW(RunSync(group.WaitAsync(), 10ms), TimeoutError);
  release->TrySetResult();
  EXPECT_TRUE(group.Wait(5s));
}

// The time limit as a token: the wait ends false when the token fires, true
// when the members end first, and a limit that fires afterwards changes
// nothing.
TEST(TaskGroupTest, WaitWithATokenLimitEndsFalseWhenItFiresAndTrueWhenTheMembersEndFirst) {
  auto body = []() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    TaskGroup group(executor);
    auto release = std::make_shared<OneShot<void>>();
    group.Spawn(WaitFor(release));

    CancellationSource fired_first;
    auto timed_out = testing::Start(executor, group.WaitAsync(fired_first.Token()));
    co_await testing::Settle();
    EXPECT_FALSE(timed_out->done) << "the wait goes on while the member runs and the limit has not fired";
    fired_first.Cancel();
    co_await testing::Settle();
    EXPECT_TRUE(timed_out->Succeeded());
    EXPECT_EQ(timed_out->value, std::optional<bool>(false));
    EXPECT_EQ(group.Count(), 1u) << "the limit does not stop the member";

    // A new source is needed, since a token that has already fired would end this wait at once.
    CancellationSource fires_later;
    auto ended = testing::Start(executor, group.WaitAsync(fires_later.Token()));
    co_await testing::Settle();
    group.Spawn(WaitFor(release));  // spawned meanwhile: waited for as well
    co_await testing::Settle();
    EXPECT_FALSE(ended->done);
    // Both members wait on the same OneShot, so one result ends the two of them and the count goes
    // from 2 to 0.
    release->TrySetResult();
    co_await testing::Settle();
    EXPECT_TRUE(ended->Succeeded());
    EXPECT_EQ(ended->value, std::optional<bool>(true));
    fires_later.Cancel();
    co_await testing::Settle();
    EXPECT_EQ(ended->value, std::optional<bool>(true));
    EXPECT_EQ(group.Count(), 0u);
    EXPECT_EQ(group.FirstException(), nullptr);
  };
  RunSync(body(), 5s);
}

// A limit that has already fired is no reason to wait, and no reason to
// report an empty group as busy.
TEST(TaskGroupTest, WaitWithAFiredTokenAnswersAtOnce) {
  struct Case {
    const char* name;
    bool running_member;
    bool expected;
  };
  const Case cases[] = {
      {"a running member", true, false},
      {"an empty group", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group;
    auto release = std::make_shared<OneShot<void>>();
    if (c.running_member) group.Spawn(WaitFor(release));
    CancellationSource limit;
    limit.Cancel();
    EXPECT_EQ(RunSync(group.WaitAsync(limit.Token()), 5s), c.expected);
    release->TrySetResult();
    EXPECT_TRUE(group.Wait(5s));
  }
}

// State that changes just before a member starts or ends is seen by a
// thread blocked in WaitForChange, without polling it.
TEST(TaskGroupTest, WaitForChangeChecksAgainAsMembersStartAndEnd) {
  TaskGroup group;
  std::atomic<int> stage{0};
  EXPECT_TRUE(group.WaitForChange([&] { return stage.load() == 0; }, 0ms)) << "a condition that holds needs no change";
  EXPECT_FALSE(group.WaitForChange([&] { return stage.load() == 1; }, 5ms)) << "nothing changed";

  auto release = std::make_shared<OneShot<void>>();
  std::thread spawner([&] {
    // Stored before Spawn, because the member's start is what makes the waiter look again; a later
    // store could go unseen until the limit.
    stage.store(1);
    group.Spawn(WaitFor(release));
  });
  const bool started = group.WaitForChange([&] { return stage.load() == 1 && group.Count() == 1; }, 5s);
  spawner.join();
  EXPECT_TRUE(started);

  // The member's last step is the change the waiter looks for.
  group.Spawn([](std::shared_ptr<OneShot<void>> r, std::atomic<int>& s) -> asio::awaitable<void> {
    // The pointer and the counter are parameters, not captures: the lambda is a temporary that
    // dies after Spawn, while parameters live in the coroutine frame.
    co_await r->WaitAsync();
    s.store(2);
  }(release, stage));
  release->TrySetResult();
  EXPECT_TRUE(group.WaitForChange([&] { return stage.load() == 2 && group.Count() == 0; }, 5s));

  auto on_the_pool = [&]() -> asio::awaitable<void> {
    // The condition already holds and the limit is zero, so the refusal depends on the calling
    // thread and not on whether the call would block.
    group.WaitForChange([] { return true; }, 0ms);
    co_return;
  };
  EXPECT_THROW(RunSync(on_the_pool(), 5s), InvalidOperationError);
}

TEST(TaskGroupTest, MembersOutliveTheGroup) {
  auto release = std::make_shared<OneShot<void>>();
  auto ended = std::make_shared<testing::Countdown>(1);
  {
    // The group is destroyed while its member still waits, and release is set only after this
    // scope, so a destructor that waited for members would never return.
    TaskGroup group;
    group.Spawn([](std::shared_ptr<OneShot<void>> r, std::shared_ptr<testing::Countdown> e) -> asio::awaitable<void> {
      co_await r->WaitAsync();
      e->CountDown();
    }(release, ended));
  }
  release->TrySetResult();
  EXPECT_TRUE(ended->WaitFor(5s));
}

}  // namespace
}  // namespace morvane::runtime
