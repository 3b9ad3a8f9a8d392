/*
 * Checks the peer frame codec, a 56-byte header followed by the payload, in both directions.
 * Fields carries the values of one frame; a test changes a few and hands them to Encode, which
 * goes through the codec, or to RawFrame, which lays out the bytes by hand. Comparing the two
 * checks the encoder, and RawFrame also supplies the frames the encoder refuses to build, so that
 * the decoder can be tried on them. The remaining tests cover size limits, which parameter an
 * error names, and the text hash that yields ids.
 */
#include "p2p/protocol/p2p_frame_codec.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace morvane::p2p {
namespace {

using Type = P2PFrameType;
using Mode = P2PDeliveryMode;

// The defaults form a valid frame: all ids are nonzero, and the sequence is 1 because reliable
// data with sequence 0 is refused. A test that changes one field therefore fails for that field
// alone.
struct Fields {
  Type type = Type::Data;
  Mode mode = Mode::Reliable;
  P2PTrafficClass traffic_class = P2PTrafficClass::Normal;
  std::uint64_t session = 0x1111111111111111;
  std::uint64_t source = 0x2222222222222222;
  std::uint64_t target = 0x3333333333333333;
  std::uint64_t sequence = 1;
  std::uint64_t ack = 0;
  Bytes payload;
};

P2POwnedBuffer Encode(const Fields& f) {
  return P2PFrameCodec::Encode(f.type, f.mode, f.traffic_class, f.session, f.source, f.target, f.sequence, f.ack,
                               f.payload);
}

// Builds the bytes by hand, without the codec, so that a wrong offset or
// byte order in the codec shows.
Bytes RawFrame(const Fields& f) {
  Bytes out = {'V',
               'K',
               'P',
               '2',
               2,
               static_cast<std::uint8_t>(f.type),
               static_cast<std::uint8_t>(f.mode),
               static_cast<std::uint8_t>(f.traffic_class)};
  // Five 64-bit fields fill bytes 8 to 47, most significant byte first: the shift starts at 56, so
  // 0x0102030405060708 goes out as 01 first and 08 last.
  for (std::uint64_t v : {f.session, f.source, f.target, f.sequence, f.ack}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // The payload length takes bytes 48 to 51 in the same byte order, and four reserved zero bytes
  // end the header: 8 + 40 + 4 + 4 = 56.
  const auto n = static_cast<std::uint32_t>(f.payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

TEST(P2PFrameCodecTest, EncodesTheDocumentedLayoutAndDecodesItBack) {
  Fields f;
  f.traffic_class = P2PTrafficClass::Bulk;
  f.session = 0x0102030405060708;
  f.sequence = 0x1122334455667788;
  f.ack = 0x99;
  f.payload = {0xDE, 0xAD, 0xBE, 0xEF};
  P2POwnedBuffer frame = Encode(f);
  const Bytes expected = RawFrame(f);
  // A 56-byte header and 4 payload bytes. This stops the test on a mismatch, before the frame is
  // compared and decoded.
  ASSERT_EQ(frame.Length(), 60);
  EXPECT_EQ(Bytes(frame.Memory().begin(), frame.Memory().end()), expected);

  P2PDecodedFrame decoded;
  ASSERT_TRUE(P2PFrameCodec::TryDecode(frame.Memory(), decoded));
  EXPECT_EQ(decoded.Type, Type::Data);
  EXPECT_EQ(decoded.DeliveryMode, Mode::Reliable);
  EXPECT_EQ(decoded.TrafficClass, P2PTrafficClass::Bulk);
  EXPECT_EQ(decoded.SessionId, f.session);
  EXPECT_EQ(decoded.SourcePeerId, f.source);
  EXPECT_EQ(decoded.TargetPeerId, f.target);
  EXPECT_EQ(decoded.Sequence, f.sequence);
  EXPECT_EQ(decoded.Acknowledgement, f.ack);
  // A view into the decoded bytes, not a copy.
  EXPECT_EQ(decoded.Payload.data(), frame.Memory().data() + 56);
  EXPECT_EQ(decoded.Payload.size(), 4u);
}

TEST(P2PFrameCodecTest, EncodeHeaderWritesTheSameBytesInPlace) {
  for (std::size_t payload_size : {0u, 1u, 1272u}) {
    SCOPED_TRACE(payload_size);
    Fields f;
    f.mode = Mode::Unreliable;
    // Unreliable data must carry sequence 0, while its acknowledgement is free, so 5 is accepted
    // here.
    f.sequence = 0;
    f.ack = 5;
    for (std::size_t i = 0; i < payload_size; ++i) f.payload.push_back(static_cast<std::uint8_t>(i * 7));
    P2POwnedBuffer reference = Encode(f);
    // Any header byte that EncodeHeader failed to write, the reserved ones included, would keep
    // its 0xCC and break the comparison.
    Bytes in_place(56, 0xCC);  // stale head room
    in_place.insert(in_place.end(), f.payload.begin(), f.payload.end());
    // No payload size is passed: the length field has to come from the span, so in_place must hold
    // exactly the header and the payload. With 1272 payload bytes the span is 1328 long.
    P2PFrameCodec::EncodeHeader(in_place, f.type, f.mode, f.traffic_class, f.session, f.source, f.target, f.sequence,
                                f.ack);
    EXPECT_EQ(in_place, Bytes(reference.Memory().begin(), reference.Memory().end()));
  }
  // One byte less than the header needs, even though a keep-alive has no payload.
  Bytes too_short(55);
  EXPECT_THROW(P2PFrameCodec::EncodeHeader(too_short, Type::KeepAlive, Mode::Unreliable, P2PTrafficClass::Interactive,
                                           1, 2, 3, 0, 0),
               ArgumentOutOfRangeError);
}

// The consistency rules, through both the encoder (its error) and the
// decoder (false).
TEST(P2PFrameCodecTest, ConsistencyRulesBindEncoderAndDecoder) {
  // Reliable data needs a nonzero sequence and unreliable data a zero one, and either may carry an
  // acknowledgement. An Ack travels unreliably with a nonzero acknowledgement, sequence 0 and no
  // payload. A KeepAlive is unreliable with acknowledgement 0, and a Close carries no payload.
  const struct {
    const char* name;
    Type type;
    Mode mode;
    std::uint64_t sequence;
    std::uint64_t ack;
    std::size_t payload;
    bool valid;
  } cases[] = {
      {"reliable data seq 1 empty", Type::Data, Mode::Reliable, 1, 0, 0, true},
      {"reliable data seq 0", Type::Data, Mode::Reliable, 0, 0, 0, false},
      {"reliable data any ack", Type::Data, Mode::Reliable, 9, 12, 3, true},
      {"unreliable data seq 0 ack free", Type::Data, Mode::Unreliable, 0, 77, 3, true},
      {"unreliable data seq 1", Type::Data, Mode::Unreliable, 1, 0, 3, false},
      {"ack 7", Type::Ack, Mode::Unreliable, 0, 7, 0, true},
      {"ack 0", Type::Ack, Mode::Unreliable, 0, 0, 0, false},
      {"ack with payload", Type::Ack, Mode::Unreliable, 0, 7, 1, false},
      {"ack reliable", Type::Ack, Mode::Reliable, 0, 7, 0, false},
      {"ack with sequence", Type::Ack, Mode::Unreliable, 3, 7, 0, false},
      {"keep-alive", Type::KeepAlive, Mode::Unreliable, 0, 0, 0, true},
      {"keep-alive with ack", Type::KeepAlive, Mode::Unreliable, 0, 1, 0, false},
      {"keep-alive reliable", Type::KeepAlive, Mode::Reliable, 0, 0, 0, false},
      {"close", Type::Close, Mode::Unreliable, 0, 0, 0, true},
      {"close with payload", Type::Close, Mode::Unreliable, 0, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    f.type = c.type;
    f.mode = c.mode;
    f.sequence = c.sequence;
    f.ack = c.ack;
    f.payload.assign(c.payload, 0x5A);
    if (c.valid) {
      P2POwnedBuffer frame = Encode(f);
      P2PDecodedFrame decoded;
      EXPECT_TRUE(P2PFrameCodec::TryDecode(frame.Memory(), decoded));
    } else {
      // Each field here is in range by itself and only the combination is wrong, which calls for a
      // plain ArgumentError. The out-of-range kind is kept for a single bad field.
      try {
        (void)Encode(f);
        ADD_FAILURE() << "encoded";
      } catch (const ArgumentOutOfRangeError&) {
        ADD_FAILURE() << "wrong error kind";
      } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "数据帧字段与其类型及交付模式不匹配。");
      }
      P2PDecodedFrame decoded;
      // Encode has just refused these fields, so the decoder gets the same frame built by hand.
      EXPECT_FALSE(P2PFrameCodec::TryDecode(RawFrame(f), decoded));
    }
  }
}

TEST(P2PFrameCodecTest, EncoderNamesTheFirstBadParameter) {
  // Rows that spoil several fields fix the order of the checks: type, delivery mode, traffic
  // class, session, source, target. The sessionId and targetPeerId rows also set sequence 0, which
  // reliable data may not have, so the single fields must be checked before the consistency rules.
  const struct {
    const char* expected;
    std::function<void(Fields&)> change;
  } cases[] = {
      {"type", [](Fields& f) { f.type = static_cast<Type>(0), f.session = 0; }},
      {"type", [](Fields& f) { f.type = static_cast<Type>(5); }},
      {"deliveryMode", [](Fields& f) { f.mode = static_cast<Mode>(2), f.session = 0; }},
      {"trafficClass", [](Fields& f) { f.traffic_class = static_cast<P2PTrafficClass>(3), f.session = 0; }},
      {"sessionId", [](Fields& f) { f.session = 0, f.source = 0, f.sequence = 0; }},
      {"sourcePeerId", [](Fields& f) { f.source = 0, f.target = 0; }},
      {"targetPeerId", [](Fields& f) { f.target = 0, f.sequence = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Fields f;
    c.change(f);
    try {
      (void)Encode(f);
      ADD_FAILURE() << "encoded";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), c.expected);
    }
  }
}

TEST(P2PFrameCodecTest, PayloadThatCannotBeStatedIsAnOverflow) {
  // The span is never read: the size check comes first.
  const std::uint8_t byte = 0;
  // The payload alone fits a signed 32-bit length, but with the header it comes to 2147483647 - 55
  // + 56 = 2147483648, one more than the type can hold.
  const ByteSpan huge(&byte, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 55);
  EXPECT_THROW((void)P2PFrameCodec::Encode(Type::Data, Mode::Unreliable, P2PTrafficClass::Bulk, 1, 2, 3, 0, 0, huge),
               OverflowError);
}

TEST(P2PFrameCodecTest, DecoderRefusesMalformedFramesAndClearsItsOutput) {
  Fields good;
  good.payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes valid = RawFrame(good);
  // Each row damages a valid 66-byte frame in one place. The stated length must match exactly, so
  // a spare byte is refused just like a missing one, and 0xFF in byte 48 sets the sign bit of the
  // length.
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"55 bytes", [](Bytes& b) { b.resize(55); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"magic", [](Bytes& b) { b[3] = '3'; }},
      {"version", [](Bytes& b) { b[4] = 1; }},
      {"reserved word 1", [](Bytes& b) { b[55] = 1; }},
      {"reserved high byte", [](Bytes& b) { b[52] = 0x80; }},
      {"type 0", [](Bytes& b) { b[5] = 0; }},
      {"type 5", [](Bytes& b) { b[5] = 5; }},
      {"mode 2", [](Bytes& b) { b[6] = 2; }},
      {"class 3", [](Bytes& b) { b[7] = 3; }},
      {"length 10 with 11 bytes", [](Bytes& b) { b.push_back(0); }},
      {"length 10 with 9 bytes", [](Bytes& b) { b.pop_back(); }},
      {"negative length", [](Bytes& b) { b[48] = 0xFF; }},
      {"session 0", [](Bytes& b) { std::memset(b.data() + 8, 0, 8); }},
      {"source 0", [](Bytes& b) { std::memset(b.data() + 16, 0, 8); }},
      {"target 0", [](Bytes& b) { std::memset(b.data() + 24, 0, 8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = valid;
    c.damage(frame);
    P2PDecodedFrame decoded;
    // Leftovers, as from an earlier decode into the same object. A refusal must wipe them, or a
    // caller could mistake an old session or payload view for this frame's.
    decoded.SessionId = 99;
    decoded.Payload = frame;
    EXPECT_FALSE(P2PFrameCodec::TryDecode(frame, decoded));
    EXPECT_EQ(decoded.SessionId, 0u);
    EXPECT_EQ(decoded.Sequence, 0u);
    EXPECT_TRUE(decoded.Payload.empty());
  }
  // The undamaged bytes still decode, so the refusals above come from the damage and not from a
  // bad starting frame.
  P2PDecodedFrame decoded;
  EXPECT_TRUE(P2PFrameCodec::TryDecode(valid, decoded));
}

TEST(P2PFrameCodecTest, HashIdentifierMatchesSha256sum) {
  // printf '%s' TEXT | sha256sum: the first 16 hexadecimal digits.
  EXPECT_EQ(P2PFrameCodec::HashIdentifier("a"), 0xCA978112CA1BBDCAull);
  // The digest's first eight bytes are read most significant first, so the hexadecimal digits
  // appear in the id in the order sha256sum prints them.
  EXPECT_EQ(P2PFrameCodec::HashIdentifier("node-0123456789abcdef0123456789abcdef"), 0x80FA9E65AA039B00ull);
  EXPECT_EQ(P2PFrameCodec::HashIdentifier("会话"), 0xA63280253F17D440ull);
  // Long texts hash like short ones (no truncation).
  EXPECT_NE(P2PFrameCodec::HashIdentifier(std::string(300, 'x')), P2PFrameCodec::HashIdentifier(std::string(299, 'x')));
  // Blank covers more than empty text: tabs, line breaks and the ideographic space U+3000 are
  // refused too, so a test for ASCII spaces alone would not do.
  for (const char* blank : {"", " ", "\t\r\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    try {
      (void)P2PFrameCodec::HashIdentifier(blank);
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), "value");
    }
  }
}

}  // namespace
}  // namespace morvane::p2p
