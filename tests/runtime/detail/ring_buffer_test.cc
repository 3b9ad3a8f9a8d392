#include "runtime/detail/ring_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace morvane::runtime::detail {
namespace {

// Pushes and pops so that the items wrap around the end of the storage, and
// checks order, Front and Back against a plain model.
TEST(RingBufferTest, KeepsFifoOrderAcrossTheWrapAndGrowth) {
  RingBuffer<std::unique_ptr<int>> ring;
  std::vector<int> model;
  std::size_t popped = 0;
  int next = 0;
  // Steps of (pushes, pops): the pops lag behind so the head moves round
  // the ring; the large step forces growth while wrapped.
  const std::pair<int, int> steps[] = {{5, 3}, {6, 6}, {7, 4}, {20, 9}, {3, 14}, {9, 9}};
  for (const auto& [pushes, pops] : steps) {
    for (int i = 0; i < pushes; ++i) {
      ring.PushBack(std::make_unique<int>(next));
      model.push_back(next++);
      ASSERT_EQ(*ring.Back(), model.back());
    }
    for (int i = 0; i < pops; ++i) {
      ASSERT_FALSE(ring.Empty());
      ASSERT_EQ(*ring.Front(), model[popped]);
      EXPECT_EQ(*ring.PopFront(), model[popped]);
      ++popped;
    }
    ASSERT_EQ(ring.Size(), model.size() - popped);
    if (!ring.Empty()) {
      EXPECT_EQ(*ring.Front(), model[popped]);
      EXPECT_EQ(*ring.Back(), model.back());
    }
  }
}

TEST(RingBufferTest, StopsGrowingAtItsWorkingSize) {
  RingBuffer<int> ring;
  for (int i = 0; i < 12; ++i) ring.PushBack(i);
  const std::size_t capacity = ring.Capacity();
  const int* storage = &ring.Front();
  while (!ring.Empty()) ring.PopFront();
  // Many passes of up to as many items as before, wrapping at every offset.
  for (int pass = 0; pass < 100; ++pass) {
    for (int i = 0; i < 12; ++i) ring.PushBack(i);
    for (int i = 0; i < 5 + pass % 7; ++i) ring.PopFront();
    while (!ring.Empty()) ring.PopFront();
    ring.PushBack(pass);
    ring.PopFront();
  }
  EXPECT_EQ(ring.Capacity(), capacity);
  ring.PushBack(1);
  // Still the same storage: the item sits within the first allocation.
  EXPECT_GE(&ring.Front(), storage);
  EXPECT_LT(&ring.Front(), storage + capacity);
}

TEST(RingBufferTest, SwapExchangesItemsAndStorage) {
  RingBuffer<int> a;
  RingBuffer<int> b;
  for (int i = 0; i < 3; ++i) a.PushBack(i);
  a.PopFront();  // a holds 1, 2 with its head moved on
  b.PushBack(7);
  a.Swap(b);
  ASSERT_EQ(a.Size(), 1u);
  EXPECT_EQ(a.Front(), 7);
  ASSERT_EQ(b.Size(), 2u);
  EXPECT_EQ(b.PopFront(), 1);
  EXPECT_EQ(b.PopFront(), 2);
  EXPECT_TRUE(b.Empty());
  RingBuffer<int> empty;
  a.Swap(empty);
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(empty.PopFront(), 7);
}

}  // namespace
}  // namespace morvane::runtime::detail
