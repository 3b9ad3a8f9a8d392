/*
 * Checks a cell whose value is replaced as a whole while other threads read it. Writers hand over
 * a new immutable vector, and readers hold a snapshot while they walk it. Every vector is filled
 * with a single number, so a mix of two values shows up as unequal elements. Threads count
 * mismatches in an atomic, which is checked after they have been joined.
 */
#include "common/snapshot_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvane {
namespace {

TEST(SnapshotCellTest, ReadsWhatWasPublished) {
  SnapshotCell<std::vector<int>> cell(std::make_unique<const std::vector<int>>(3, 1));
  {
    // The block ends this snapshot before the same thread publishes.
    auto snapshot = cell.Read();
    EXPECT_EQ(snapshot->size(), 3u);
    EXPECT_EQ((*snapshot)[0], 1);
  }
  cell.Publish(std::make_unique<const std::vector<int>>(2, 7));
  auto snapshot = cell.Read();
  EXPECT_EQ(*snapshot, (std::vector<int>{7, 7}));
}

// Readers check that every snapshot is whole (all elements of one
// generation) while writers keep replacing it; freeing a value that a
// reader still holds would show up under the sanitizers and as torn values.
TEST(SnapshotCellTest, ReadersNeverSeeATornOrFreedValue) {
  SnapshotCell<std::vector<std::uint64_t>> cell(std::make_unique<const std::vector<std::uint64_t>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto snapshot = cell.Read();
        const std::uint64_t generation = (*snapshot)[0];
        for (std::uint64_t v : *snapshot) {
          if (v != generation) bad.fetch_add(1);
        }
        if (generation < last) bad.fetch_add(1);  // one writer: generations only grow
        last = generation;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Publishes at least 1999 times and goes on until the readers have made 50,000 reads together,
  // so readers that start late still overlap with writes.
  for (std::uint64_t g = 1; g < 2000 || reads.load() < 50000; ++g) {
    cell.Publish(std::make_unique<const std::vector<std::uint64_t>>(64, g));
  }
  // Readers leave their loop only on this flag, so it must be set before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SnapshotCellTest, ConcurrentWritersAreSerialised) {
  SnapshotCell<std::vector<int>> cell(std::make_unique<const std::vector<int>>(16, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto snapshot = cell.Read();
      // With two writers the order of values is not fixed, so the reader checks wholeness and not
      // growth.
      for (int v : *snapshot) {
        if (v != (*snapshot)[0]) bad.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 1; w <= 2; ++w) {
    writers.emplace_back([&, w] {
      // Writer 1 uses 100000 to 101999 and writer 2 uses 200000 to 201999; no number repeats, so
      // mixed arrays cannot look uniform.
      for (int i = 0; i < 2000; ++i) cell.Publish(std::make_unique<const std::vector<int>>(16, w * 100000 + i));
    });
  }
  // The writers end by themselves; stopping the reader after them keeps it reading through all the
  // publications.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvane
