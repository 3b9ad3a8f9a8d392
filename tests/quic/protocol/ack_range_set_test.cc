#include "quic/protocol/ack_range_set.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace morvane::quic {
namespace {

using Range = AckRangeSet::Range;

std::vector<Range> RangesOf(const AckRangeSet& set) {
  std::vector<Range> out;
  for (std::size_t i = 0; i < set.Count(); ++i) out.push_back(set[i]);
  return out;
}

TEST(AckRangeSetTest, AddSequences) {
  struct Row {
    std::vector<std::int64_t> adds;
    std::vector<bool> results;
    std::vector<Range> ranges;
  };
  const Row rows[] = {
      {{5, 7, 6}, {true, true, true}, {{5, 7}}},
      {{5, 7, 6, 5}, {true, true, true, false}, {{5, 7}}},
      {{-1}, {false}, {}},
      {{10, 8}, {true, true}, {{10, 10}, {8, 8}}},
      {{10, 8, 9}, {true, true, true}, {{8, 10}}},
      {{0, 1, 2, 3}, {true, true, true, true}, {{0, 3}}},
      {{3, 2, 1, 0}, {true, true, true, true}, {{0, 3}}},
      {{20, 10, 30, 15}, {true, true, true, true}, {{30, 30}, {20, 20}, {15, 15}, {10, 10}}},
      {{20, 10, 11, 19, 21, 9}, {true, true, true, true, true, true}, {{19, 21}, {9, 11}}},
      {{1, 3, 5, 4, 2}, {true, true, true, true, true}, {{1, 5}}},
      {{0, 0, std::numeric_limits<std::int64_t>::max()},
       {true, false, true},
       {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}, {0, 0}}},
  };
  for (const Row& row : rows) {
    AckRangeSet set;
    for (std::size_t i = 0; i < row.adds.size(); ++i) {
      EXPECT_EQ(set.Add(row.adds[i]), row.results[i]) << "add #" << i << " of " << row.adds[i];
    }
    EXPECT_EQ(RangesOf(set), row.ranges);
  }
}

TEST(AckRangeSetTest, LargestAndIndexing) {
  AckRangeSet set;
  EXPECT_EQ(set.Largest(), -1);
  EXPECT_TRUE(set.Empty());
  EXPECT_THROW(set.At(0), ArgumentOutOfRangeError);
  set.Add(4);
  set.Add(9);
  EXPECT_EQ(set.Largest(), 9);
  EXPECT_EQ(set.At(1), (Range{4, 4}));
  try {
    set.At(2);
    FAIL() << "no error";
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "index");
  }
}

TEST(AckRangeSetTest, TrimKeepsTheHighestRangesAndRefusesEverythingAtOrBelowTheFloor) {
  AckRangeSet set;
  for (std::int64_t n = 0; n <= 514; n += 2) ASSERT_TRUE(set.Add(n));  // 258 ranges
  EXPECT_EQ(set.Count(), 256u);
  EXPECT_EQ(set.Largest(), 514);
  EXPECT_EQ(set.At(255), (Range{4, 4}));
  EXPECT_EQ(set.Floor(), 2);

  // The dropped packets and the gap between them stay refused: a replay
  // of an old packet is still a duplicate.
  EXPECT_FALSE(set.Add(0));
  EXPECT_FALSE(set.Add(1));
  EXPECT_FALSE(set.Add(2));
  EXPECT_EQ(set.Count(), 256u);

  // A late packet above the floor that was never seen is still new.
  EXPECT_TRUE(set.Add(3));
  EXPECT_EQ(set.At(255), (Range{3, 4}));
  EXPECT_TRUE(set.Add(5));
  EXPECT_EQ(set.Count(), 255u);
  EXPECT_EQ(set.At(254), (Range{3, 6}));
}

TEST(AckRangeSetTest, AnOldPacketBelowAFullSetRaisesTheFloorToItself) {
  AckRangeSet set;
  for (std::int64_t n = 100; n < 100 + 2 * 256; n += 2) ASSERT_TRUE(set.Add(n));
  ASSERT_EQ(set.Count(), 256u);
  EXPECT_EQ(set.Floor(), -1);
  // 50 is new, is recorded, and falls off at once; it must not come back.
  EXPECT_TRUE(set.Add(50));
  EXPECT_EQ(set.Count(), 256u);
  EXPECT_EQ(set.Floor(), 50);
  EXPECT_FALSE(set.Add(50));
  EXPECT_FALSE(set.Add(7));
  EXPECT_TRUE(set.Add(51));  // above the floor, never seen
  EXPECT_EQ(set.Floor(), 51);
}

TEST(AckRangeSetTest, MergeAtJoinsTouchingNeighbours) {
  AckRangeSet set;
  set.Add(10);
  set.Add(6);
  set.Add(2);
  // Already disjoint: nothing to merge.
  set.MergeAt(1);
  set.MergeAt(7);  // outside the list: no effect
  EXPECT_EQ(RangesOf(set), (std::vector<Range>{{10, 10}, {6, 6}, {2, 2}}));
  set.Add(9);
  set.Add(8);
  set.Add(7);  // joins (6,6) below and (8,10) above
  EXPECT_EQ(RangesOf(set), (std::vector<Range>{{6, 10}, {2, 2}}));
}

// A plain model: a flag per packet number received, the floor, and the
// ranges derived from them by a scan from the top after every change.
class Model {
 public:
  bool Add(std::int64_t n) {
    if (n < 0 || n <= floor_) return false;
    auto i = static_cast<std::size_t>(n);
    if (i >= seen_.size()) seen_.resize(i + 1, 0);
    if (seen_[i]) return false;
    seen_[i] = 1;
    Derive();
    // ranges_ are highest first; everything after the 256th goes.
    if (ranges_.size() > AckRangeSet::kMaxRanges) {
      floor_ = ranges_[AckRangeSet::kMaxRanges].End;
      ranges_.resize(AckRangeSet::kMaxRanges);
    }
    return true;
  }
  const std::vector<Range>& ranges() const { return ranges_; }
  std::int64_t floor() const { return floor_; }

 private:
  void Derive() {
    ranges_.clear();
    const std::uint8_t* seen = seen_.data();
    for (std::int64_t n = static_cast<std::int64_t>(seen_.size()) - 1; n > floor_; --n) {
      if (!seen[n]) continue;
      if (!ranges_.empty() && ranges_.back().Start == n + 1) {
        ranges_.back().Start = n;
      } else {
        ranges_.push_back({n, n});
      }
    }
  }

  std::vector<std::uint8_t> seen_;
  std::vector<Range> ranges_;
  std::int64_t floor_ = -1;
};

bool SameRanges(const AckRangeSet& set, const std::vector<Range>& expected) {
  if (set.Count() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!(set[i] == expected[i])) return false;
  }
  return true;
}

// Empty when the set holds its invariants, else what is wrong. Plain
// checks rather than assertions: this runs after every Add.
std::string InvariantViolation(const AckRangeSet& set) {
  if (set.Count() > AckRangeSet::kMaxRanges) return "more than 256 ranges";
  for (std::size_t i = 0; i < set.Count(); ++i) {
    const Range& r = set[i];
    if (r.Start > r.End) return "range " + std::to_string(i) + " is reversed";
    if (r.Start <= set.Floor()) return "range " + std::to_string(i) + " reaches the floor";
    // Descending, disjoint and not adjacent: at least one number between.
    if (i > 0 && r.End + 1 >= set[i - 1].Start) {
      return "ranges " + std::to_string(i - 1) + " and " + std::to_string(i) + " touch or overlap";
    }
  }
  return "";
}

TEST(AckRangeSetTest, MatchesAModelUnderRandomArrivals) {
  // Each pattern draws packet numbers around a moving front: mostly in
  // order, some late, some duplicated, some lost for good.
  struct Pattern {
    const char* name;
    int late_percent;
    int loss_percent;
    int duplicate_percent;
    std::int64_t spread;
  };
  const Pattern patterns[] = {
      {"in order with losses", 0, 15, 0, 1},
      {"reordered", 30, 30, 5, 20},
      {"heavy loss", 10, 40, 10, 8},
      {"wide jitter", 25, 40, 20, 600},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    std::mt19937_64 rng(20240611);
    AckRangeSet set;
    Model model;
    std::int64_t front = 0;
    std::vector<std::int64_t> sent;
    for (int step = 0; step < 2000; ++step) {
      std::int64_t n;
      int roll = static_cast<int>(rng() % 100);
      if (roll < p.duplicate_percent && !sent.empty()) {
        n = sent[rng() % sent.size()];
      } else if (roll < p.duplicate_percent + p.late_percent) {
        n = std::max<std::int64_t>(0, front - 1 - static_cast<std::int64_t>(rng() % p.spread));
      } else {
        bool lost = static_cast<int>(rng() % 100) < p.loss_percent;
        front += 1 + (lost ? static_cast<std::int64_t>(rng() % 3) + 1 : 0);
        n = front;
      }
      sent.push_back(n);
      ASSERT_EQ(set.Add(n), model.Add(n)) << "step " << step << " adding " << n;
      ASSERT_EQ(set.Floor(), model.floor()) << "step " << step;
      ASSERT_TRUE(SameRanges(set, model.ranges())) << "step " << step;
      ASSERT_EQ(InvariantViolation(set), "") << "step " << step;
      ASSERT_FALSE(set.Add(n)) << "a second add of " << n << " at step " << step;
    }
    EXPECT_GE(set.Floor(), 0) << "the pattern never filled the set";
  }
}

}  // namespace
}  // namespace morvane::quic
