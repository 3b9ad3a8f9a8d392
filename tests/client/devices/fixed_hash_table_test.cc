/*
 * Checks a table of fixed capacity that maps keys to 64-bit values, first with a few hand-picked
 * steps and then with random operations mirrored in a standard map. The hash sends many keys to
 * few positions, so lookups and removals have to work through long runs of occupied entries.
 */
#include "client/devices/fixed_hash_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace morvane::client {
namespace {

// A poor hash on purpose: long runs that wrap around the end of the table
// exercise the removal shifts.
struct ClusteringHash {
  // There are seven results, from 100 to 154 in steps of 9. Keys 3 and 10 both give 127.
  std::size_t operator()(std::uint32_t key) const noexcept { return (key % 7) * 9 + 100; }
};

TEST(FixedHashTableTest, HoldsAtMostItsMaximum) {
  FixedHashTable<std::uint32_t, ClusteringHash> table(4, {});
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_TRUE(table.Set(k, k * 10));
  EXPECT_FALSE(table.Set(99, 1));  // full: a new key is refused
  EXPECT_TRUE(table.Set(2, 7));    // an existing one is still updated
  EXPECT_EQ(*table.Find(2), 7);
  EXPECT_EQ(table.Find(99), nullptr);
  EXPECT_EQ(table.Size(), 4u);
  // Keys 0 and 2 go, which leaves 1 and 3 and makes room for the key refused before.
  EXPECT_EQ(table.RemoveIf([](std::uint32_t k, std::int64_t) { return k % 2 == 0; }), 2u);
  EXPECT_TRUE(table.Set(99, 1));
  EXPECT_EQ(table.Size(), 3u);
}

// Random sets and sweeping removals against std::unordered_map.
TEST(FixedHashTableTest, AgreesWithAReferenceMap) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    FixedHashTable<std::uint32_t, ClusteringHash> table(64, {});
    std::unordered_map<std::uint32_t, std::int64_t> reference;
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t key = rng() % 200;
      if (rng() % 10 == 0) {
        const std::int64_t threshold = rng() % 1000;
        const std::size_t removed =
            table.RemoveIf([&](std::uint32_t, std::int64_t value) { return value < threshold; });
        std::size_t expected = 0;
        for (auto it = reference.begin(); it != reference.end();) {
          if (it->second < threshold) {
            it = reference.erase(it);
            ++expected;
          } else {
            ++it;
          }
        }
        ASSERT_EQ(removed, expected) << "seed " << seed << " step " << step;
      } else {
        const std::int64_t value = rng() % 1000;
        // A key already present fits even at 64 entries, while a new one needs a free place.
        const bool fits = reference.count(key) || reference.size() < 64;
        ASSERT_EQ(table.Set(key, value), fits);
        if (fits) reference[key] = value;
      }
      ASSERT_EQ(table.Size(), reference.size());
    }
    // Looking up every possible key also finds entries that are still counted but that a removal
    // has made unreachable.
    for (std::uint32_t key = 0; key < 200; ++key) {
      const auto it = reference.find(key);
      std::int64_t* found = table.Find(key);
      if (it == reference.end()) {
        ASSERT_EQ(found, nullptr) << key;
      } else {
        ASSERT_NE(found, nullptr) << key;
        ASSERT_EQ(*found, it->second) << key;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::client
