/*
 * Checks the hello that carries the transport parameters: a four-byte magic that tells client from
 * server, then five variable-length integers in a fixed order. Encode and TryDecode are each held
 * to literal bytes and also run against each other. Encode throws on a value too large for the
 * integer form, whereas TryDecode returns false for wrong magic, wrong length or a value out of
 * bounds. The bool passed to both names the side that sent the hello, true for the server.
 */
#include "quic/protocol/transport_parameter_codec.h"

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "quic/memory/pooled_segment.h"

#include "tests/quic/protocol/frame_test_support.h"

namespace morvane::quic {
namespace {

using testing::Hex;

// The default option set's hello: 16777216, 2097152, 256, 64, 1136.
const std::string kDefaultValues = "81000000 80200000 4100 4040 4470";
// The same five values as in the hex above and in the same order; change both together.
constexpr QuicTransportParameters kDefaults{16777216, 2097152, 256, 64, 1136};

TEST(TransportParameterCodecTest, DefaultOptionsEncodeAsEighteenBytes) {
  PooledSegment client = TransportParameterCodec::Encode(false, kDefaults);
  EXPECT_EQ(ToHex(client.Memory()), ToHex(Hex("56434832" + kDefaultValues)));
  // Four bytes of magic, two four-byte values and three two-byte values: 4 + 8 + 6 = 18.
  EXPECT_EQ(client.Length(), 18u);
  PooledSegment server = TransportParameterCodec::Encode(true, kDefaults);
  EXPECT_EQ(ToHex(server.Memory()), ToHex(Hex("56534832" + kDefaultValues)));
}

TEST(TransportParameterCodecTest, EncodeRoundTripsAndTakesAtMost44Bytes) {
  const QuicTransportParameters rows[] = {
      kDefaults,
      {65536, 16384, 0, 0, 0},
      {QuicVarInt::kMax, QuicVarInt::kMax, 1000000, 1000000, 65527},
      {1 << 20, 1 << 18, 63, 64, 16383},
  };
  for (const QuicTransportParameters& p : rows) {
    for (bool server : {false, true}) {
      PooledSegment hello = TransportParameterCodec::Encode(server, p);
      EXPECT_LE(hello.Length(), TransportParameterCodec::kMaxHelloLength);
      QuicTransportParameters decoded;
      ASSERT_TRUE(TransportParameterCodec::TryDecode(hello.Memory(), server, decoded));
      EXPECT_EQ(decoded, p);
      // The sender's side is part of the format, so a hello must not decode as one from the other
      // side.
      EXPECT_FALSE(TransportParameterCodec::TryDecode(hello.Memory(), !server, decoded));
    }
  }
  PooledSegment longest = TransportParameterCodec::Encode(false, rows[2]);
  // The two windows at the maximum take eight bytes each. 1000000 and 65527 are above 16383 and
  // take four, which gives 32 in all, well under the limit of 4 + 5 * 8 = 44.
  EXPECT_EQ(longest.Length(), 4u + 8 + 8 + 4 + 4 + 4);
}

TEST(TransportParameterCodecTest, EncodeRefusesValuesBeyondTheIntegerRange) {
  for (int field = 0; field < 5; ++field) {
    QuicTransportParameters p = kDefaults;
    // Pointers into this round's copy, so one field at a time goes out of range while the other
    // four keep their defaults.
    std::uint64_t* values[] = {&p.ConnectionWindow, &p.StreamWindow, &p.MaxBidirectionalStreams,
                               &p.MaxUnidirectionalStreams, &p.MaxDatagramPayloadSize};
    *values[field] = QuicVarInt::kMax + 1;
    try {
      TransportParameterCodec::Encode(true, p);
      ADD_FAILURE() << "field " << field << " encoded";
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), "A transport parameter exceeds the QUIC variable integer range.");
    }
  }
}

TEST(TransportParameterCodecTest, DecodesTheDefaultHelloOfEachSide) {
  QuicTransportParameters p;
  // Literal bytes rather than Encode's output: a mistake made alike in both directions would pass
  // a round trip but not this.
  ASSERT_TRUE(TransportParameterCodec::TryDecode(Hex("56434832" + kDefaultValues), false, p));
  EXPECT_EQ(p, kDefaults);
  QuicTransportParameters q;
  ASSERT_TRUE(TransportParameterCodec::TryDecode(Hex("56534832" + kDefaultValues), true, q));
  EXPECT_EQ(q, kDefaults);
}

TEST(TransportParameterCodecTest, AcceptsAnyIntegerFormAndTheBounds) {
  struct Row {
    const char* what;
    std::string values;
    QuicTransportParameters expected;
  };
  // The decoder takes longer forms than needed: 1 arrives here in eight bytes, though one would
  // do. The bounds themselves are accepted, such as 800f4240 for 1000000, and the windows may go
  // up to the integer maximum.
  const Row rows[] = {
      {"lowest windows, zero limits", "80010000 80004000 00 00 00", {65536, 16384, 0, 0, 0}},
      {"highest limits", "800f4240 800f4240 800f4240 800f4240 8000fff7", {1000000, 1000000, 1000000, 1000000, 65527}},
      {"eight-byte forms",
       "c000000000010000 c000000000004000 c000000000000001 c000000000000002 c000000000000003",
       {65536, 16384, 1, 2, 3}},
      {"huge windows", "ffffffffffffffff ffffffffffffffff 00 00 00", {QuicVarInt::kMax, QuicVarInt::kMax, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QuicTransportParameters p;
    ASSERT_TRUE(TransportParameterCodec::TryDecode(Hex("56434832" + row.values), false, p));
    EXPECT_EQ(p, row.expected);
  }
}

TEST(TransportParameterCodecTest, RefusesMalformedOrOutOfBoundsHellos) {
  struct Row {
    const char* what;
    std::string hex;
  };
  const std::string client = "56434832";
  // The out-of-bounds rows sit one step past a limit, such as 7fff for 16383 where 16384 is the
  // least. Their other values are valid, so the named one has to cause the refusal.
  const Row rows[] = {
      {"empty", ""},
      {"magic only", client},
      {"short magic", "564348"},
      {"server magic where the client's is expected", "56534832" + kDefaultValues},
      {"lower-case magic", "76636832" + kDefaultValues},
      {"one extra byte", client + kDefaultValues + "00"},
      {"four values", client + "81000000 80200000 4100 4040"},
      {"last value cut", client + "81000000 80200000 4100 4040 44"},
      {"connection window 65535", client + "8000ffff 80200000 4100 4040 4470"},
      {"stream window 16383", client + "81000000 7fff 4100 4040 4470"},
      {"bidirectional limit 1000001", client + "81000000 80200000 800f4241 4040 4470"},
      {"unidirectional limit 1000001", client + "81000000 80200000 4100 800f4241 4470"},
      {"datagram payload 65528", client + "81000000 80200000 4100 4040 8000fff8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QuicTransportParameters p = kDefaults;
    // Differs from the 1136 that many of the rows carry, so a decoder that stored values before it
    // had checked them all would be noticed.
    p.MaxDatagramPayloadSize = 7;
    EXPECT_FALSE(TransportParameterCodec::TryDecode(Hex(row.hex), false, p));
    EXPECT_EQ(p.MaxDatagramPayloadSize, 7u) << "a failed decode changed the output";
  }
  QuicTransportParameters p;
  EXPECT_FALSE(TransportParameterCodec::TryDecode(Hex(client + kDefaultValues), true, p));
}

TEST(TransportParameterCodecTest, EveryStrictPrefixFails) {
  Bytes hello = Hex("56534832" + kDefaultValues);
  // Stops short of the full 18 bytes, which do decode. The cuts fall inside the magic, between
  // values and inside values.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    QuicTransportParameters p;
    EXPECT_FALSE(TransportParameterCodec::TryDecode(ByteSpan(hello).first(n), true, p)) << n;
  }
}

}  // namespace
}  // namespace morvane::quic
