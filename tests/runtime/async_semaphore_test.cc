/*
 * Checks AsyncSemaphore's argument checks, permit counting, hand-over to waiting coroutines,
 * disposal and behaviour under contention. The coroutine tests launch waits with Start, let them
 * run with Settle, then read the outcome from the object Start returned; RunSync drives the body
 * under a time limit. The order matters: a wait has to be queued before the release or cancel
 * meant for it. In the stress test, eight UseLimited coroutines share one semaphore and two atomic
 * counters, which are read after the countdown reports that the coroutines have ended.
 */
#include "runtime/async_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

struct BadCounts {
  int initial;
  int max;
  const char* param;
  friend void PrintTo(const BadCounts& c, std::ostream* os) { *os << c.initial << "/" << c.max; }
};

class AsyncSemaphoreCountsTest : public ::testing::TestWithParam<BadCounts> {};

TEST_P(AsyncSemaphoreCountsTest, RefusesBadCounts) {
  // A try block instead of EXPECT_THROW, because the parameter blamed by the exception is checked
  // too. With 0/0 the initial count fits the maximum, so the blame falls on max_count.
  try {
    AsyncSemaphore semaphore(GetParam().initial, GetParam().max);
    FAIL() << "accepted";
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), GetParam().param);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, AsyncSemaphoreCountsTest,
                         ::testing::Values(BadCounts{-1, 5, "initial_count"}, BadCounts{6, 5, "initial_count"},
                                           BadCounts{0, 0, "max_count"}));

TEST(AsyncSemaphoreTest, CountsPermitsUpToTheMaximum) {
  AsyncSemaphore semaphore(1, 2);
  EXPECT_EQ(semaphore.CurrentCount(), 1);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  // Release returns the count from before the call: TryWait took the single permit, so it returns
  // 0 and leaves 2.
  EXPECT_EQ(semaphore.Release(2), 0);
  EXPECT_EQ(semaphore.CurrentCount(), 2);
  // A refused release must change nothing, so the count is still 2 after both throws.
  EXPECT_THROW(semaphore.Release(), InvalidOperationError);
  EXPECT_THROW(semaphore.Release(0), ArgumentOutOfRangeError);
  EXPECT_EQ(semaphore.CurrentCount(), 2);
}

TEST(AsyncSemaphoreTest, TryReleaseRefusesPastTheMaximumWithoutThrowingAndWakesAWaiter) {
  AsyncSemaphore semaphore(1, 2);
  EXPECT_TRUE(semaphore.TryRelease());
  EXPECT_EQ(semaphore.CurrentCount(), 2);
  EXPECT_FALSE(semaphore.TryRelease());  // full: nothing released
  EXPECT_FALSE(semaphore.TryRelease(3));
  EXPECT_EQ(semaphore.CurrentCount(), 2);
  EXPECT_THROW(semaphore.TryRelease(0), ArgumentOutOfRangeError);
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncSemaphore signal(0, 1);
    auto waiter = testing::Start(executor, signal.WaitAsync());
    co_await testing::Settle();
    EXPECT_FALSE(waiter->done);
    EXPECT_TRUE(signal.TryRelease());  // the permit goes straight to the waiter
    // Read before the waiter has resumed: a permit handed over is not counted as free even for a
    // moment.
    EXPECT_EQ(signal.CurrentCount(), 0);
    co_await testing::Settle();
    EXPECT_TRUE(waiter->Succeeded());
    signal.Dispose();
    EXPECT_TRUE(signal.TryRelease());  // ignored after Dispose, as Release is
  };
  RunSync(body(), 5s);
}

TEST(AsyncSemaphoreTest, WaitersGetPermitsInArrivalOrderAndACancelledOneTakesNone) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncSemaphore semaphore(0, 10);
    CancellationSource source;
    auto first = Start(executor, semaphore.WaitAsync());
    auto cancelled = Start(executor, semaphore.WaitAsync(source.Token()));
    auto second = Start(executor, semaphore.WaitAsync());
    auto third = Start(executor, semaphore.WaitAsync());
    // Lets the four waits queue up in the order they were started, before one of them is
    // cancelled.
    co_await Settle();
    source.Cancel();
    co_await Settle();
    EXPECT_TRUE(cancelled->FailedWith<OperationCanceledError>());

    // The cancelled wait stood between first and second. Had it kept its place, it would have used
    // up a permit and second would still be waiting.
    EXPECT_EQ(semaphore.Release(2), 0);
    EXPECT_EQ(semaphore.CurrentCount(), 0);  // both handed over
    co_await Settle();
    EXPECT_TRUE(first->Succeeded());
    EXPECT_TRUE(second->Succeeded());
    EXPECT_FALSE(third->done);
    // One of the three goes to third and the other two stay free, hence the count of 2 below.
    semaphore.Release(3);
    co_await Settle();
    EXPECT_TRUE(third->Succeeded());
    EXPECT_EQ(semaphore.CurrentCount(), 2);
  };
  RunSync(body(), 5s);
}

TEST(AsyncSemaphoreTest, DisposeFailsCurrentAndLaterWaiters) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncSemaphore semaphore(0, 1);
    auto waiting = Start(executor, semaphore.WaitAsync());
    co_await Settle();
    semaphore.Dispose();
    co_await Settle();
    EXPECT_TRUE(waiting->FailedWith<ObjectDisposedError>());
    auto later = Start(executor, semaphore.WaitAsync());
    co_await Settle();
    EXPECT_TRUE(later->FailedWith<ObjectDisposedError>());
    EXPECT_THROW(semaphore.TryWait(), ObjectDisposedError);
    EXPECT_NO_THROW(semaphore.Release());  // a holder finishing late does not fail
    semaphore.Dispose();
  };
  RunSync(body(), 5s);
}

asio::awaitable<void> UseLimited(AsyncSemaphore& semaphore, std::atomic<int>& inside, std::atomic<int>& peak) {
  for (int i = 0; i < 100; ++i) {
    co_await semaphore.WaitAsync();
    const int now = inside.fetch_add(1) + 1;
    int seen = peak.load();
    // Raises peak to now unless a higher value is already there. A failed exchange reloads seen:
    // with now 2 and another coroutine storing 3 first, seen becomes 3 and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Gives up the thread while holding the permit, so that other coroutines can overlap with this
    // one.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Must come before Release. Otherwise the next holder could count itself in first, and peak
    // could reach 4 with only three permits.
    inside.fetch_sub(1);
    semaphore.Release();
  }
}

// Coroutines on their own strands contend for three permits: never more than
// three inside at once, and everyone gets through.
TEST(AsyncSemaphoreStressTest, NeverMoreHoldersThanPermits) {
  AsyncSemaphore semaphore(3, 3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  constexpr int kUsers = 8;
  testing::Countdown finished(kUsers);
  std::atomic<int> failures{0};
  for (int i = 0; i < kUsers; ++i) {
    asio::co_spawn(ThreadPool::Instance().MakeStrand(), UseLimited(semaphore, inside, peak), [&](std::exception_ptr e) {
      // Counted before CountDown, so the test sees the failure once its wait is over.
      if (e) failures.fetch_add(1);
      finished.CountDown();
    });
  }
  ASSERT_TRUE(finished.WaitFor(20s));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  // All 800 permits taken, 100 by each of 8 coroutines, have come back.
  EXPECT_EQ(semaphore.CurrentCount(), 3);
}

}  // namespace
}  // namespace morvane::runtime
