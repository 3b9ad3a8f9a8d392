/*
 * Checks connection IDs of 0 to 20 bytes: reading, random creation, comparison, hashing and
 * writing. An empty ID is valid when read, but CreateRandom refuses to make one.
 */
#include "quic/protocol/quic_connection_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/errors.h"

namespace morvane::quic {
namespace {

TEST(QuicConnectionIdTest, TryReadAcceptsUpTo20Bytes) {
  QuicConnectionId id;
  ASSERT_TRUE(QuicConnectionId::TryRead({}, id));
  EXPECT_TRUE(id.IsEmpty());
  Bytes twenty(20, 0xAB);
  ASSERT_TRUE(QuicConnectionId::TryRead(twenty, id));
  EXPECT_EQ(id.Length(), 20);
  EXPECT_EQ(Bytes(id.Bytes().begin(), id.Bytes().end()), twenty);
  // Keeps the 20-byte ID to show that a refused read leaves its output as it was.
  QuicConnectionId untouched = id;
  EXPECT_FALSE(QuicConnectionId::TryRead(Bytes(21, 1), id));
  EXPECT_EQ(id, untouched);
}

TEST(QuicConnectionIdTest, CreateRandomNeeds1To20Bytes) {
  for (int bad : {0, 21, -1}) {
    try {
      QuicConnectionId::CreateRandom(bad);
      FAIL() << bad;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "length");
    }
  }
  QuicConnectionId a = QuicConnectionId::CreateRandom(1);
  QuicConnectionId b = QuicConnectionId::CreateRandom(20);
  EXPECT_EQ(a.Length(), 1);
  EXPECT_EQ(b.Length(), 20);
  // Eight bytes make an accidental match practically impossible; one-byte IDs would match once in
  // 256 runs.
  EXPECT_NE(QuicConnectionId::CreateRandom(8), QuicConnectionId::CreateRandom(8));
}

TEST(QuicConnectionIdTest, EqualityAndHashCoverLengthAndBytes) {
  QuicConnectionId a, b, c, empty;
  QuicConnectionId::TryRead(Bytes{1, 2, 3}, a);
  QuicConnectionId::TryRead(Bytes{1, 2, 3}, b);
  QuicConnectionId::TryRead(Bytes{1, 2, 3, 0}, c);  // same area, other length
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, c);
  EXPECT_NE(a.Hash(), c.Hash());
  EXPECT_NE(empty, c);
  std::unordered_set<QuicConnectionId> set{a, b, c, empty};
  // a and b collapse into one entry, leaving 010203, 01020300 and the empty ID.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(a.ToString(), "010203");
}

TEST(QuicConnectionIdTest, TryWriteNeedsRoom) {
  QuicConnectionId id;
  QuicConnectionId::TryRead(Bytes{9, 8, 7, 6}, id);
  std::uint8_t out[4] = {};
  // Three bytes of room for a four-byte ID: the write is refused before the first byte is stored.
  EXPECT_FALSE(id.TryWrite(MutableByteSpan(out, 3)));
  EXPECT_EQ(out[0], 0);
  ASSERT_TRUE(id.TryWrite(out));
  EXPECT_EQ(ToHex(out), "09080706");
  EXPECT_TRUE(QuicConnectionId().TryWrite({}));
}

}  // namespace
}  // namespace morvane::quic
