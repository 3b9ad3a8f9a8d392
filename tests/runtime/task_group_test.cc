#include "runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/one_shot.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> WaitFor(std::shared_ptr<OneShot<void>> release) { co_await release->WaitAsync(); }

asio::awaitable<void> Fail(std::string message) {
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
  EXPECT_FALSE(RunSync(group.WaitAsync(20ms), 5s));
  for (int i = 0; i < 1000 && group.Count() > 1; ++i) RunSync(Delay(1ms), 5s);
  EXPECT_EQ(group.Count(), 1u);  // the short member has ended, the hung one has not

  release->TrySetResult();
  EXPECT_TRUE(RunSync(group.WaitAsync(5s), 10s));
  EXPECT_TRUE(group.Wait(0ms));
  EXPECT_EQ(group.Count(), 0u);
  EXPECT_EQ(group.FirstException(), nullptr);
}

TEST(TaskGroupTest, EmptyGroupHasNothingToWaitFor) {
  TaskGroup group;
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
  group.Spawn(Fail("second"));
  ASSERT_TRUE(group.Wait(5s));
  ASSERT_NE(group.FirstException(), nullptr);
  try {
    std::rethrow_exception(group.FirstException());
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

TEST(TaskGroupTest, AsyncWaitCoversMembersSpawnedMeanwhileAndHonoursCancellation) {
  auto body = []() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    auto first = std::make_shared<OneShot<void>>();
    auto second = std::make_shared<OneShot<void>>();
    group.Spawn(WaitFor(first));
    auto wait = testing::Start(co_await asio::this_coro::executor, group.WaitAsync(5s));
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
  EXPECT_THROW(RunSync(group.WaitAsync(), 10ms), TimeoutError);
  release->TrySetResult();
  EXPECT_TRUE(group.Wait(5s));
}

TEST(TaskGroupTest, MembersOutliveTheGroup) {
  auto release = std::make_shared<OneShot<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup group;
    group.Spawn([](std::shared_ptr<OneShot<void>> r, std::shared_ptr<std::atomic<bool>> e) -> asio::awaitable<void> {
      co_await r->WaitAsync();
      e->store(true);
    }(release, ended));
  }
  release->TrySetResult();
  for (int i = 0; i < 500 && !ended->load(); ++i) RunSync(Delay(1ms), 5s);
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace morvane::runtime
