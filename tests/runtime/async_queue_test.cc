#include "runtime/async_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "runtime/thread_pool.h"
#include "tests/runtime/test_util.h"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Settle;
using testing::Start;

TEST(AsyncQueueTest, ZeroCapacityIsRefused) { EXPECT_THROW(AsyncQueue<int>(0), ArgumentOutOfRangeError); }

struct CompletionCase {
  const char* name;
  bool with_error;
  friend void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }
};

class AsyncQueueCompletionTest : public ::testing::TestWithParam<CompletionCase> {};

// Completed with or without an error: queued items are still handed out in
// order, then readers fail with that error (or ChannelClosedError), and
// writers fail from the moment of completion.
TEST_P(AsyncQueueCompletionTest, HandsOutWhatItHoldsThenFailsReaders) {
  const bool with_error = GetParam().with_error;
  auto body = [with_error]() -> asio::awaitable<void> {
    AsyncQueue<std::string> queue;
    EXPECT_TRUE(queue.TryWrite(std::string("a")));
    co_await queue.WriteAsync("b");
    co_await queue.WriteAsync("c");
    EXPECT_TRUE(queue.CompleteWriting(with_error ? std::make_exception_ptr(IoError("link lost")) : nullptr));
    EXPECT_FALSE(queue.CompleteWriting());

    EXPECT_FALSE(queue.TryWrite(std::string("late")));
    bool write_failed = false;
    try {
      co_await queue.WriteAsync("late");
    } catch (const ChannelClosedError&) {
      write_failed = true;
    }
    EXPECT_TRUE(write_failed);
    EXPECT_EQ(queue.Count(), 3u);

    EXPECT_TRUE(co_await queue.WaitToReadAsync());
    EXPECT_EQ(co_await queue.ReadAsync(), "a");
    EXPECT_EQ(queue.TryRead(), std::optional<std::string>("b"));
    EXPECT_EQ(co_await queue.ReadAsync(), "c");
    EXPECT_EQ(queue.TryRead(), std::nullopt);

    for (int attempt = 0; attempt < 2; ++attempt) {  // every later reader fails the same way
      std::string failure;
      try {
        co_await queue.ReadAsync();
      } catch (const IoError& e) {
        failure = e.what();
      } catch (const ChannelClosedError& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, with_error ? "link lost" : "The channel has been closed.");
    }
    if (with_error) {
      bool threw = false;
      try {
        co_await queue.WaitToReadAsync();
      } catch (const IoError&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
    } else {
      EXPECT_FALSE(co_await queue.WaitToReadAsync());
    }
  };
  RunSync(body(), 5s);
}

INSTANTIATE_TEST_SUITE_P(Completion, AsyncQueueCompletionTest,
                         ::testing::Values(CompletionCase{"Plain", false}, CompletionCase{"WithError", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncQueueTest, CompletionWakesWaitingReadersAndWritersOfAnEmptyOrFullQueue) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> empty;
    auto reader = Start(executor, empty.ReadAsync());
    auto ready = Start(executor, empty.WaitToReadAsync());
    AsyncQueue<int> full(1);
    EXPECT_TRUE(full.TryWrite(1));
    auto writer = Start(executor, full.WriteAsync(2));
    co_await Settle();
    EXPECT_FALSE(reader->done || ready->done || writer->done);

    empty.CompleteWriting();
    full.CompleteWriting();
    co_await Settle();
    EXPECT_TRUE(reader->FailedWith<ChannelClosedError>());
    EXPECT_TRUE(ready->Succeeded());
    EXPECT_EQ(ready->value, std::optional<bool>(false));
    EXPECT_TRUE(writer->FailedWith<ChannelClosedError>());
    EXPECT_EQ(full.Count(), 1u);  // the waiting writer's item was not added
    EXPECT_EQ(co_await full.ReadAsync(), 1);
  };
  RunSync(body(), 5s);
}

// Waiters resume on different threads; each must own its error object, so
// that none is destroyed on one thread while another still reads it.
TEST(AsyncQueueTest, WaitersWokenByCompletionOrDisposalEachGetAnErrorOfTheirOwn) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> empty;
    auto reader_a = Start(executor, empty.ReadAsync());
    auto reader_b = Start(executor, empty.ReadAsync());
    AsyncQueue<int> full(1);
    EXPECT_TRUE(full.TryWrite(1));
    auto writer_a = Start(executor, full.WriteAsync(2));
    auto writer_b = Start(executor, full.WriteAsync(3));
    auto disposed = std::make_unique<AsyncQueue<int>>();
    auto reader_c = Start(executor, disposed->ReadAsync());
    auto reader_d = Start(executor, disposed->ReadAsync());
    co_await Settle();

    empty.CompleteWriting();
    full.CompleteWriting();
    disposed.reset();
    co_await Settle();
    EXPECT_TRUE(reader_a->FailedWith<ChannelClosedError>() && reader_b->FailedWith<ChannelClosedError>());
    EXPECT_NE(reader_a->error, reader_b->error);
    EXPECT_TRUE(writer_a->FailedWith<ChannelClosedError>() && writer_b->FailedWith<ChannelClosedError>());
    EXPECT_NE(writer_a->error, writer_b->error);
    EXPECT_TRUE(reader_c->FailedWith<ObjectDisposedError>() && reader_d->FailedWith<ObjectDisposedError>());
    EXPECT_NE(reader_c->error, reader_d->error);

    // An error the owner gave cannot be copied: every reader gets that one.
    AsyncQueue<int> failed;
    auto reader_e = Start(executor, failed.ReadAsync());
    auto reader_f = Start(executor, failed.ReadAsync());
    co_await Settle();
    const auto given = std::make_exception_ptr(IoError("link lost"));
    failed.CompleteWriting(given);
    co_await Settle();
    EXPECT_EQ(reader_e->error, given);
    EXPECT_EQ(reader_f->error, given);
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, CancelledReadLeavesTheQueueUnchanged) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> queue;
    CancellationSource source;
    auto cancelled = Start(executor, queue.ReadAsync(source.Token()));
    auto patient = Start(executor, queue.ReadAsync());
    co_await Settle();
    source.Cancel();
    co_await Settle();
    EXPECT_TRUE(cancelled->FailedWith<OperationCanceledError>());
    EXPECT_FALSE(patient->done);

    EXPECT_TRUE(queue.TryWrite(1));
    EXPECT_TRUE(queue.TryWrite(2));
    co_await Settle();
    EXPECT_EQ(patient->value, std::optional<int>(1));  // the cancelled reader took nothing
    EXPECT_EQ(queue.Count(), 1u);

    // A read with a token cancelled beforehand takes nothing either.
    bool threw = false;
    try {
      co_await queue.ReadAsync(source.Token());
    } catch (const OperationCanceledError&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(queue.TryRead(), std::optional<int>(2));
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, CancelledWriteLeavesTheQueueUnchanged) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> queue(2);
    co_await queue.WriteAsync(1);
    co_await queue.WriteAsync(2);
    CancellationSource source;
    auto first = Start(executor, queue.WriteAsync(3));
    auto cancelled = Start(executor, queue.WriteAsync(4, source.Token()));
    auto last = Start(executor, queue.WriteAsync(5));
    co_await Settle();
    source.Cancel();
    co_await Settle();
    EXPECT_TRUE(cancelled->FailedWith<OperationCanceledError>());
    EXPECT_FALSE(first->done || last->done);
    EXPECT_EQ(queue.Count(), 2u);

    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(co_await queue.ReadAsync());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 5}));
    co_await Settle();
    EXPECT_TRUE(first->Succeeded() && last->Succeeded());
    EXPECT_EQ(queue.Count(), 0u);
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, BoundedWriterWaitsForRoomAndProceedsWhenAReaderTakesAnItem) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> queue(1);
    EXPECT_TRUE(queue.TryWrite(1));
    EXPECT_FALSE(queue.TryWrite(2));  // full
    auto writer = Start(executor, queue.WriteAsync(2));
    co_await Settle();
    EXPECT_FALSE(writer->done);
    EXPECT_EQ(queue.Count(), 1u);

    EXPECT_EQ(queue.TryRead(), std::optional<int>(1));
    co_await Settle();
    EXPECT_TRUE(writer->Succeeded());
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(co_await queue.ReadAsync(), 2);
  };
  RunSync(body(), 5s);
}

// A batch take hands items out oldest first, stops at its limit, and lets
// in as many waiting writers as it made room for, in their order.
TEST(AsyncQueueTest, BatchTakeStopsAtItsLimitAndAdmitsAWriterPerItemTaken) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> queue(3);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.TryWrite(i));
    auto fourth = Start(executor, queue.WriteAsync(4));
    auto fifth = Start(executor, queue.WriteAsync(5));
    auto sixth = Start(executor, queue.WriteAsync(6));
    co_await Settle();
    std::vector<int> got;
    EXPECT_EQ(queue.TryReadMany(2, [&](int&& item) { got.push_back(item); }), 2u);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    co_await Settle();
    EXPECT_TRUE(fourth->Succeeded() && fifth->Succeeded());
    EXPECT_FALSE(sixth->done);
    EXPECT_EQ(queue.Count(), 3u);
    // More asked for than is there: what is there, and the last writer in.
    got.clear();
    EXPECT_EQ(queue.TryReadMany(10, [&](int&& item) { got.push_back(item); }), 3u);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
    co_await Settle();
    EXPECT_TRUE(sixth->Succeeded());
    got.clear();
    EXPECT_EQ(queue.TryReadMany(10, [&](int&& item) { got.push_back(item); }), 1u);
    EXPECT_EQ(got, (std::vector<int>{6}));
    EXPECT_EQ(queue.TryReadMany(10, [&](int&&) { ADD_FAILURE() << "taken from an empty queue"; }), 0u);
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, WaitingReadersAreServedInOrder) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AsyncQueue<int> queue;
    auto first = Start(executor, queue.ReadAsync());
    auto ready = Start(executor, queue.WaitToReadAsync());
    auto second = Start(executor, queue.ReadAsync());
    co_await Settle();
    co_await queue.WriteAsync(10);  // handed straight to the first reader
    co_await Settle();
    EXPECT_EQ(first->value, std::optional<int>(10));
    EXPECT_FALSE(ready->done);  // nothing was left to read
    co_await queue.WriteAsync(20);
    co_await queue.WriteAsync(30);
    co_await Settle();
    EXPECT_EQ(second->value, std::optional<int>(20));
    EXPECT_EQ(ready->value, std::optional<bool>(true));
    EXPECT_EQ(queue.Count(), 1u);
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, AsioCancellationOfTheReaderLeavesTheQueueUnchanged) {
  using namespace asio::experimental::awaitable_operators;
  auto body = []() -> asio::awaitable<void> {
    AsyncQueue<int> queue;
    auto winner = co_await (queue.ReadAsync() || Delay(5ms));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_TRUE(queue.TryWrite(7));
    EXPECT_EQ(queue.Count(), 1u);
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, DestructionFailsPendingOperations) {
  auto body = []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<testing::Outcome<int>> reader;
    std::shared_ptr<testing::Outcome<void>> writer;
    {
      AsyncQueue<int> empty;
      AsyncQueue<int> full(1);
      EXPECT_TRUE(full.TryWrite(1));
      reader = Start(executor, empty.ReadAsync());
      writer = Start(executor, full.WriteAsync(2));
      co_await Settle();
    }
    co_await Settle();
    EXPECT_TRUE(reader->FailedWith<ObjectDisposedError>());
    EXPECT_TRUE(writer->FailedWith<ObjectDisposedError>());
  };
  RunSync(body(), 5s);
}

TEST(AsyncQueueTest, HoldsMoveOnlyItems) {
  auto body = []() -> asio::awaitable<void> {
    AsyncQueue<std::unique_ptr<int>> queue(4);
    auto item = std::make_unique<int>(5);
    EXPECT_TRUE(queue.TryWrite(std::move(item)));
    co_await queue.WriteAsync(std::make_unique<int>(6));
    EXPECT_EQ(*co_await queue.ReadAsync(), 5);
    EXPECT_EQ(**queue.TryRead(), 6);

    // A refused TryWrite leaves the item with the caller.
    AsyncQueue<std::unique_ptr<int>> one(1);
    EXPECT_TRUE(one.TryWrite(std::make_unique<int>(1)));
    auto kept = std::make_unique<int>(2);
    EXPECT_FALSE(one.TryWrite(std::move(kept)));
    EXPECT_TRUE(kept != nullptr && *kept == 2);  // NOLINT(bugprone-use-after-move): a refused item is left as it was
  };
  RunSync(body(), 5s);
}

// With `cancel_often`, each wait for room has its own token, cancelled from
// another thread at a random moment; a cancelled write is tried again, so
// the writer's order stays as written.
// Both pool threads serve throughout: the races need two.
asio::awaitable<void> WriteRange(AsyncQueue<int>& queue, int first, int count, bool cancel_often, int* cancels) {
  for (int i = first; i < first + count; ++i) {
    ThreadPool::Instance().NoteBacklog();
    if (i % 3 == 0 && queue.TryWrite(i)) continue;
    if (!cancel_often) {
      co_await queue.WriteAsync(i);
      continue;
    }
    for (;;) {
      auto source = std::make_shared<CancellationSource>();
      asio::post(ThreadPool::Instance().Executor(), [source] { source->Cancel(); });
      try {
        co_await queue.WriteAsync(i, source->Token());
        break;
      } catch (const OperationCanceledError&) {
        ++*cancels;
      }
    }
  }
}

// Reads until the queue is completed and drained. With `cancel_often`, each
// read has its own token, cancelled from another thread at a random moment.
asio::awaitable<void> ReadAll(AsyncQueue<int>& queue, std::vector<int>& got, bool cancel_often, int* cancels) {
  for (int round = 0;; ++round) {
    ThreadPool::Instance().NoteBacklog();
    try {
      if (!cancel_often) {
        got.push_back(co_await queue.ReadAsync());
        continue;
      }
      auto source = std::make_shared<CancellationSource>();
      if (round % 2 == 0) {
        asio::post(ThreadPool::Instance().Executor(), [source] { source->Cancel(); });
      }
      got.push_back(co_await queue.ReadAsync(source->Token()));
    } catch (const OperationCanceledError&) {
      ++*cancels;
    } catch (const ChannelClosedError&) {
      co_return;
    }
  }
}

struct StressCase {
  const char* name;
  std::size_t capacity;  // 0: unbounded
  bool cancel_reads;
  bool cancel_writes;
  friend void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }
};

class AsyncQueueStressTest : public ::testing::TestWithParam<StressCase> {};

struct StressCounts {
  int read_cancels = 0;
  int write_cancels = 0;
};

// One round: writers and readers on their own strands on the pool's threads.
// Checks that every item arrives exactly once, each writer's items in the
// order written, and adds up the cancellations that landed.
void RunStressRound(const StressCase& param, StressCounts& counts) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kPerWriter = 400;
  auto queue =
      param.capacity == 0 ? std::make_unique<AsyncQueue<int>>() : std::make_unique<AsyncQueue<int>>(param.capacity);
  auto& pool = ThreadPool::Instance();
  testing::Countdown writers_done(kWriters);
  testing::Countdown readers_done(kReaders);
  std::vector<std::vector<int>> got(kReaders);
  std::vector<int> cancels(kReaders, 0);
  std::vector<int> write_cancels(kWriters, 0);
  for (int r = 0; r < kReaders; ++r) {
    asio::co_spawn(pool.MakeStrand(), ReadAll(*queue, got[r], param.cancel_reads, &cancels[r]),
                   [&](std::exception_ptr e) {
                     EXPECT_EQ(e, nullptr);
                     readers_done.CountDown();
                   });
  }
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(pool.MakeStrand(),
                   WriteRange(*queue, w * kPerWriter, kPerWriter, param.cancel_writes, &write_cancels[w]),
                   [&](std::exception_ptr e) {
                     EXPECT_EQ(e, nullptr);
                     writers_done.CountDown();
                   });
  }
  ASSERT_TRUE(writers_done.WaitFor(20s));
  queue->CompleteWriting();
  ASSERT_TRUE(readers_done.WaitFor(20s));

  std::vector<int> all;
  for (const auto& items : got) {
    for (int w = 0; w < kWriters; ++w) {  // per writer, a reader sees increasing values
      int last = -1;
      for (int v : items) {
        if (v / kPerWriter != w) continue;
        EXPECT_GT(v, last);
        last = v;
      }
    }
    all.insert(all.end(), items.begin(), items.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kWriters * kPerWriter);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(queue->Count(), 0u);
  counts.read_cancels += std::accumulate(cancels.begin(), cancels.end(), 0);
  counts.write_cancels += std::accumulate(write_cancels.begin(), write_cancels.end(), 0);
}

// Reads and writes cancelled at random (racing hand-overs) never lose or
// duplicate an item. Whether a posted cancellation lands while a wait is
// still pending depends on scheduling: on a starved machine a whole round
// can finish before any does, so rounds are repeated until the cancelling
// cases have seen at least one (each round is checked in full).
TEST_P(AsyncQueueStressTest, EveryItemArrivesExactlyOnceInWriterOrder) {
  constexpr int kMaxRounds = 50;
  const StressCase param = GetParam();
  StressCounts counts;
  const auto cancellations_seen = [&] {
    return (!param.cancel_reads || counts.read_cancels > 0) && (!param.cancel_writes || counts.write_cancels > 0);
  };
  int rounds = 0;
  do {
    SCOPED_TRACE(::testing::Message() << "round " << rounds);
    RunStressRound(param, counts);
    ++rounds;
  } while (!HasFailure() && !cancellations_seen() && rounds < kMaxRounds);
  if (param.cancel_reads) {
    EXPECT_GT(counts.read_cancels, 0);
  }
  if (param.cancel_writes) {
    EXPECT_GT(counts.write_cancels, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, AsyncQueueStressTest,
                         ::testing::Values(StressCase{"Bounded", 8, false, false},
                                           StressCase{"Unbounded", 0, false, false},
                                           StressCase{"BoundedCancelledReads", 4, true, false},
                                           StressCase{"OneSlotCancelledWrites", 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::runtime
