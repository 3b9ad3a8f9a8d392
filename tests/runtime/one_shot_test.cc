/*
 * Checks a result that is set once, to a value, an exception or a cancellation, and then reaches
 * both those already waiting and those who come later. Most tests run a coroutine under RunSync,
 * start waiters on its executor and await Settle so that they can run before their outcomes are
 * read. The stress test races setters on real threads against waiters on strands of their own.
 */
#include "runtime/one_shot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

TEST(OneShotTest, WakesEveryWaiterWithTheFirstResultAndNeverInsideTheSetter) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    OneShot<std::string> result;
    std::vector<std::shared_ptr<testing::Outcome<std::string>>> waiters;
    for (int i = 0; i < 5; ++i) waiters.push_back(Start(executor, result.WaitAsync()));
    // Lets the waiters reach their wait first; otherwise the test might cover only waiters that
    // find the result already set.
    co_await Settle();
    for (const auto& w : waiters) EXPECT_FALSE(w->done);
    EXPECT_FALSE(result.IsCompleted());

    EXPECT_TRUE(result.TrySetResult("ready"));
    EXPECT_FALSE(result.TrySetResult("again"));
    EXPECT_FALSE(result.TrySetCanceled());
    EXPECT_TRUE(result.IsCompleted());
    // Resumption is posted to the waiters' strand, which this coroutine holds.
    for (const auto& w : waiters) EXPECT_FALSE(w->done);
    co_await Settle();
    for (const auto& w : waiters) EXPECT_EQ(w->value, std::optional<std::string>("ready"));
    EXPECT_EQ(co_await result.WaitAsync(), "ready");  // a late waiter gets it at once
  };
  RunSync(body(), 5s);
}

struct FailureCase {
  const char* name;
  bool canceled;
  // GoogleTest finds this by argument-dependent lookup and prints a parameter as its name, not as
  // raw bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class OneShotFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OneShotFailureTest, WaitersGetTheException) {
  const bool canceled = GetParam().canceled;
  // The coroutine reads canceled through the closure, not from a copy in its frame, so body has to
  // stay alive while RunSync runs it.
  auto body = [canceled]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    OneShot<void> done;
    auto early = Start(executor, done.WaitAsync());
    co_await Settle();
    EXPECT_TRUE(canceled ? done.TrySetCanceled() : done.TrySetException(std::make_exception_ptr(IoError("x"))));
    EXPECT_FALSE(done.TrySetResult());
    co_await Settle();
    auto late = Start(executor, done.WaitAsync());
    co_await Settle();
    for (const auto& w : {early, late}) {
      EXPECT_TRUE(canceled ? w->FailedWith<OperationCanceledError>() : w->FailedWith<IoError>());
    }
    // A cancellation gives every waiter an error object of its own, so that
    // waiters on several threads never share one.
    if (canceled) {
      EXPECT_NE(early->error, late->error);
    }
  };
  RunSync(body(), 5s);
}

INSTANTIATE_TEST_SUITE_P(Failures, OneShotFailureTest,
                         ::testing::Values(FailureCase{"Exception", false}, FailureCase{"Canceled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneShotTest, CancelledWaiterLeavesTheOthersWaiting) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    OneShot<int> result;
    CancellationSource source;
    auto cancelled = Start(executor, result.WaitAsync(source.Token()));
    auto patient = Start(executor, result.WaitAsync());
    co_await Settle();
    // Ends only the wait that was given this token; the result stays unset and can still be
    // completed with 3 for the other waiter.
    source.Cancel();
    co_await Settle();
    EXPECT_TRUE(cancelled->FailedWith<OperationCanceledError>());
    EXPECT_FALSE(patient->done);
    EXPECT_FALSE(result.IsCompleted());
    result.TrySetResult(3);
    co_await Settle();
    EXPECT_EQ(patient->value, std::optional<int>(3));
  };
  RunSync(body(), 5s);
}

TEST(OneShotTest, DestroyedUnsetFailsItsWaiters) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Declared outside the inner scope so that the outcome outlives the result whose destruction
    // it records.
    std::shared_ptr<testing::Outcome<int>> waiter;
    {
      OneShot<int> result;
      waiter = Start(executor, result.WaitAsync());
      co_await Settle();
    }
    co_await Settle();
    EXPECT_TRUE(waiter->FailedWith<ObjectDisposedError>());
  };
  RunSync(body(), 5s);
}

// Setters race on several threads while waiters on their own strands wait:
// exactly one setter wins and every waiter sees its value, resumed on its
// own strand.
TEST(OneShotStressTest, RacingSettersOneWinnerEveryWaiterSeesIt) {
  for (int round = 0; round < 20; ++round) {
    auto result = std::make_shared<OneShot<int>>();
    constexpr int kWaiters = 16;
    testing::Countdown finished(kWaiters);
    // -1 lies outside the setters' values, so a waiter that never received one shows up in the
    // checks below.
    std::vector<int> seen(kWaiters, -1);
    std::atomic<int> on_wrong_strand{0};
    for (int i = 0; i < kWaiters; ++i) {
      auto strand = ThreadPool::Instance().MakeStrand();
      // The coroutine lambda captures nothing and takes its state as parameters, which are copied
      // into the coroutine frame. Captures would be gone with the temporary closure at the end of
      // this statement, while the coroutine may still be waiting. The copied shared_ptr also keeps
      // the result alive for it.
      asio::co_spawn(
          strand,
          [](std::shared_ptr<OneShot<int>> r, ThreadPool::StrandType s, int* out,
             std::atomic<int>* wrong) -> asio::awaitable<void> {
            *out = co_await r->WaitAsync();
            if (!s.running_in_this_thread()) wrong->fetch_add(1);
          }(result, strand, &seen[i], &on_wrong_strand),
          [&](std::exception_ptr) { finished.CountDown(); });
    }
    std::atomic<int> winners{0};
    std::vector<std::thread> setters;
    for (int s = 0; s < 4; ++s) {
      setters.emplace_back([&, s] {
        if (result->TrySetResult(100 + s)) winners.fetch_add(1);
      });
    }
    for (auto& t : setters) t.join();
    // Joining the setters does not mean that the waiters have resumed. The countdown reaches zero
    // after all 16 have ended, and only then may seen be read.
    ASSERT_TRUE(finished.WaitFor(10s));
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(on_wrong_strand.load(), 0);
    // The setters offer 100 to 103. If the one with s = 2 wins, all of seen must be 102; a mix
    // would mean that a losing value got through.
    EXPECT_GE(seen[0], 100);
    EXPECT_LE(seen[0], 103);
    for (int v : seen) EXPECT_EQ(v, seen[0]);
  }
}

}  // namespace
}  // namespace morvane::runtime
