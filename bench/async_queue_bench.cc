// AsyncQueue hand-over between coroutines, with the heap allocations counted
// per item (the steady state should not allocate). The reference is the same
// hand-over through std::deque under a std::mutex, without waiting.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bench/allocation_counter.h"
#include "runtime/async_queue.h"
#include "runtime/thread_pool.h"

namespace morvane::runtime {
namespace {

asio::awaitable<void> Produce(AsyncQueue<long>& queue, long count) {
  for (long i = 0; i < count; ++i) co_await queue.WriteAsync(i);
}

// Returns once exactly `count` items have arrived, so the producer must write at least as many or
// the last read keeps waiting. For 1000 items numbered from 0 the sum is 499500.
asio::awaitable<long> Consume(AsyncQueue<long>& queue, long count) {
  long sum = 0;
  for (long i = 0; i < count; ++i) sum += co_await queue.ReadAsync();
  co_return sum;
}

asio::awaitable<long> PingPong(std::size_t capacity, long count, bool same_strand) {
  AsyncQueue<long> queue(capacity);
  auto executor = co_await asio::this_coro::executor;
  if (same_strand) {
    // The producer gets this coroutine's own executor here; the other branch gives it a separate
    // strand, so the two sides may run on different threads.
    asio::co_spawn(executor, Produce(queue, count), asio::detached);
  } else {
    asio::co_spawn(ThreadPool::Instance().MakeStrand(), Produce(queue, count), asio::detached);
  }
  co_return co_await Consume(queue, count);
}

void BM_AsyncQueueHandOver(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const bool same_strand = state.range(1) != 0;
  constexpr long kItems = 20000;
  RunSync(PingPong(capacity, 1000, same_strand));  // warm the recycling caches
  long allocs = 0;
  for (auto _ : state) {
    // The counter covers the whole process, so the difference includes each run's set-up (queue,
    // coroutine frames) as well as the hand-over. Spread over 20000 items, 20 set-up allocations
    // would show as 0.001 per item.
    const long before = static_cast<long>(morvane::bench::Allocations());
    benchmark::DoNotOptimize(RunSync(PingPong(capacity, kItems, same_strand)));
    allocs += static_cast<long>(morvane::bench::Allocations()) - before;
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["allocs_per_item"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations() * kItems));
}
// Four runs: each capacity with and without a shared strand. Real time is used because CPU time of
// the benchmark thread alone would leave out work done on pool threads.
BENCHMARK(BM_AsyncQueueHandOver)
    ->ArgsProduct({{1, 64}, {1, 0}})
    ->ArgNames({"capacity", "same_strand"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Reference: the same items through a locked deque, no waiting at all.
void BM_MutexDequeReference(benchmark::State& state) {
  constexpr long kItems = 20000;
  std::deque<long> deque;
  std::mutex mutex;
  for (auto _ : state) {
    long sum = 0;
    for (long i = 0; i < kItems; ++i) {
      {
        // The inner scope releases the mutex before it is locked again below; std::mutex is not
        // recursive, so holding it would deadlock. Each item thus costs two lock acquisitions, and
        // the deque never holds more than one item.
        std::lock_guard lock(mutex);
        deque.push_back(i);
      }
      std::lock_guard lock(mutex);
      sum += deque.front();
      deque.pop_front();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MutexDequeReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane::runtime

BENCHMARK_MAIN();
