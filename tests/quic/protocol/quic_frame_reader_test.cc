/*
 * Feeds hand-written hex frames to the frame reader and checks the views it yields. One table
 * serves two tests: the first reads each row whole, the second cuts the length-delimited rows at
 * every shorter size. The remaining tests cover padding, malformed input and the low-level Take,
 * including the rule that a failed read changes neither the position nor the view. Views point
 * into the plaintext, so the bytes have to outlive them.
 */
#include "quic/protocol/quic_frame_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/quic/protocol/frame_test_support.h"

namespace morvane::quic {
namespace {

using testing::Describe;
using testing::Hex;
using testing::SameView;
using T = QuicFrameType;

// The expected view leaves Data empty because a span in the table would have no owner; the test
// decodes data_hex and points Data at the result.
struct ReadRow {
  const char* what;
  std::string hex;
  QuicFrameView expected;
  std::string data_hex;   // expected Data
  // False for padding and for frames whose data runs to the end of the packet: 08 04 61 62 63 cut
  // to four bytes is still a valid STREAM frame, with two data bytes.
  bool length_delimited;  // every strict prefix must fail to read
};

// The top two bits of a varint's first byte give its size: 40 64 is 100 in two bytes, 44 00 is
// 1024, and 80 01 00 00 is 65536 in four.
std::vector<ReadRow> ReadRows() {
  // Flag depends on the type: ECN counts present for ACK, FIN for STREAM, bidirectional for the
  // stream limits, application close for CONNECTION_CLOSE. An ACK's Data holds only the raw Gap
  // and Length pairs; the ECN counts are consumed but not reported.
  return {
      {"padding run", "00 00 00", {T::Padding, 3, 0, 0, false, {}}, "", false},
      {"ping", "01", {T::Ping, 0, 0, 0, false, {}}, "", true},
      {"ping in two bytes", "40 01", {T::Ping, 0, 0, 0, false, {}}, "", true},
      {"ack, no pairs", "02 0c 00 00 02", {T::Ack, 12, 0, 2, false, {}}, "", true},
      {"ack, two pairs", "02 40 64 05 02 03 01 02 00 00", {T::Ack, 100, 5, 3, false, {}}, "01020000", true},
      {"ack with ecn", "03 0a 00 01 02 01 02 07 08 09", {T::Ack, 10, 0, 2, true, {}}, "0102", true},
      {"reset stream", "04 04 40 10 44 00", {T::ResetStream, 4, 16, 1024, false, {}}, "", true},
      {"stop sending", "05 08 07", {T::StopSending, 8, 7, 0, false, {}}, "", true},
      {"crypto", "06 00 03 aa bb cc", {T::Crypto, 0, 3, 0, false, {}}, "aabbcc", true},
      {"new token", "07 02 ee ff", {T::NewToken, 2, 0, 0, false, {}}, "eeff", true},
      {"stream 0x08: no offset, no length", "08 04 61 62 63", {T::Stream, 4, 0, 3, false, {}}, "616263", false},
      {"stream 0x09: fin", "09 04 61", {T::Stream, 4, 0, 1, true, {}}, "61", false},
      {"stream 0x0a: length", "0a 04 02 61 62", {T::Stream, 4, 0, 2, false, {}}, "6162", true},
      {"stream 0x0b: length, fin", "0b 04 01 61", {T::Stream, 4, 0, 1, true, {}}, "61", true},
      {"stream 0x0c: offset", "0c 04 44 00 61", {T::Stream, 4, 1024, 1, false, {}}, "61", false},
      {"stream 0x0d: offset, fin", "0d 04 05", {T::Stream, 4, 5, 0, true, {}}, "", false},
      {"stream 0x0e: offset, length", "0e 01 07 02 61 62", {T::Stream, 1, 7, 2, false, {}}, "6162", true},
      {"stream 0x0f: everything", "0f 01 07 00", {T::Stream, 1, 7, 0, true, {}}, "", true},
      {"max data", "10 80 01 00 00", {T::MaxData, 65536, 0, 0, false, {}}, "", true},
      {"max stream data", "11 04 44 00", {T::MaxStreamData, 4, 1024, 0, false, {}}, "", true},
      {"max streams bidi", "12 10", {T::MaxStreams, 16, 0, 0, true, {}}, "", true},
      {"max streams uni", "13 10", {T::MaxStreams, 16, 0, 0, false, {}}, "", true},
      {"data blocked", "14 05", {T::DataBlocked, 5, 0, 0, false, {}}, "", true},
      {"stream data blocked", "15 04 05", {T::StreamDataBlocked, 4, 5, 0, false, {}}, "", true},
      {"streams blocked bidi", "16 03", {T::StreamsBlocked, 3, 0, 0, true, {}}, "", true},
      {"streams blocked uni", "17 03", {T::StreamsBlocked, 3, 0, 0, false, {}}, "", true},
      {"retire connection id", "19 09", {T::RetireConnectionId, 9, 0, 0, false, {}}, "", true},
      {"path challenge",
       "1a 01 02 03 04 05 06 07 08",
       {T::PathChallenge, 0, 0, 0, false, {}},
       "0102030405060708",
       true},
      {"path response", "1b 08 07 06 05 04 03 02 01", {T::PathResponse, 0, 0, 0, false, {}}, "0807060504030201", true},
      {"transport close", "1c 41 02 06 02 68 69", {T::ConnectionClose, 0x102, 6, 2, false, {}}, "6869", true},
      {"application close", "1d 01 00", {T::ConnectionClose, 1, 0, 0, true, {}}, "", true},
      {"handshake done", "1e", {T::HandshakeDone, 0, 0, 0, false, {}}, "", true},
      {"datagram to the end", "30 01 02 03", {T::Datagram, 3, 0, 0, false, {}}, "010203", false},
      {"datagram with length", "31 02 01 02", {T::Datagram, 2, 0, 0, false, {}}, "0102", true},
      {"empty datagram", "31 00", {T::Datagram, 0, 0, 0, false, {}}, "", true},
  };
}

TEST(QuicFrameReaderTest, ReadsEveryKindIntoItsFields) {
  for (const ReadRow& row : ReadRows()) {
    SCOPED_TRACE(row.what);
    Bytes bytes = Hex(row.hex);
    Bytes data = Hex(row.data_hex);
    QuicFrameView expected = row.expected;
    expected.Data = data;
    QuicFrameReader reader(bytes);
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    EXPECT_TRUE(SameView(view, expected)) << Describe(view);
    EXPECT_EQ(reader.Remaining(), 0u);
    // Data is a view into the plaintext, not a copy.
    if (!view.Data.empty()) {
      EXPECT_GE(view.Data.data(), bytes.data());
      EXPECT_LE(view.Data.data() + view.Data.size(), bytes.data() + bytes.size());
    }
    EXPECT_FALSE(reader.TryRead(view));
  }
}

TEST(QuicFrameReaderTest, EveryStrictPrefixOfALengthDelimitedFrameFails) {
  for (const ReadRow& row : ReadRows()) {
    if (!row.length_delimited) continue;
    SCOPED_TRACE(row.what);
    Bytes bytes = Hex(row.hex);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // A new reader for each prefix, because one that has failed stays failed.
      QuicFrameReader reader(ByteSpan(bytes).first(n));
      QuicFrameView view;
      EXPECT_FALSE(reader.TryRead(view)) << "prefix of " << n << " bytes read as " << Describe(view);
      // The position must be 0 even when several fields were read first: 02 0c 00 00 fails only at
      // the missing First ACK Range.
      EXPECT_EQ(reader.Position(), 0u);
    }
  }
}

TEST(QuicFrameReaderTest, PaddingRunThenPing) {
  Bytes bytes = Hex("00 00 00 01");
  QuicFrameReader reader(bytes);
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(view.Type, T::Padding);
  // The whole run comes back as one view with its length in Value1, and it stops before the first
  // nonzero byte so that the PING is still read.
  EXPECT_EQ(view.Value1, 3u);
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(view.Type, T::Ping);
  EXPECT_FALSE(reader.TryRead(view));
}

// A malformed frame after two good ones: the good ones read as they are,
// the bad one fails, and the reader stays failed at the bad frame.
TEST(QuicFrameReaderTest, MalformedFrameStopsTheReaderAfterTheGoodOnes) {
  // Three valid bytes come first, so the failure position is 3 and cannot be mistaken for a reset
  // to the start.
  const std::string good = "01 10 05";  // PING, MAX_DATA 5
  struct Row {
    const char* what;
    std::string bad;
  };
  // The NEW_CONNECTION_ID row is complete yet refused for its type. 40 32 fails for its value, not
  // its two-byte form, since 40 01 reads as PING. In 02 05 00 00 06 the first range would reach 5
  // - 6 = -1, and a count of 3 pairs needs at least 6 bytes where 5 are left.
  const Row rows[] = {
      {"new connection id", "18 01 00 08 0102030405060708 00112233445566778899aabbccddeeff"},
      {"unknown type 0x1f", "1f"},
      {"unknown type 0x21", "21 00"},
      {"type beyond one byte", "40 32"},
      {"truncated type", "40"},
      {"ack first range above largest", "02 05 00 00 06"},
      {"ack counting 3 pairs with 5 bytes left", "02 40 64 00 03 00 01 01 01 01 01"},
      {"ack pair truncated", "02 40 64 00 02 00 01 01 01"},
      {"ack 0x03 without ecn counts", "03 0a 00 00 02"},
      {"ack 0x03 with two ecn counts", "03 0a 00 00 02 01 01"},
      {"crypto longer than the rest", "06 00 05 aa bb"},
      {"stream length beyond the rest", "0a 04 05 61 62"},
      {"stream offset truncated", "0c 04 80 00"},
      {"datagram length beyond the rest", "31 05 01 02"},
      {"path challenge short", "1a 01 02 03"},
      {"close reason beyond the rest", "1c 00 00 09 61"},
      {"new token beyond the rest", "07 03 01"},
      {"max data varint cut", "10 c0 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes bytes = Hex(good + " " + row.bad);
    QuicFrameReader reader(bytes);
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    EXPECT_EQ(view.Type, T::Ping);
    ASSERT_TRUE(reader.TryRead(view));
    EXPECT_EQ(view.Type, T::MaxData);
    EXPECT_EQ(view.Value1, 5u);
    const std::size_t bad_at = reader.Position();
    QuicFrameView untouched = view;
    EXPECT_FALSE(reader.TryRead(view));
    EXPECT_TRUE(SameView(view, untouched)) << "a failed read changed the view";
    EXPECT_EQ(reader.Position(), bad_at);
    // A second call fails too: the reader does not skip the bad frame and resume behind it.
    EXPECT_FALSE(reader.TryRead(view));
  }
}

// Each varint takes at least one byte, so a pair takes at least two; that bound lets an impossible
// count be refused up front.
TEST(QuicFrameReaderTest, AckRangeCountIsCheckedAgainstTheBytesLeft) {
  // 2 pairs in exactly 4 bytes pass; the same count with 3 bytes left
  // fails before any pair is read.
  Bytes ok = Hex("02 40 64 00 02 00 01 01 01 01");
  QuicFrameReader reader(ok);
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(view.Data.size(), 4u);
  Bytes short_pairs = Hex("02 40 64 00 02 00 01 01 01");
  QuicFrameReader short_reader(short_pairs);
  EXPECT_FALSE(short_reader.TryRead(view));
}

TEST(QuicFrameReaderTest, TakeYieldsBytesOrFailsWithoutMoving) {
  Bytes bytes = Hex("01 02 03");
  QuicFrameReader reader(bytes);
  ByteSpan out;
  EXPECT_FALSE(reader.Take(4, out));
  EXPECT_EQ(reader.Position(), 0u);
  ASSERT_TRUE(reader.Take(2, out));
  EXPECT_EQ(ToHex(out), "0102");
  // With the position at 2, adding the largest 64-bit count would wrap to 1 and seem to fit in 3
  // bytes, so the count has to be compared with what remains.
  EXPECT_FALSE(reader.Take(~std::uint64_t{0}, out));
  // Unlike a failed TryRead, a refused Take does not stop the reader.
  ASSERT_TRUE(reader.Take(1, out));
  EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(QuicFrameReaderTest, EmptyPlaintextReadsNothing) {
  QuicFrameReader reader(ByteSpan{});
  QuicFrameView view;
  EXPECT_FALSE(reader.TryRead(view));
}

}  // namespace
}  // namespace morvane::quic
