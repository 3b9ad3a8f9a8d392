// Our codecs against bytes laid out by an independent script
// (tests/p2p/vectors/make_vectors.py): a mistake shared by an encoder and
// its decoder, such as a wrong byte order, cannot pass here.
#include <gtest/gtest.h>

#include "p2p/protocol/p2p_direct_hello.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/protocol/p2p_relay_datagram_codec.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "tests/p2p/vectors/p2p_vectors.h"

namespace morvane::p2p::p2p_known_answer_test {
namespace {

// A bad vector is reported with its text, and the comparison that uses the result goes on.
// ASSERT_TRUE would not compile here, since it returns without a value from a function that must
// return Bytes.
Bytes Unhex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(TryParseHex(hex, out)) << hex;
  return out;
}

// Copies the bytes while the buffer is still alive: in Of(Encode(...)) the temporary is gone at
// the end of the full expression, so a view of its memory could not be kept.
Bytes Of(const P2POwnedBuffer& buffer) { return Bytes(buffer.Memory().begin(), buffer.Memory().end()); }

// make_address throws on malformed text, so a mistyped address ends the test instead of giving an
// empty endpoint.
IpEndPoint EndPoint(const char* address, unsigned short port) {
  return IpEndPoint(asio::ip::make_address(address), port);
}

TEST(P2PKnownAnswerTest, HashIdentifier) {
  for (const auto& c : vectors::kHashes) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(P2PFrameCodec::HashIdentifier(c.text), c.id);
  }
}

TEST(P2PKnownAnswerTest, DataFrames) {
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Of(P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Reliable, P2PTrafficClass::Bulk,
                                     vectors::kSession, vectors::kPeerA, vectors::kPeerB, 1, 0, hello)),
            Unhex(vectors::kDataFrame));
  // The data frame is checked by encoding and the ack by decoding. The ack runs the other way,
  // from peer B back to peer A, so the expected source and target are swapped.
  const Bytes ack = Unhex(vectors::kAckFrame);
  P2PDecodedFrame decoded;
  ASSERT_TRUE(P2PFrameCodec::TryDecode(ack, decoded));
  EXPECT_EQ(decoded.Type, P2PFrameType::Ack);
  EXPECT_EQ(decoded.DeliveryMode, P2PDeliveryMode::Unreliable);
  EXPECT_EQ(decoded.TrafficClass, P2PTrafficClass::Interactive);
  EXPECT_EQ(decoded.SessionId, vectors::kSession);
  EXPECT_EQ(decoded.SourcePeerId, vectors::kPeerB);
  EXPECT_EQ(decoded.TargetPeerId, vectors::kPeerA);
  EXPECT_EQ(decoded.Acknowledgement, 7u);
}

TEST(P2PKnownAnswerTest, RelayDatagram) {
  const Bytes frame = Unhex(vectors::kDataFrame);
  // Write puts its header of 32 bytes in front of the complete data frame, and the caller provides
  // a buffer of exactly that total size.
  Bytes out(32 + frame.size());
  P2PRelayDatagramCodec::Write(out, vectors::kSession, vectors::kPeerA, vectors::kPeerB, P2PTrafficClass::Bulk, frame);
  EXPECT_EQ(out, Unhex(vectors::kRelayDatagram));
}

TEST(P2PKnownAnswerTest, ControlMessages) {
  // A message with no field set encodes as the ping.
  EXPECT_EQ(Of(P2PControlChannel::Encode(P2PControlMessage{})), Unhex(vectors::kPing));

  P2PControlMessage reg;
  reg.Type = P2PControlType::Register;
  reg.SessionId = "group-1";
  reg.PeerId = "node-0123456789abcdef0123456789abcdef";
  reg.PublicEndPoint = EndPoint("203.0.113.7", 40000);
  reg.PrivateEndPoint = EndPoint("192.168.1.20", 49000);
  // The only IPv6 address of the four, so one message covers both address forms, and swapping the
  // two public endpoints would change the bytes.
  reg.TcpPublicEndPoint = EndPoint("2001:db8::7", 40001);
  reg.TcpPrivateEndPoint = EndPoint("192.168.1.20", 49000);
  reg.Token = P2PToken(Unhex(vectors::kToken));
  const std::string payload = "1.2.3\nwin-x64";
  // The text goes in as raw bytes without a terminating null: 5 for the version, 1 for the line
  // break and 7 for the rest, 13 in all.
  reg.Payload.assign(payload.begin(), payload.end());
  EXPECT_EQ(Of(P2PControlChannel::Encode(reg)), Unhex(vectors::kRegister));

  P2PControlMessage offer;
  ASSERT_TRUE(P2PControlChannel::TryDecode(Unhex(vectors::kPeerOffer), offer));
  EXPECT_EQ(offer.Type, P2PControlType::PeerOffer);
  EXPECT_EQ(offer.SourcePeerId, vectors::kPeerB);
  EXPECT_EQ(offer.PeerId, "node-fedcba9876543210fedcba9876543210");
  EXPECT_EQ(offer.PublicEndPoint, EndPoint("198.51.100.9", 50000));
  EXPECT_EQ(offer.Token, P2PToken(Unhex(vectors::kPairToken)));
  EXPECT_EQ(offer.Payload, Bytes{1});
  // The first octet sits in the highest byte, so 0x0A000002 is 10.0.0.2.
  EXPECT_EQ(offer.VirtualAddress, 0x0A000002u);
  // Encoding the decoded offer must give the golden bytes again, which also covers fields that are
  // not compared one by one above.
  EXPECT_EQ(Of(P2PControlChannel::Encode(offer)), Unhex(vectors::kPeerOffer));

  P2PControlMessage registered;
  ASSERT_TRUE(P2PControlChannel::TryDecode(Unhex(vectors::kRegistered), registered));
  EXPECT_EQ(registered.SourcePeerId, vectors::kPeerA);
  EXPECT_EQ(registered.VirtualAddress, 0x0A000001u);
  EXPECT_EQ(registered.VirtualPrefixLength, 24);
}

TEST(P2PKnownAnswerTest, ObservationExchange) {
  Bytes request(40);
  P2PTcpProtocol::WriteObservationRequest(request, Unhex(vectors::kToken));
  EXPECT_EQ(request, Unhex(vectors::kObservationRequest));

  const struct {
    std::string_view golden;
    IpEndPoint end_point;
  } responses[] = {{vectors::kObservationResponseV4, EndPoint("203.0.113.7", 40001)},
                   {vectors::kObservationResponseV6, EndPoint("2001:db8::7", 40001)}};
  for (const auto& r : responses) {
    SCOPED_TRACE(FormatEndPoint(r.end_point));
    // Both address families use 28 bytes, though an IPv4 address is 12 bytes shorter than an IPv6
    // one. The 0xEE fill makes any byte the writer leaves untouched differ from the golden
    // response.
    Bytes out(28, 0xEE);
    P2PTcpProtocol::WriteObservationResponse(out, r.end_point);
    EXPECT_EQ(out, Unhex(r.golden));
    IpEndPoint read;
    ASSERT_TRUE(P2PTcpProtocol::TryReadObservationResponse(Unhex(r.golden), read));
    EXPECT_EQ(read, r.end_point);
  }
}

TEST(P2PKnownAnswerTest, PairingHello) {
  const Bytes hello = Unhex(vectors::kDirectHello);
  const Bytes token = Unhex(vectors::kPairToken);
  EXPECT_TRUE(P2PTcpProtocol::ValidateDirectHello(hello, vectors::kPeerA, vectors::kPeerB, token));
  // The hello is tied to its direction: with the expected source and target swapped it fails, even
  // with the right token.
  EXPECT_FALSE(P2PTcpProtocol::ValidateDirectHello(hello, vectors::kPeerB, vectors::kPeerA, token));
  std::uint64_t source = 0, target = 0;
  // This takes no token, so success only means that the route could be read; vouching for the ids
  // is the job of ValidateDirectHello.
  ASSERT_TRUE(P2PTcpProtocol::TryReadDirectRoute(hello, source, target));
  EXPECT_EQ(source, vectors::kPeerA);
  EXPECT_EQ(target, vectors::kPeerB);
  // begin and end come from two calls, which form a range only because both results view the same
  // bytes inside hello. If the nonce were returned as a copy, this would join iterators of two
  // different objects.
  EXPECT_EQ(Bytes(P2PTcpProtocol::DirectHelloNonce(hello).begin(), P2PTcpProtocol::DirectHelloNonce(hello).end()),
            Unhex(vectors::kNonce));
}

// Both types written from their fields, and read back into them.
TEST(P2PKnownAnswerTest, QuicDirectHello) {
  struct Case {
    std::string_view bytes;
    P2PDirectHello::Type type;
    std::uint64_t source;
    std::uint64_t target;
  };
  // The acknowledgement keeps the session but travels back, so peer B is its source and peer A its
  // target.
  const Case cases[] = {
      {vectors::kQuicDirectHello, P2PDirectHello::Type::Hello, vectors::kPeerA, vectors::kPeerB},
      {vectors::kQuicDirectAcknowledgement, P2PDirectHello::Type::Acknowledgement, vectors::kPeerB, vectors::kPeerA},
  };
  for (const Case& c : cases) {
    const P2PDirectHello hello{
        .Kind = c.type, .SessionHash = vectors::kSession, .Source = c.source, .Target = c.target};
    Bytes written(P2PDirectHello::kSize);
    hello.Write(written);
    EXPECT_EQ(written, Unhex(c.bytes));
    P2PDirectHello read;
    ASSERT_TRUE(P2PDirectHello::TryRead(Unhex(c.bytes), read));
    EXPECT_EQ(read.Kind, c.type);
    EXPECT_EQ(read.SessionHash, vectors::kSession);
    EXPECT_EQ(read.Source, c.source);
    EXPECT_EQ(read.Target, c.target);
  }
}

}  // namespace
}  // namespace morvane::p2p::p2p_known_answer_test
