/*
 * Checks that a pooled segment owns a copy of its bytes and counts as live even when empty. After
 * disposal its length is 0 and Memory throws, and a move leaves the source disposed.
 */
#include "quic/memory/pooled_segment.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace morvane::quic {
namespace {

TEST(PooledSegmentTest, CopiesTheBytes) {
  Bytes source{1, 2, 3, 4, 5};
  PooledSegment segment = PooledSegment::CopyFrom(source);
  // If the segment merely referred to the source, this change would show in it.
  source[0] = 9;
  ASSERT_EQ(segment.Length(), 5u);
  EXPECT_EQ(Bytes(segment.Memory().begin(), segment.Memory().end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(PooledSegmentTest, EmptyCopyIsBackedByAnArray) {
  PooledSegment segment = PooledSegment::CopyFrom({});
  // Length 0 alone does not mean disposed, as a disposed segment reports it too.
  EXPECT_FALSE(segment.IsDisposed());
  EXPECT_TRUE(segment.Memory().empty());
}

TEST(PooledSegmentTest, DisposeTwiceAndAccessAfterwards) {
  PooledSegment segment = PooledSegment::CopyFrom(Bytes(10, 7));
  segment.Dispose();
  segment.Dispose();
  EXPECT_EQ(segment.Length(), 0u);
  try {
    (void)segment.Memory();
    FAIL();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.ObjectName(), "PooledSegment");
  }
  PooledSegment a = PooledSegment::CopyFrom(Bytes(3, 1));
  PooledSegment b = std::move(a);
  EXPECT_TRUE(a.IsDisposed());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(b.Length(), 3u);
}

}  // namespace
}  // namespace morvane::quic
