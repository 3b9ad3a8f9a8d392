/*
 * Checks the big-endian load and store helpers, the bounds-checked reader and writer, hex
 * conversion and QUIC variable-length integers. The reader, writer and integer tests look at the
 * position next to the value, so that a refused operation is also seen to leave it unmoved. The
 * integer test encodes a value, decodes it from exactly the bytes written, then decodes every
 * shorter prefix.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include "quic/protocol/quic_var_int.h"

namespace morvane {
namespace {

TEST(BytesTest, BigEndianRoundTrip) {
  std::uint8_t buf[8];
  WriteU64BE(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
  EXPECT_EQ(ReadU64BE(buf), 0x0102030405060708ULL);
  EXPECT_EQ(ReadU32BE(buf + 4), 0x05060708U);
  EXPECT_EQ(ReadU16BE(buf + 6), 0x0708);
}

TEST(BytesTest, ReaderRefusesShortInputWithoutMoving) {
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
  ByteReader r(data);
  std::uint16_t v16 = 0;
  ASSERT_TRUE(r.ReadU16(v16));
  EXPECT_EQ(v16, 0xAABB);
  std::uint32_t v32 = 0;
  EXPECT_FALSE(r.ReadU32(v32));
  // Two of the three bytes are consumed, so the four-byte read has one left and must fail with the
  // position still at 2.
  EXPECT_EQ(r.Position(), 2u);
  ByteSpan rest;
  EXPECT_FALSE(r.ReadBytes(2, rest));
  // Succeeds only if the refused two-byte request did not use up the last byte.
  ASSERT_TRUE(r.ReadBytes(1, rest));
  EXPECT_TRUE(r.AtEnd());
}

TEST(BytesTest, WriterRefusesOverflowAndWritesNothing) {
  std::uint8_t buf[3] = {9, 9, 9};
  ByteWriter w(buf);
  ASSERT_TRUE(w.WriteU16(0x1234));
  EXPECT_FALSE(w.WriteU16(0x5678));
  // The second write needs indexes 2 and 3 of a three-byte buffer; the 9 shows that not even the
  // half that fits was stored.
  EXPECT_EQ(buf[2], 9);
  EXPECT_EQ(w.Position(), 2u);
}

TEST(BytesTest, HexRoundTripAndRejects) {
  const std::uint8_t data[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(ToHex(data), "00abff");
  Bytes out;
  ASSERT_TRUE(TryParseHex("00ABff", out));
  EXPECT_EQ(out, Bytes(std::begin(data), std::end(data)));
  EXPECT_FALSE(TryParseHex("abc", out));
  EXPECT_FALSE(TryParseHex("zz", out));
}

TEST(QuicVarIntTest, ShortestFormsAndBoundaries) {
  // The values sit on both sides of the limits: 6, 14, 30 and 62 value bits take 1, 2, 4 and 8
  // bytes.
  struct Case {
    std::uint64_t value;
    std::size_t length;
  } cases[] = {{0, 1},          {63, 1},
               {64, 2},         {16383, 2},
               {16384, 4},      {(1ULL << 30) - 1, 4},
               {1ULL << 30, 8}, {quic::QuicVarInt::kMax, 8}};
  for (const auto& c : cases) {
    std::uint8_t buf[8];
    std::size_t off = 0;
    ASSERT_TRUE(quic::QuicVarInt::TryWrite(buf, off, c.value)) << c.value;
    EXPECT_EQ(off, c.length) << c.value;
    std::size_t roff = 0;
    std::uint64_t back = 0;
    ASSERT_TRUE(quic::QuicVarInt::TryRead(ByteSpan(buf, off), roff, back));
    EXPECT_EQ(back, c.value);
    // Every truncation fails.
    for (std::size_t n = 0; n < off; ++n) {
      std::size_t o = 0;
      EXPECT_FALSE(quic::QuicVarInt::TryRead(ByteSpan(buf, n), o, back));
      EXPECT_EQ(o, 0u);
    }
  }
  std::uint8_t buf[8];
  std::size_t off = 0;
  EXPECT_FALSE(quic::QuicVarInt::TryWrite(buf, off, 1ULL << 62));
  // RFC 9000 A.1 example: a non-minimal two-byte encoding of 37 is accepted.
  const std::uint8_t nonminimal[] = {0x40, 0x25};
  std::uint64_t v = 0;
  off = 0;
  // The top bits 01 of 0x40 select two bytes; clearing them leaves 0x0025, which is 37.
  ASSERT_TRUE(quic::QuicVarInt::TryRead(nonminimal, off, v));
  EXPECT_EQ(v, 37u);
}

}  // namespace
}  // namespace morvane
