/*
 * Checks cancellation from the source that fires it, through tokens and registered callbacks, to
 * Asio operations that end early because of it. The first tests cover callbacks: order, single
 * run, removal, exceptions and the wait for one running on another thread. The next cover linked
 * sources, time limits, disposal and moving, followed by races between threads. The last group
 * passes tokens to timers, a socket and Delay through WithCancellation, with RunSync driving the
 * coroutine and turning its own time limit into a TimeoutError, which keeps the two ways of ending
 * apart.
 */
#include "runtime/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "runtime/thread_pool.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTokenTest, NoneIsNeverCancelled) {
  CancellationToken none = CancellationToken::None();
  EXPECT_FALSE(none.CanBeCanceled());
  EXPECT_FALSE(none.IsCancellationRequested());
  EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
  bool ran = false;
  auto registration = none.Register([&] { ran = true; });
  // There is nothing to remove, so Unregister answers false just as it does for a callback that
  // already ran.
  EXPECT_FALSE(registration.Unregister());
  EXPECT_FALSE(ran);
}

TEST(CancellationTokenTest, CancelRunsEachCallbackOnceAndThrowIfRequestedThrows) {
  CancellationSource source;
  CancellationToken token = source.Token();
  // A copy refers to the same source: callbacks registered through either token run in one common
  // order, and both see the cancellation.
  CancellationToken copy = token;
  EXPECT_TRUE(token.CanBeCanceled());
  EXPECT_FALSE(copy.IsCancellationRequested());
  std::vector<int> order;
  auto first = token.Register([&] { order.push_back(1); });
  auto second = copy.Register([&] { order.push_back(2); });
  source.Cancel();
  // The second call does nothing; order would otherwise hold four entries.
  source.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(source.IsCancellationRequested());
  EXPECT_TRUE(copy.IsCancellationRequested());
  EXPECT_THROW(copy.ThrowIfCancellationRequested(), OperationCanceledError);
  EXPECT_FALSE(first.Unregister());  // already ran
}

TEST(CancellationTokenTest, RegistrationAfterCancelRunsAtOnce) {
  CancellationSource source;
  source.Cancel();
  // A default id belongs to no thread, so the comparison below proves both that the callback ran
  // and that it ran on this thread, before Register returned.
  std::thread::id ran_on;
  auto registration = source.Token().Register([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationTokenTest, UnregisteredCallbackDoesNotRun) {
  CancellationSource source;
  // The callbacks add 1, 100 and 1000, so the sum shows which of them ran: 1 means only the kept
  // one.
  int runs = 0;
  auto kept = source.Token().Register([&] { ++runs; });
  {
    auto dropped = source.Token().Register([&] { runs += 100; });
  }  // destruction unregisters
  auto removed = source.Token().Register([&] { runs += 1000; });
  // True means the callback was taken out before it could run.
  EXPECT_TRUE(removed.Unregister());
  source.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancellationTokenTest, CallbacksRunWithoutTheLockHeld) {
  // A callback that uses the same token (registers, unregisters, queries)
  // would deadlock if the source's lock were held around it.
  CancellationSource source;
  CancellationToken token = source.Token();
  bool inner_ran = false;
  CancellationRegistration other = token.Register([] {});
  // Declared out here so that the registration made inside the callback outlives that callback.
  CancellationRegistration inner;
  auto outer = token.Register([&] {
    EXPECT_TRUE(token.IsCancellationRequested());
    // This callback was registered first and so has already run. The call has to return instead of
    // waiting for the cancellation in progress, which is running on this very thread.
    EXPECT_FALSE(other.Unregister());
    // The source already counts as cancelled while its callbacks run, so this one runs at once,
    // nested in the outer one.
    inner = token.Register([&] { inner_ran = true; });
  });
  source.Cancel();
  EXPECT_TRUE(inner_ran);
}

TEST(CancellationTokenTest, UnregisterWaitsForACallbackRunningElsewhere) {
  CancellationSource source;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto registration = source.Token().Register([&] {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  });
  std::thread canceller([&] { source.Cancel(); });
  // Unregister has to be called while the callback is running; without this wait it could remove
  // the callback first and return true.
  entered.get_future().wait();
  // A thread of its own has to let the callback go, since the test thread is blocked in Unregister
  // by then. The 20 ms give Unregister time to start waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.store(true);
  });
  EXPECT_FALSE(registration.Unregister());
  EXPECT_TRUE(finished.load());  // Unregister returned only after the callback did
  canceller.join();
  releaser.join();
}

TEST(CancellationTokenTest, ThrowingCallbackDoesNotStopTheOthers) {
  CancellationSource source;
  int runs = 0;
  auto a = source.Token().Register([&] {
    ++runs;
    throw std::runtime_error("first");
  });
  auto b = source.Token().Register([&] {
    ++runs;
    throw std::runtime_error("second");
  });
  auto c = source.Token().Register([&] { ++runs; });
  // Cancel runs all three callbacks, keeps the first exception and throws it at the end. The
  // second one is dropped, and the source stays cancelled.
  try {
    source.Cancel();
    FAIL() << "Cancel should rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(source.IsCancellationRequested());
}

// The parameter picks the parent that is cancelled first: 0 for first, 1 for second.
class LinkedSourceTest : public ::testing::TestWithParam<int> {};

TEST_P(LinkedSourceTest, FiresWhenEitherParentFires) {
  CancellationSource first;
  CancellationSource second;
  CancellationSource linked = CancellationSource::CreateLinked(first.Token(), second.Token());
  int runs = 0;
  auto registration = linked.Token().Register([&] { ++runs; });
  EXPECT_FALSE(linked.IsCancellationRequested());
  (GetParam() == 0 ? first : second).Cancel();
  EXPECT_TRUE(linked.IsCancellationRequested());
  EXPECT_EQ(runs, 1);
  (GetParam() == 0 ? second : first).Cancel();
  // The other parent has now fired too, but the linked source was already cancelled and does not
  // run its callback again.
  EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(EitherParent, LinkedSourceTest, ::testing::Values(0, 1));

TEST(CancellationSourceTest, LinkedSourceCancelsAloneAndStartsCancelledFromACancelledParent) {
  CancellationSource parent;
  CancellationSource child = CancellationSource::CreateLinked(parent.Token(), CancellationToken::None());
  // Cancellation travels from parent to child and not back. A None token is accepted as a parent
  // that never fires.
  child.Cancel();
  EXPECT_TRUE(child.IsCancellationRequested());
  EXPECT_FALSE(parent.IsCancellationRequested());

  parent.Cancel();
  // The parent fired before the link was made, so the new source has to start out cancelled; no
  // later event would reach it.
  CancellationSource late = CancellationSource::CreateLinked(parent.Token());
  EXPECT_TRUE(late.IsCancellationRequested());
}

TEST(CancellationSourceTest, CancelAfterFires) {
  CancellationSource source;
  std::promise<std::thread::id> fired;
  auto registration = source.Token().Register([&] { fired.set_value(std::this_thread::get_id()); });
  source.CancelAfter(10ms);
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The time limit fires on a thread other than the caller's, so callbacks must not count on
  // running where CancelAfter was called.
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancellationSourceTest, CancelAfterIsReplacedByALaterCallAndCancelsNowWhenNotPositive) {
  CancellationSource source;
  std::promise<void> fired;
  auto registration = source.Token().Register([&] { fired.set_value(); });
  auto cancelled = fired.get_future();
  source.CancelAfter(60ms);  // long enough that the second call comes first even on a loaded machine
  source.CancelAfter(1h);
  // Past the first time limit, the replaced one: no cancellation comes.
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(source.IsCancellationRequested());
  // A zero delay cancels inside the call, which is why the next line can check without waiting.
  source.CancelAfter(0ms);
  EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(CancellationSourceTest, DisposeDetachesAndRefusesFurtherUse) {
  CancellationSource parent;
  CancellationSource child = CancellationSource::CreateLinked(parent.Token());
  // Taken before Dispose, because Token() throws afterwards. A token already handed out can still
  // be queried.
  CancellationToken child_token = child.Token();
  std::promise<void> fired;
  auto registration = child_token.Register([&] { fired.set_value(); });
  auto cancelled = fired.get_future();
  child.CancelAfter(80ms);  // long enough that Dispose comes first even on a loaded machine
  child.Dispose();
  // Repeating Dispose is allowed, unlike Cancel, CancelAfter and Token, which throw once the
  // source is disposed.
  child.Dispose();
  parent.Cancel();
  // Neither the parent nor the time limit reaches the disposed child.
  EXPECT_EQ(cancelled.wait_for(120ms), std::future_status::timeout);
  EXPECT_FALSE(child_token.IsCancellationRequested());
  EXPECT_THROW(child.Cancel(), ObjectDisposedError);
  EXPECT_THROW(child.CancelAfter(1ms), ObjectDisposedError);
  EXPECT_THROW((void)child.Token(), ObjectDisposedError);

  // The cancelled state moves along with the source, and the one moved from then behaves like a
  // disposed source.
  CancellationSource moved_to(std::move(parent));
  EXPECT_TRUE(moved_to.IsCancellationRequested());
  EXPECT_THROW(parent.Cancel(), ObjectDisposedError);  // NOLINT(bugprone-use-after-move)
}

// Many threads register and unregister while another cancels: every callback
// that was not removed in time runs exactly once, and none runs after its
// Unregister returned.
TEST(CancellationStressTest, RegisterUnregisterRacesCancel) {
  for (int round = 0; round < 20; ++round) {
    CancellationSource source;
    CancellationToken token = source.Token();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> registered_and_kept{0};
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // One list per thread, so the threads can append without a lock. The lists outlive the threads
    // because destroying a registration would unregister its callback.
    std::vector<std::vector<CancellationRegistration>> kept(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto registration = token.Register([&] { runs.fetch_add(1); });
          // Even rounds try to take the callback back and count it only if that came too late. Odd
          // rounds keep it, and it runs whether it was registered before or after Cancel. So the 4
          // threads count at least 400 runs and at most 800.
          if (i % 2 == 0) {
            if (!registration.Unregister()) registered_and_kept.fetch_add(1);  // it ran (or was running)
          } else {
            registered_and_kept.fetch_add(1);
            kept[t].push_back(std::move(registration));
          }
        }
      });
    }
    std::thread canceller([&] { source.Cancel(); });
    for (auto& thread : threads) thread.join();
    canceller.join();
    // Compared after both joins, when no callback can still be running and both counters are
    // final.
    EXPECT_EQ(runs.load(), registered_and_kept.load());
  }
}

// Parents on several threads cancel at once; the linked source fires once.
TEST(CancellationStressTest, LinkedParentsRaceToCancel) {
  for (int round = 0; round < 50; ++round) {
    CancellationSource a, b, c;
    CancellationSource linked = CancellationSource::CreateLinked(a.Token(), b.Token(), c.Token());
    std::atomic<int> runs{0};
    auto registration = linked.Token().Register([&] { runs.fetch_add(1); });
    std::thread ta([&] { a.Cancel(); });
    std::thread tb([&] { b.Cancel(); });
    std::thread tc([&] { c.Cancel(); });
    ta.join();
    tb.join();
    tc.join();
    // Whichever parent comes first cancels the linked source; the other two find it already
    // cancelled.
    EXPECT_EQ(runs.load(), 1);
  }
}

// In these tests only a cancellation can end this wait, be it from the token or from RunSync's
// time limit. The token is taken by value so that the coroutine owns it while suspended.
asio::awaitable<void> WaitHour(CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(WithCancellation(std::move(token)));
}

asio::awaitable<int> WaitShort(CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(WithCancellation(std::move(token)));
  // The 7 shows the caller that the wait ended normally and the coroutine ran to its end.
  co_return 7;
}

TEST(WithCancellationTest, TokenCancelsAPendingAsioOperation) {
  CancellationSource source;
  source.CancelAfter(10ms);
  const auto start = std::chrono::steady_clock::now();
  // The exception type tells what ended the wait: a token that failed to reach the timer would
  // show up as a TimeoutError after 5 seconds.
  EXPECT_THROW(RunSync(WaitHour(source.Token()), 5s), OperationCanceledError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WithCancellationTest, CancelledTokenFailsAtOnceAndAQuietTokenLetsItFinish) {
  CancellationSource cancelled;
  cancelled.Cancel();
  EXPECT_THROW(RunSync(WaitHour(cancelled.Token()), 5s), OperationCanceledError);
  CancellationSource quiet;
  EXPECT_EQ(RunSync(WaitShort(quiet.Token()), 5s), 7);
  EXPECT_EQ(RunSync(WaitShort(CancellationToken::None()), 5s), 7);
}

TEST(WithCancellationTest, CancelsASocketReceiveAndLetsALaterOneReceive) {
  auto body = []() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port; the sender below learns it from local_endpoint().
    asio::ip::udp::socket socket(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    char buffer[64];
    asio::ip::udp::endpoint from;
    CancellationSource source;
    source.CancelAfter(10ms);
    bool cancelled = false;
    try {
      // Nothing has been sent yet, so this receive can end only through the token.
      co_await socket.async_receive_from(asio::buffer(buffer), from, WithCancellation(source.Token()));
    } catch (const OperationCanceledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);

    asio::ip::udp::socket sender(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_await sender.async_send_to(asio::buffer("hello", 5), socket.local_endpoint(), asio::use_awaitable);
    // The same socket and buffer are used again: cancelling ended the one pending receive and left
    // the socket open.
    CancellationSource quiet;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, WithCancellation(quiet.Token()));
    EXPECT_EQ(from, sender.local_endpoint());
    co_return std::string(buffer, n);
  };
  EXPECT_EQ(RunSync(body(), 5s), "hello");
}

TEST(WithCancellationTest, CancellationOfTheCoroutineStillReachesTheOperation) {
  // RunSync's time limit cancels through Asio's slot, not through the token.
  CancellationSource quiet;
  // The token stays quiet, so the error must be TimeoutError. OperationCanceledError would mean
  // that the time limit had been mistaken for the token.
  EXPECT_THROW(RunSync(WaitHour(quiet.Token()), 10ms), TimeoutError);
}

TEST(DelayTest, WaitsOrEndsEarlyOnCancellation) {
  const auto start = std::chrono::steady_clock::now();
  RunSync(Delay(5ms), 5s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);

  CancellationSource source;
  source.CancelAfter(5ms);
  EXPECT_THROW(RunSync(Delay(1h, source.Token()), 5s), OperationCanceledError);
}

// Tokens firing from other threads while operations start and finish: each
// operation either completes or ends with OperationCanceledError after its
// token fired, never anything else.
TEST(WithCancellationTest, StressOperationsAgainstRacingTokens) {
  struct Outcome {
    int completed = 0;
    int cancelled = 0;
    int wrong = 0;
  };
  auto body = []() -> asio::awaitable<Outcome> {
    Outcome outcome;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 300; ++i) {
      // Shared with the posted task, which may run after this round is over and the loop has moved
      // on.
      auto source = std::make_shared<CancellationSource>();
      asio::post(ThreadPool::Instance().Executor(), [source] { source->Cancel(); });
      // Times from 0 to 39 microseconds, for example 5 for i = 85, vary which of timer and token
      // comes first.
      asio::steady_timer timer(executor, std::chrono::microseconds(i % 40));
      try {
        co_await timer.async_wait(WithCancellation(source->Token()));
        ++outcome.completed;
      } catch (const OperationCanceledError&) {
        // A cancellation reported although the token never fired counts as wrong.
        if (source->IsCancellationRequested()) {
          ++outcome.cancelled;
        } else {
          ++outcome.wrong;
        }
      } catch (...) {
        ++outcome.wrong;
      }
    }
    co_return outcome;
  };
  const Outcome outcome = RunSync(body(), 20s);
  EXPECT_EQ(outcome.wrong, 0);
  // Each round adds to exactly one counter, so with none wrong the other two must make up the 300
  // rounds.
  EXPECT_EQ(outcome.completed + outcome.cancelled, 300);
}

}  // namespace
}  // namespace morvane::runtime
