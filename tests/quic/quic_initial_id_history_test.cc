#include "quic/quic_initial_id_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::quic {
namespace {

std::vector<QuicConnectionId> Ids(int count) {
  std::vector<QuicConnectionId> ids;
  for (int i = 0; i < count; ++i) ids.push_back(QuicConnectionId::CreateRandom(12));
  return ids;
}

TEST(QuicInitialIdHistoryTest, AnIdIsRefusedWhileInUseAndForTheRetentionAfterItsRelease) {
  QuicInitialIdHistory history(100, 8);
  const auto ids = Ids(2);
  EXPECT_TRUE(history.TryAccept(ids[0], 0));
  EXPECT_FALSE(history.TryAccept(ids[0], 1));
  // In use, it never expires.
  EXPECT_TRUE(history.Contains(ids[0], 1'000'000));
  history.Release(ids[0], 1'000'000);
  EXPECT_TRUE(history.Contains(ids[0], 1'000'099));
  EXPECT_FALSE(history.TryAccept(ids[0], 1'000'099));
  EXPECT_FALSE(history.Contains(ids[0], 1'000'100));
  EXPECT_TRUE(history.TryAccept(ids[0], 1'000'100));
  // Releasing an ID that was never accepted, or twice, changes nothing.
  history.Release(ids[1], 1'000'100);
  EXPECT_FALSE(history.Contains(ids[1], 1'000'100));
  history.Release(ids[0], 1'000'200);
  history.Release(ids[0], 1'000'250);
  EXPECT_FALSE(history.Contains(ids[0], 1'000'300));
}

TEST(QuicInitialIdHistoryTest, BeyondItsCapacityTheConnectionThatEndedFirstIsForgotten) {
  QuicInitialIdHistory history(1'000'000, 4);
  const auto ids = Ids(7);
  for (const auto& id : ids) ASSERT_TRUE(history.TryAccept(id, 0));
  // Seven in use are all kept: their connections still route.
  EXPECT_EQ(history.Count(), 7u);
  for (int i = 0; i < 6; ++i) history.Release(ids[static_cast<std::size_t>(i)], 10 + i);
  // Four ended ones are kept, the newest; the one in use too.
  EXPECT_EQ(history.Count(), 5u);
  EXPECT_FALSE(history.Contains(ids[0], 20));
  EXPECT_FALSE(history.Contains(ids[1], 20));
  for (int i = 2; i < 7; ++i) EXPECT_TRUE(history.Contains(ids[static_cast<std::size_t>(i)], 20)) << i;
}

}  // namespace
}  // namespace morvane::quic
