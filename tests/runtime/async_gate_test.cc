/*
 * Checks that the gate admits one holder at a time, in arrival order, and that cancelled or
 * disposed waiters fail without getting it. The first tests take the gate themselves, start
 * coroutines that queue behind it, and let these run with Settle before looking at the order they
 * recorded. The stress test instead contends for the gate from several strands of the thread pool.
 */
#include "runtime/async_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

// The id is recorded only once the gate is held, so a wait that fails leaves no trace in `order`.
// The guard frees the gate when the coroutine ends. Gate and vector are held by reference and must
// outlive it.
asio::awaitable<void> LockAndRecord(AsyncGate& gate, std::vector<int>& order, int id, CancellationToken token = {}) {
  AsyncGate::Guard guard = co_await gate.LockAsync(token);
  order.push_back(id);
  co_await Settle(2);  // hold it across a suspension
}

TEST(AsyncGateTest, WaitersGetTheGateInArrivalOrderAndNewcomersQueueBehind) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncGate gate;
    std::vector<int> order;
    AsyncGate::Guard held = co_await gate.LockAsync();
    EXPECT_TRUE(held.OwnsLock());
    std::vector<std::shared_ptr<testing::Outcome<void>>> lockers;
    for (int id = 1; id <= 4; ++id) lockers.push_back(Start(executor, LockAndRecord(gate, order, id)));
    // Gives the lockers time to reach the gate; without this the check that none got in would
    // prove nothing.
    co_await Settle();
    EXPECT_TRUE(order.empty());
    held.Unlock();
    EXPECT_FALSE(held.OwnsLock());
    // A newcomer after the unlock must not overtake those already waiting.
    lockers.push_back(Start(executor, LockAndRecord(gate, order, 5)));
    // Five holders follow one another, each keeping the gate over a Settle of its own, so this one
    // is much longer.
    co_await Settle(40);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    for (const auto& l : lockers) EXPECT_TRUE(l->Succeeded());
  };
  RunSync(body(), 5s);
}

TEST(AsyncGateTest, CancelledWaiterStepsOutOfLine) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncGate gate;
    std::vector<int> order;
    CancellationSource source;
    auto held = co_await gate.LockAsync();
    // Queued ahead of `next`, so its cancellation must not block the one behind it.
    auto cancelled = Start(executor, LockAndRecord(gate, order, 1, source.Token()));
    auto next = Start(executor, LockAndRecord(gate, order, 2));
    co_await Settle();
    // The gate is still held here, so the cancelled wait has to end by itself and not when its
    // turn comes.
    source.Cancel();
    co_await Settle();
    EXPECT_TRUE(cancelled->FailedWith<OperationCanceledError>());
    AsyncGate::Guard moved = std::move(held);
    EXPECT_FALSE(held.OwnsLock());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.OwnsLock());
    moved = AsyncGate::Guard();  // unlocks
    co_await Settle(10);
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_TRUE(next->Succeeded());
  };
  RunSync(body(), 5s);
}

TEST(AsyncGateTest, DisposeFailsWaitersAndLaterLockers) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncGate gate;
    std::vector<int> order;
    auto held = co_await gate.LockAsync();
    auto waiting = Start(executor, LockAndRecord(gate, order, 1));
    co_await Settle();
    gate.Dispose();
    co_await Settle();
    EXPECT_TRUE(waiting->FailedWith<ObjectDisposedError>());
    // The gate is still held, yet a newcomer must fail at once and not join the queue.
    auto later = Start(executor, LockAndRecord(gate, order, 2));
    co_await Settle();
    EXPECT_TRUE(later->FailedWith<ObjectDisposedError>());
    EXPECT_TRUE(order.empty());
    held.Unlock();  // the holder's guard still works after disposal
  };
  RunSync(body(), 5s);
}

asio::awaitable<void> IncrementUnderGate(AsyncGate& gate, long& counter) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await gate.LockAsync();
    const long seen = counter;
    // Suspends between the read and the write to open a window for a second holder: if two both
    // saw 7, both would write 8 and one increment would be gone.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    counter = seen + 1;  // lost updates if two holders overlapped
  }
}

// Coroutines on different strands (so different threads) share a plain
// counter through the gate: no update is lost, and TSan sees the hand-offs.
TEST(AsyncGateStressTest, GuardsAPlainCounterAcrossThreads) {
  AsyncGate gate;
  long counter = 0;
  constexpr int kUsers = 6;
  testing::Countdown finished(kUsers);
  // Atomic because the completion handlers run on different strands, possibly at the same time.
  std::atomic<int> failures{0};
  for (int i = 0; i < kUsers; ++i) {
    asio::co_spawn(ThreadPool::Instance().MakeStrand(), IncrementUnderGate(gate, counter), [&](std::exception_ptr e) {
      if (e) failures.fetch_add(1);
      // Comes after the failure is counted, so that the waiting test sees the final number.
      finished.CountDown();
    });
  }
  ASSERT_TRUE(finished.WaitFor(20s));
  EXPECT_EQ(failures.load(), 0);
  auto guard = RunSync(gate.LockAsync(), 5s);  // the gate is free again
  // Six users adding 200 each make 1200; a lower number means that two of them overlapped.
  EXPECT_EQ(counter, kUsers * 200L);
}

}  // namespace
}  // namespace morvane::runtime
