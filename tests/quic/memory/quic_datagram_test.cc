#include "quic/memory/quic_datagram.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "quic/memory/byte_array_pool.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {
namespace {

TEST(QuicDatagramTest, ExposesThePayloadUntilDisposed) {
  QuicDatagram datagram(PooledSegment::CopyFrom(Bytes{7, 8, 9}));
  EXPECT_EQ(datagram.Memory().size(), 3u);
  EXPECT_EQ(datagram.Memory()[1], 8);
  datagram.Dispose();
  datagram.Dispose();
  try {
    (void)datagram.Memory();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "QuicDatagram");
  }
  QuicDatagram a(PooledSegment::CopyFrom(Bytes{1}));
  QuicDatagram b = std::move(a);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_THROW((void)a.Memory(), ObjectDisposedError);
  EXPECT_EQ(b.Memory()[0], 1);
}

// Two threads disposing one datagram give its array back exactly once: a
// double return would hand the same array to two later rentals. The size
// class is one no other test here uses, and renting more than a thread
// caches reaches the shared list, where the exited threads left theirs.
TEST(QuicDatagramTest, RacingDisposalsReturnTheArrayOnce) {
  for (int round = 0; round < 100; ++round) {
    auto datagram = std::make_unique<QuicDatagram>(PooledSegment::CopyFrom(Bytes(5000, 1)));
    std::thread a([&] { datagram->Dispose(); });
    std::thread b([&] { datagram->Dispose(); });
    a.join();
    b.join();
    std::vector<PooledArray> arrays;
    std::set<std::uint8_t*> distinct;
    for (int i = 0; i < 40; ++i) {
      arrays.push_back(PooledArray::Rent(5000));
      distinct.insert(arrays.back().data());
    }
    ASSERT_EQ(distinct.size(), arrays.size()) << round;
  }
}

}  // namespace
}  // namespace morvane::quic
