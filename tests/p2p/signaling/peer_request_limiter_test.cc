#include "p2p/signaling/peer_request_limiter.h"

#include <gtest/gtest.h>

namespace morvane::p2p {
namespace {

TEST(PeerRequestLimiterTest, OneRequestPerIntervalPerPeer) {
  PeerRequestLimiter limiter;
  EXPECT_TRUE(limiter.TryAcquire(7, 1000, 5000));
  EXPECT_FALSE(limiter.TryAcquire(7, 5999, 5000));
  EXPECT_TRUE(limiter.TryAcquire(8, 5999, 5000));  // another peer has its own time
  EXPECT_TRUE(limiter.TryAcquire(7, 6000, 5000));
  // An interval below 1 ms still spaces requests by 1 ms.
  EXPECT_TRUE(limiter.TryAcquire(9, 100, 0));
  EXPECT_FALSE(limiter.TryAcquire(9, 100, 0));
  EXPECT_TRUE(limiter.TryAcquire(9, 101, 0));
  // Forgetting a peer lets it ask again at once.
  limiter.Forget(7);
  EXPECT_TRUE(limiter.TryAcquire(7, 6001, 5000));
}

TEST(PeerRequestLimiterTest, ATableOf1024RunningEntriesRefusesNewPeersUntilOneExpires) {
  PeerRequestLimiter limiter;
  for (std::uint64_t peer = 1; peer <= PeerRequestLimiter::kMaxEntries; ++peer) {
    ASSERT_TRUE(limiter.TryAcquire(peer, 0, 1000 + static_cast<std::int64_t>(peer)));
  }
  EXPECT_FALSE(limiter.TryAcquire(5000, 500, 1000));
  EXPECT_EQ(limiter.Count(), PeerRequestLimiter::kMaxEntries);
  // At 1002 the entries of peers 1 and 2 have run out: they make room.
  EXPECT_TRUE(limiter.TryAcquire(5000, 1002, 1000));
  EXPECT_EQ(limiter.Count(), PeerRequestLimiter::kMaxEntries - 1);
  // A known peer is never refused for the table's size.
  EXPECT_TRUE(limiter.TryAcquire(1024, 2024, 1000));
}

TEST(PeerRequestLimiterTest, AHugeIntervalSaturatesInsteadOfWrapping) {
  PeerRequestLimiter limiter;
  EXPECT_TRUE(limiter.TryAcquire(1, 10, std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(limiter.TryAcquire(1, std::numeric_limits<std::int64_t>::max() - 1, 1));
}

}  // namespace
}  // namespace morvane::p2p
