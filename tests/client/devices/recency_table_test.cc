/*
 * Checks RecencyTable against a simple list model by feeding both the same seeded random
 * operations and comparing each result and size, then walks through a small fixed scenario by
 * hand. Both calls in a comparison must take the same key and time, because recording and making
 * room change state and one mismatch would carry into later steps.
 */
#include "client/devices/recency_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace morvane::client::recency_table_test {
namespace {

// Clusters keys so that removals shift entries around.
struct ClusteringHash {
  // Yields only seven distinct values, so different keys often collide: 3 and 10 both hash to 127.
  std::size_t operator()(std::uint32_t key) const noexcept { return (key % 7) * 9 + 100; }
};

// The same rules over a list kept in the order keys were last recorded.
class ReferenceTable {
 public:
  ReferenceTable(std::size_t max_entries, std::int64_t lifetime) : max_(max_entries), lifetime_(lifetime) {}

  bool IsLive(std::uint32_t key, std::int64_t now) const {
    const auto it = Find(key);
    return it != entries_.end() && now - it->second < lifetime_;
  }
  bool MakeRoom(std::int64_t now) {
    if (entries_.size() < max_) return true;
    // The front entry is the oldest as long as callers never pass a decreasing time, so if it is
    // still live, nothing else can have expired. An age equal to the lifetime counts as expired.
    // max_entries must be at least 1, or front() would read an empty list.
    if (now - entries_.front().second < lifetime_) return false;
    entries_.erase(entries_.begin());
    return true;
  }
  bool Record(std::uint32_t key, std::int64_t now) {
    const auto it = Find(key);
    if (it != entries_.end()) {
      // Re-recording moves the key to the back without needing room, so it succeeds even when the
      // list is full of live entries.
      entries_.erase(it);
    } else if (!MakeRoom(now)) {
      return false;
    }
    entries_.emplace_back(key, now);
    return true;
  }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::uint32_t, std::int64_t>>::const_iterator Find(std::uint32_t key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  }

  std::size_t max_;
  std::int64_t lifetime_;
  std::vector<std::pair<std::uint32_t, std::int64_t>> entries_;  // least recently recorded first
};

TEST(RecencyTableTest, AgreesWithAReferenceList) {
  struct Case {
    std::size_t max_entries;
    std::uint32_t keys;
    std::int64_t lifetime;
  };
  // Fewer keys than room, about as many, and many more (always full).
  for (const Case& c : {Case{16, 10, 50}, Case{64, 70, 200}, Case{32, 500, 40}, Case{1, 3, 5}}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(testing::Message() << "max " << c.max_entries << " keys " << c.keys << " seed " << seed);
      std::mt19937 rng(seed);
      RecencyTable<std::uint32_t, ClusteringHash> table(c.max_entries, c.lifetime, {});
      ReferenceTable reference(c.max_entries, c.lifetime);
      std::int64_t now = 0;
      for (int step = 0; step < 4000; ++step) {
        // Advances by 0, 1 or 2, so time never runs backwards and several entries can share a
        // timestamp.
        now += rng() % 3;
        const std::uint32_t key = rng() % c.keys;
        switch (rng() % 4) {
          case 0:
            ASSERT_EQ(table.IsLive(key, now), reference.IsLive(key, now)) << step;
            break;
          case 1:
            ASSERT_EQ(table.MakeRoom(now), reference.MakeRoom(now)) << step;
            break;
          default:
            ASSERT_EQ(table.Record(key, now), reference.Record(key, now)) << step;
            break;
        }
        ASSERT_EQ(table.Size(), reference.Size()) << step;
      }
      // The random steps probe one key at a time; this final sweep compares every key, including
      // ones never recorded.
      for (std::uint32_t key = 0; key < c.keys; ++key) ASSERT_EQ(table.IsLive(key, now), reference.IsLive(key, now));
    }
  }
}

TEST(RecencyTableTest, AFullTableOfLiveEntriesRefusesNewKeysButRefreshesItsOwn) {
  RecencyTable<std::uint32_t, ClusteringHash> table(3, 10, {});
  EXPECT_TRUE(table.Record(1, 0));
  EXPECT_TRUE(table.Record(2, 1));
  EXPECT_TRUE(table.Record(3, 2));
  // Key 1, recorded at 0, is the oldest and has age 9, just under the lifetime of 10.
  EXPECT_FALSE(table.Record(4, 9));
  EXPECT_TRUE(table.Record(1, 9));   // 2 is now the least recently recorded
  EXPECT_TRUE(table.Record(4, 11));  // 2 expired and gave its place
  EXPECT_FALSE(table.IsLive(2, 11));
  EXPECT_TRUE(table.IsLive(1, 18));
  EXPECT_FALSE(table.IsLive(3, 12));  // expired but kept until its place is needed
  EXPECT_EQ(table.Size(), 3u);
  // Recorded at 11, key 4 reaches age 10 here and expires exactly on the boundary.
  EXPECT_FALSE(table.IsLive(4, 21));
}

}  // namespace
}  // namespace morvane::client::recency_table_test
