/*
 * Checks the shared byte array pool, mostly through PooledArray, an owner that gives its array
 * back when it is returned, overwritten or destroyed. Reuse shows in equal data pointers and in
 * allocation counters that stand still. The pool belongs to the whole process, so the counters are
 * compared with an earlier reading and not with fixed numbers. A returned array goes first to the
 * cache of the returning thread, which passes it to a shared list when the thread ends.
 */
#include "quic/memory/byte_array_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "quic/memory/pooled_array.h"

namespace morvane::quic {
namespace {

TEST(ByteArrayPoolTest, SizeClassesFrom16BytesToBeyond64KiB) {
  EXPECT_EQ(ByteArrayPool::CapacityFor(0), 16u);
  EXPECT_EQ(ByteArrayPool::CapacityFor(1), 16u);
  EXPECT_EQ(ByteArrayPool::CapacityFor(16), 16u);
  // Sizes are rounded up to a power of two, with 16 as the smallest: 17 gives 32 and 1200 gives
  // 2048.
  EXPECT_EQ(ByteArrayPool::CapacityFor(17), 32u);
  EXPECT_EQ(ByteArrayPool::CapacityFor(1200), 2048u);
  EXPECT_EQ(ByteArrayPool::CapacityFor(65536), 65536u);
  EXPECT_EQ(ByteArrayPool::CapacityFor(65537), 131072u);
  // 1 MiB is the last rounded size; one byte more gets exactly what was asked for.
  EXPECT_EQ(ByteArrayPool::CapacityFor(std::size_t{1} << 20), std::size_t{1} << 20);
  EXPECT_EQ(ByteArrayPool::CapacityFor((std::size_t{1} << 20) + 1), (std::size_t{1} << 20) + 1);
  for (std::size_t size : {1u, 1200u, 1400u, 65536u, 100000u, 2000000u}) {
    PooledArray a = PooledArray::Rent(size);
    ASSERT_TRUE(a);
    EXPECT_GE(a.size(), size);
    std::memset(a.data(), 0xAB, a.size());  // the whole capacity is usable
  }
}

TEST(ByteArrayPoolTest, ReturnedArraysAreReusedWithoutAllocating) {
  for (int i = 0; i < 100; ++i) PooledArray::Rent(1400);  // warm the class
  const auto before = ByteArrayPool::Shared().GetStatistics();
  std::uint8_t* first = nullptr;
  // Each array dies at the end of its round, before the next rental, so a single array can serve
  // all 10000 rounds.
  for (int i = 0; i < 10000; ++i) {
    PooledArray a = PooledArray::Rent(1400);
    if (first == nullptr) first = a.data();
    EXPECT_EQ(a.data(), first);
  }
  const auto after = ByteArrayPool::Shared().GetStatistics();
  EXPECT_EQ(after.arrays_allocated, before.arrays_allocated);
}

TEST(ByteArrayPoolTest, UnclearedAndClearedReturn) {
  PooledArray a = PooledArray::Rent(100);
  std::uint8_t* p = a.data();
  std::memset(p, 0x5C, a.size());
  a.Return();
  EXPECT_FALSE(a);
  PooledArray b = PooledArray::Rent(100);
  ASSERT_EQ(b.data(), p);         // the same thread gets its last array back
  EXPECT_EQ(b.data()[50], 0x5C);  // stale bytes stay
  b.ReturnCleared();
  PooledArray c = PooledArray::Rent(100);
  ASSERT_EQ(c.data(), p);
  // All of the 128 bytes rented for a request of 100 must be zero, not only the first 100.
  EXPECT_TRUE(std::all_of(c.data(), c.data() + c.size(), [](std::uint8_t x) { return x == 0; }));
}

TEST(ByteArrayPoolTest, MovedOwnersReturnOnce) {
  PooledArray a = PooledArray::Rent(64);
  std::uint8_t* p = a.data();
  PooledArray b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(b.data(), p);
  // The array at p must go back exactly once; a second return would let two later rentals share
  // it.
  b = PooledArray::Rent(64);  // the old array goes back
  PooledArray c = PooledArray::Rent(64);
  PooledArray d = PooledArray::Rent(64);
  EXPECT_NE(c.data(), d.data());
  EXPECT_NE(c.data(), b.data());
}

// Threads rent, stamp, check and return arrays of mixed sizes, and hand some
// to other threads. No two live owners may ever share an array.
TEST(ByteArrayPoolTest, ConcurrentRentAndReturn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> corrupted{0};
  std::mutex hand_over_mutex;
  std::vector<PooledArray> hand_over;
  auto worker = [&](int id) {
    std::vector<PooledArray> held;
    const std::size_t sizes[] = {16, 100, 1400, 4000, 70000};
    for (int i = 0; i < kRounds; ++i) {
      PooledArray a = PooledArray::Rent(sizes[(i + id) % 5]);
      const std::uint8_t stamp = static_cast<std::uint8_t>(id * 31 + i);
      // Both ends are stamped so that an overlap at either one is noticed. In a 16-byte array the
      // two stamps cover the same bytes.
      std::memset(a.data(), stamp, 16);
      std::memset(a.data() + a.size() - 16, stamp, 16);
      std::this_thread::yield();
      for (int k = 0; k < 16; ++k) {
        if (a.data()[k] != stamp || a.data()[a.size() - 16 + static_cast<std::size_t>(k)] != stamp) corrupted++;
      }
      // Every seventh array or so enters the common list. Beyond 40 entries the oldest moves to
      // the thread that just pushed, so an array is often returned by a thread that did not rent
      // it.
      if (i % 7 == 0) {
        std::lock_guard lock(hand_over_mutex);
        hand_over.push_back(std::move(a));
        if (hand_over.size() > 40) {
          held.push_back(std::move(hand_over.front()));
          hand_over.erase(hand_over.begin());
        }
      }
      if (held.size() > 20) held.clear();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(corrupted.load(), 0);
  hand_over.clear();
}

TEST(ByteArrayPoolTest, ArraysCachedByAFinishedThreadAreNotLost) {
  // 9000 bytes: a size class no other test here uses.
  const auto at_start = ByteArrayPool::Shared().GetStatistics();
  std::thread([&] {
    std::vector<PooledArray> arrays;
    // Holding all eight at once forces eight different arrays, which go back together before the
    // thread ends.
    for (int i = 0; i < 8; ++i) arrays.push_back(PooledArray::Rent(9000));
  }).join();
  const auto after_thread = ByteArrayPool::Shared().GetStatistics();
  EXPECT_EQ(after_thread.arrays_freed, at_start.arrays_freed);
  // The exiting thread handed its cache to the shared list.
  std::vector<PooledArray> again;
  for (int i = 0; i < 8; ++i) again.push_back(PooledArray::Rent(9000));
  EXPECT_EQ(ByteArrayPool::Shared().GetStatistics().arrays_allocated, after_thread.arrays_allocated);
}

}  // namespace
}  // namespace morvane::quic
