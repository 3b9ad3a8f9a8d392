#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_queue.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

// Two handlers that each wait for the other can only both finish when two
// threads run them at once; a backlog is noted for the second one.
bool BothFinishTogether(ThreadPool& pool) {
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::condition_variable cv;
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    asio::post(pool.Executor(), [&] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
      std::lock_guard lock(mutex);
      ++finished;
      cv.notify_all();
    });
  }
  // Noted again while waiting: on a loaded machine the second thread may
  // take longer to arrive than it stays without a note.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::unique_lock lock(mutex);
  while (finished < 2 && std::chrono::steady_clock::now() < give_up) {
    pool.NoteBacklog();
    cv.wait_for(lock, 1ms, [&] { return finished == 2; });
  }
  return finished == 2;
}

// Runs `handler` on the pool and waits for it.
template <typename Handler>
void RunOnPool(ThreadPool& pool, Handler handler) {
  std::promise<void> done;
  asio::post(pool.Executor(), [&] {
    handler();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(ThreadPoolTest, ASecondThreadServesWhileABacklogIsNotedAndThenLeaves) {
  auto& pool = ThreadPool::Instance();
  EXPECT_EQ(&pool, &ThreadPool::Instance());
  EXPECT_EQ(pool.ThreadCount(), 2u);
  EXPECT_FALSE(ThreadPool::IsPoolThread());

  ASSERT_TRUE(BothFinishTogether(pool));
  EXPECT_EQ(pool.ActiveThreads(), 2u);

  // With no backlog noted for a while the second thread leaves, and from
  // then on one thread runs everything. The pool keeps working meanwhile (a
  // post and a timer a round), which must not hold the second thread back.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.ActiveThreads() == 2 && std::chrono::steady_clock::now() < give_up) {
    RunSync([]() -> asio::awaitable<void> {
      EXPECT_TRUE(ThreadPool::IsPoolThread());
      co_await Delay(1ms);
    }());
  }
  ASSERT_EQ(pool.ActiveThreads(), 1u);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) RunOnPool(pool, [&] { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads.size(), 1u);

  // A later backlog brings it back.
  EXPECT_TRUE(BothFinishTogether(pool));
}

TEST(ThreadPoolTest, StrandSerialisesHandlers) {
  auto strand = ThreadPool::Instance().MakeStrand();
  int counter = 0;  // deliberately unsynchronised: the strand orders the handlers
  std::atomic<int> done{0};
  constexpr int kHandlers = 2000;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(strand, [&] {
      ++counter;
      done.fetch_add(1, std::memory_order_release);
    });
  }
  while (done.load(std::memory_order_acquire) < kHandlers) std::this_thread::yield();
  EXPECT_EQ(counter, kHandlers);
}

// One thread runs the context, so the order in which handlers run is the
// order of its queue. A loop on a strand has work queued behind it and has
// woken a reader on another strand (whose resumption waits in this thread's
// own queue until the loop's handler returns): after the yield both ran,
// and the loop is back on its strand.
TEST(YieldAfterBatchTest, WhatTheLoopWokeAndWhatWasQueuedRunFirst) {
  asio::io_context context;
  std::vector<std::string> order;
  AsyncQueue<int> queue;
  asio::co_spawn(
      asio::make_strand(context),
      [&]() -> asio::awaitable<void> {
        (void)co_await queue.ReadAsync();
        order.emplace_back("reader");
      },
      asio::detached);
  context.poll();
  const auto strand = asio::make_strand(context);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::post(context, [&] { order.emplace_back("queued"); });
        EXPECT_TRUE(queue.TryWrite(1));
        co_await YieldAfterBatchAsync(context.get_executor());
        EXPECT_TRUE(strand.running_in_this_thread());
        order.emplace_back("loop");
      },
      asio::detached);
  context.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "reader", "loop"}));
}

// A yield is about fairness among the loops on the pool, not a request for
// its second thread: a loop that yields after every batch keeps to one.
TEST(YieldAfterBatchTest, AYieldingLoopAsksForNoSecondThread) {
  auto& pool = ThreadPool::Instance();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.ActiveThreads() == 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.ActiveThreads(), 1u);
  std::set<std::thread::id> threads;
  RunSync([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      threads.insert(std::this_thread::get_id());
      co_await YieldAfterBatchAsync();
    }
  }());
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.ActiveThreads(), 1u);
}

asio::awaitable<int> AddLater(int a, int b) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return a + b;
}

asio::awaitable<void> FailWith(std::string message) {
  co_await AddLater(0, 0);
  throw std::runtime_error(message);
}

TEST(RunSyncTest, ReturnsResultOrRethrows) {
  EXPECT_EQ(RunSync(AddLater(2, 3)), 5);
  EXPECT_EQ(RunSync(AddLater(4, 5), 5s), 9);
  try {
    RunSync(FailWith("boom"));
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// An error that notes whether it still exists and where it was destroyed.
class TrackedError : public std::runtime_error {
 public:
  TrackedError(std::atomic<bool>* alive, std::atomic<bool>* destroyed_on_pool)
      : std::runtime_error("tracked"), alive_(alive), destroyed_on_pool_(destroyed_on_pool) {
    alive_->store(true);
  }
  TrackedError(const TrackedError&) = default;
  ~TrackedError() override {
    destroyed_on_pool_->store(ThreadPool::IsPoolThread());
    alive_->store(false);
  }

 private:
  std::atomic<bool>* alive_;
  std::atomic<bool>* destroyed_on_pool_;
};

asio::awaitable<void> FailTracked(std::atomic<bool>* alive, std::atomic<bool>* destroyed_on_pool) {
  co_await AddLater(0, 0);
  throw TrackedError(alive, destroyed_on_pool);
}

// Once RunSync has rethrown an error, no pool thread holds it: the caller
// lets go of it last, on its own thread. A pool thread releasing it after the
// caller had read it would be ordered only by the standard library's
// uninstrumented reference count, which ThreadSanitizer reports as a race.
TEST(RunSyncTest, ARethrownErrorIsReleasedByTheCaller) {
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    // Static: a late release on a pool thread must not write to a gone frame.
    static std::atomic<bool> alive{false};
    static std::atomic<bool> destroyed_on_pool{true};
    destroyed_on_pool = true;
    try {
      RunSync(FailTracked(&alive, &destroyed_on_pool));
      FAIL() << "expected an exception";
    } catch (const TrackedError& e) {
      EXPECT_STREQ(e.what(), "tracked");
    }
    ASSERT_FALSE(alive.load());
    ASSERT_FALSE(destroyed_on_pool.load());
  }
}

asio::awaitable<void> WaitLong(bool* ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    *ended = true;
    throw;
  }
}

TEST(RunSyncTest, TimeoutCancelsTheCoroutineThenThrows) {
  bool ended = false;
  EXPECT_THROW(RunSync(WaitLong(&ended), 20ms), TimeoutError);
  // The coroutine has finished before RunSync returned: it may touch the
  // caller's stack without a race.
  EXPECT_TRUE(ended);
}

TEST(RunSyncTest, RefusesToBlockAPoolThread) {
  std::promise<bool> refused;
  asio::post(ThreadPool::Instance().Executor(), [&] {
    try {
      RunSync(AddLater(1, 1));
      refused.set_value(false);
    } catch (const InvalidOperationError&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

}  // namespace
}  // namespace morvane::runtime
