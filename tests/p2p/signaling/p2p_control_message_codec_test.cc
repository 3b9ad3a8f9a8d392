// The control message encoding, both directions.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "p2p/signaling/p2p_control_channel.h"

namespace morvane::p2p {
namespace {

IpEndPoint EndPoint(const char* address, unsigned short port) {
  return IpEndPoint(asio::ip::make_address(address), port);
}

// Copies the bytes out, because the owning buffer ends with this function.
Bytes Encoded(const P2PControlMessage& message) {
  P2POwnedBuffer buffer = P2PControlChannel::Encode(message);
  return Bytes(buffer.Memory().begin(), buffer.Memory().end());
}

// For checks that need just the verdict; the decoded message is dropped.
bool Decodes(ByteSpan bytes) {
  P2PControlMessage message;
  return P2PControlChannel::TryDecode(bytes, message);
}

// Sets every field to something other than its default, so a field the codec skips breaks the
// round trip. The ids have eight different bytes each, which exposes a wrong byte order, and the
// end points mix IPv4 with IPv6. Texts outside ASCII make byte counts differ from character
// counts.
P2PControlMessage FullOffer() {
  P2PControlMessage m;
  m.Type = P2PControlType::PeerOffer;
  m.SessionId = "group-会话";
  m.PeerId = "node-0123456789abcdef0123456789abcdef";
  m.SourcePeerId = 0x0102030405060708;
  m.TargetPeerId = 0xF1F2F3F4F5F6F7F8;
  m.PublicEndPoint = EndPoint("203.0.113.5", 40000);
  m.PrivateEndPoint = EndPoint("192.168.1.20", 49000);
  m.TcpPublicEndPoint = EndPoint("2001:db8::5", 40001);
  m.TcpPrivateEndPoint = EndPoint("fe80::1", 1);
  Bytes token(32);
  // The token's bytes run from A0 to BF, a pattern the text-form test can search for.
  for (int i = 0; i < 32; ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  m.Token = P2PToken(token);
  m.Payload = {1};
  m.TrafficClass = P2PTrafficClass::Bulk;
  m.Error = "无";
  m.VirtualAddress = 0x0A000001;
  m.VirtualPrefixLength = 24;
  return m;
}

TEST(P2PControlMessageCodecTest, PingIsFortyFiveBytesAndRoundTrips) {
  P2PControlMessage ping;  // Type Ping, class Normal, everything else empty
  const Bytes bytes = Encoded(ping);
  // magic, version 5, type 7, reserved, 8+8+4 zero bytes, prefix 0, two
  // empty texts, four absent end points, no token, class 1, empty payload,
  // empty error.
  Bytes expected = {'V', 'K', 'C', '2', 5, 7, 0, 0};
  // Twenty zeros: source id 8, target id 8, virtual address 4.
  expected.insert(expected.end(), 20, 0);
  // The remaining 17 bytes: prefix length 1, two text counts of 2 each, four end points of 1,
  // token count 1, class 1, payload count 4, error count 2. With the 8 bytes of the start and the
  // 20 zeros that makes 45.
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bytes.size(), 45u);
  EXPECT_EQ(bytes, expected);
  P2PControlMessage decoded;
  ASSERT_TRUE(P2PControlChannel::TryDecode(bytes, decoded));
  EXPECT_EQ(decoded, ping);
}

TEST(P2PControlMessageCodecTest, EveryMemberRoundTrips) {
  const P2PControlMessage offer = FullOffer();
  const Bytes bytes = Encoded(offer);
  // EncodedSize must agree with what Encode really writes.
  EXPECT_EQ(bytes.size(), P2PControlChannel::EncodedSize(offer));
  P2PControlMessage decoded;
  ASSERT_TRUE(P2PControlChannel::TryDecode(bytes, decoded));
  EXPECT_EQ(decoded, offer);
  EXPECT_EQ(decoded.TcpPublicEndPoint, offer.TcpPublicEndPoint);
  // Spot checks of the layout: the ids big-endian at 8 and 16, the address
  // at 24 and the prefix length at 28.
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[15], 0x08);
  EXPECT_EQ(bytes[16], 0xF1);
  // The address 0x0A000001 is written big-endian, so 10 comes first and 1 last.
  EXPECT_EQ(bytes[24], 10);
  EXPECT_EQ(bytes[27], 1);
  EXPECT_EQ(bytes[28], 24);
}

TEST(P2PControlMessageCodecTest, TextFormHidesTheTokenAndEscapesTexts) {
  P2PControlMessage offer = FullOffer();
  offer.Error = "bad\r\nline";
  const std::string text = offer.ToString();
  EXPECT_NE(text.find("Token = <32 bytes>"), std::string::npos) << text;
  EXPECT_NE(text.find("Payload = <1 bytes>"), std::string::npos) << text;
  // Line breaks in a text from the peer come out as escapes, so one message can't spread over
  // several log lines.
  EXPECT_NE(text.find("Error = bad\\u000D\\u000Aline"), std::string::npos) << text;
  EXPECT_NE(text.find("Type = PeerOffer"), std::string::npos) << text;
  EXPECT_NE(text.find("TcpPublicEndPoint = [2001:db8::5]:40001"), std::string::npos) << text;
  // The token starts with the bytes A0 A1, so a hex dump of it in either letter case would contain
  // one of these two strings.
  EXPECT_EQ(text.find("a0a1"), std::string::npos);
  EXPECT_EQ(text.find("A0A1"), std::string::npos);
  P2PControlMessage ping;
  // An absent token prints as nothing, unlike an empty payload, which prints its zero length.
  EXPECT_EQ(ping.ToString(),
            "P2PControlMessage { Type = Ping, SessionId = , PeerId = , SourcePeerId = 0, TargetPeerId = 0, "
            "PublicEndPoint = , PrivateEndPoint = , TcpPublicEndPoint = , TcpPrivateEndPoint = , Token = , "
            "Payload = <0 bytes>, TrafficClass = Normal, Error = , VirtualAddress = 0, VirtualPrefixLength = 0 }");
}

// The encoder's bounds, each paired with what the decoder does with the
// same breach on the wire.
TEST(P2PControlMessageCodecTest, EncoderBounds) {
  const struct {
    const char* name;
    std::function<void(P2PControlMessage&)> change;
    // Valid means that encoding succeeds, not that the decoder takes the result: port 0 encodes
    // here, but the decoder refuses it.
    bool valid;
  } cases[] = {
      {"peer id 1024 bytes", [](auto& m) { m.PeerId = std::string(1024, 'p'); }, true},
      {"peer id 1025 bytes", [](auto& m) { m.PeerId = std::string(1025, 'p'); }, false},
      {"session id 1025 bytes", [](auto& m) { m.SessionId = std::string(1025, 's'); }, false},
      {"error 4096 bytes", [](auto& m) { m.Error = std::string(4096, 'e'); }, true},
      {"error 4097 bytes", [](auto& m) { m.Error = std::string(4097, 'e'); }, false},
      {"token 16 bytes", [](auto& m) { m.Token = P2PToken(Bytes(16, 1)); }, false},
      {"token 33 bytes", [](auto& m) { m.Token = P2PToken(Bytes(33, 1)); }, false},
      {"no token", [](auto& m) { m.Token = P2PToken(); }, true},
      {"port 0 encodes", [](auto& m) { m.PublicEndPoint = EndPoint("203.0.113.1", 0); }, true},
      {"payload at its bound", [](auto& m) { m.Payload.assign(P2PControlChannel::kMaximumPayloadBytes - 2000, 0); },
       true},
      {"payload over its bound", [](auto& m) { m.Payload.assign(P2PControlChannel::kMaximumPayloadBytes + 1, 0); },
       false},
      // Within every field's bound, over 32 MiB in all.
      {"total over 32 MiB",
       [](auto& m) {
         m.Payload.assign(P2PControlChannel::kMaximumPayloadBytes, 0);
         m.PeerId = std::string(1024, 'p');
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh full offer, so a refusal comes from that one change.
    P2PControlMessage m = FullOffer();
    c.change(m);
    if (c.valid) {
      EXPECT_NO_THROW((void)P2PControlChannel::Encode(m));
    } else {
      try {
        (void)P2PControlChannel::Encode(m);
        ADD_FAILURE() << "encoded";
      } catch (const ArgumentOutOfRangeError& e) {
        // The error names the whole message as the parameter, whichever field broke its bound.
        EXPECT_EQ(e.ParamName(), "message");
      }
    }
  }
}

// Offsets in the encoding of a bare Ping with one IPv4 public end point:
// 29 header, 31 session count, 33 peer count, 33 public (1+4+2), 40 private,
// 41 tcp public, 42 tcp private, 43 token count, 44 class, 45 payload count,
// 49 error count, 51 end.
P2PControlMessage PingWithEndPoint() {
  P2PControlMessage m;
  // An IPv4 end point takes 7 bytes where an absent one takes 1, so the 45 bytes of a Ping become
  // 51. It also gives the decoder test an address length and a port to damage.
  m.PublicEndPoint = EndPoint("198.51.100.7", 5000);
  return m;
}

TEST(P2PControlMessageCodecTest, DecoderRefusesMalformedMessages) {
  const Bytes valid = Encoded(PingWithEndPoint());
  // The damage below goes by fixed offsets. If the layout changes, this stops the test before the
  // cases hit the wrong fields.
  ASSERT_EQ(valid.size(), 51u);
  ASSERT_TRUE(Decodes(valid));
  // The counts are set just beyond what is left. A session count of 200 at offsets 29 and 30 has
  // 20 bytes after it, and a payload count of 3 has only the 2 bytes of the error count. A token
  // count of 32 is a legal length, but 7 bytes follow it. Setting the top bit at offset 45 makes
  // the payload count negative as a signed 32-bit number.
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"one trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"one byte short", [](Bytes& b) { b.pop_back(); }},
      {"magic", [](Bytes& b) { b[0] = 'X'; }},
      {"version 4", [](Bytes& b) { b[4] = 4; }},
      {"type 0", [](Bytes& b) { b[5] = 0; }},
      {"type 9", [](Bytes& b) { b[5] = 9; }},
      {"reserved", [](Bytes& b) { b[7] = 1; }},
      {"prefix 7", [](Bytes& b) { b[28] = 7; }},
      {"prefix 31", [](Bytes& b) { b[28] = 31; }},
      {"session count past the end", [](Bytes& b) { b[30] = 200; }},
      {"session count over 1024", [](Bytes& b) { WriteU16BE(&b[29], 1025); }},
      {"address length 5", [](Bytes& b) { b[33] = 5; }},
      {"port 0", [](Bytes& b) { b[38] = 0, b[39] = 0; }},
      {"token count 16", [](Bytes& b) { b[43] = 16; }},
      {"token count 32 past the end", [](Bytes& b) { b[43] = 32; }},
      {"class 3", [](Bytes& b) { b[44] = 3; }},
      {"negative payload count", [](Bytes& b) { b[45] = 0x80; }},
      {"payload past the end", [](Bytes& b) { b[48] = 3; }},
      {"error count past the end", [](Bytes& b) { b[50] = 1; }},
      {"44 bytes of a ping", [](Bytes& b) { b = Encoded(P2PControlMessage{}), b.pop_back(); }},
      {"42 bytes", [](Bytes& b) { b.resize(42); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = valid;
    c.damage(bytes);
    // The target starts out full, so the check below proves that a failed decode resets it; an
    // empty one would pass even if the decoder left it alone.
    P2PControlMessage message = FullOffer();
    EXPECT_FALSE(P2PControlChannel::TryDecode(bytes, message));
    EXPECT_EQ(message, P2PControlMessage{}) << "nothing of a bad message is left";
  }
}

TEST(P2PControlMessageCodecTest, DecoderAcceptsEveryValidPrefixLengthAndBounds) {
  // Zero is allowed, as are 8 and 30, the two ends of the range; the malformed cases show that 7
  // and 31 are refused.
  for (int prefix : {0, 8, 30}) {
    SCOPED_TRACE(prefix);
    P2PControlMessage m;
    m.Type = P2PControlType::Registered;
    m.VirtualPrefixLength = static_cast<std::uint8_t>(prefix);
    EXPECT_TRUE(Decodes(Encoded(m)));
  }
  P2PControlMessage big;
  // The longest peer id and error text the encoder lets through must also pass the decoder's
  // limits.
  big.PeerId = std::string(1024, 'p');
  big.Error = std::string(4096, 'e');
  P2PControlMessage decoded;
  ASSERT_TRUE(P2PControlChannel::TryDecode(Encoded(big), decoded));
  EXPECT_EQ(decoded, big);
}

TEST(P2PControlMessageCodecTest, InvalidUtf8IsReplacedNotTrusted) {
  P2PControlMessage m;
  m.Type = P2PControlType::Error;
  // The error text is the last field, so its two bytes can be overwritten in place with no count
  // to adjust.
  m.Error = "ok";
  Bytes bytes = Encoded(m);
  // The error text's two bytes are the last two: make them a lone
  // continuation byte and a truncated lead byte.
  bytes[bytes.size() - 2] = 0x80;
  // E4 opens a three-byte UTF-8 sequence whose other two bytes are missing. Each bad byte becomes
  // one U+FFFD, and the message is still accepted, so the decoded text can be longer than its wire
  // form: here 2 bytes become 6.
  bytes[bytes.size() - 1] = 0xE4;
  P2PControlMessage decoded;
  ASSERT_TRUE(P2PControlChannel::TryDecode(bytes, decoded));
  EXPECT_EQ(decoded.Error, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace morvane::p2p
