/*
 * Runs packets built by PacketForge through TryParse and compares the resulting info, then checks
 * which traffic class Classify derives from an info. Malformed packets are made by cutting a good
 * one short or patching its header bytes. An info object is reused across successive parses, so a
 * later success must overwrite what an earlier one left. The last checks run real bytes through
 * both steps.
 */
#include "p2p/tunneling/p2p_network_packet_parser.h"

#include <gtest/gtest.h>

#include "testing/packet_forge.h"

namespace morvane::p2p {
namespace {

using test::PacketForge;

// Works on its own copy, so calls can be nested to patch several bytes while the source packet
// stays intact. The index must lie inside the packet.
Bytes With(Bytes p, std::size_t at, std::uint8_t value) {
  p[at] = value;
  return p;
}

TEST(P2PNetworkPacketParserTest, ParsesIpv4) {
  const Bytes tcp = PacketForge::Ipv4("10.1.2.3", "10.4.5.6").Tcp(40000, 443).PayloadSize(10).Build();
  P2PNetworkPacketInfo info;
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(tcp, info));
  EXPECT_EQ(info, (P2PNetworkPacketInfo{4, 6, 0x0A010203, 0x0A040506, 40000, 443, 50, false}));

  // Trailing bytes after the total length are allowed.
  Bytes padded = PacketForge::Ipv4("10.1.2.3", "10.4.5.6").Udp(53, 5353).Build();
  padded.resize(padded.size() + 6, 0);
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(padded, info));
  EXPECT_EQ(info, (P2PNetworkPacketInfo{4, 17, 0x0A010203, 0x0A040506, 53, 5353, 28, false}));

  // A first fragment has ports; a later fragment does not.
  const Bytes first = PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Udp(7, 8).MoreFragments().Build();
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(first, info));
  EXPECT_TRUE(info.IsFragment);
  EXPECT_EQ(info.SourcePort, 7);
  // What follows this IP header is data from the middle of a datagram, so ports read from it would
  // be meaningless; both are reported as 0.
  const Bytes later = PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Udp(7, 8).FragmentOffset(1).Build();
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(later, info));
  EXPECT_TRUE(info.IsFragment);
  EXPECT_EQ(info.SourcePort, 0);
  EXPECT_EQ(info.DestinationPort, 0);

  // DF alone is not a fragment; ICMP has no ports.
  const Bytes icmp = PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Icmp(8, 0, 0x1111, 0x2222).DontFragment().Build();
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(icmp, info));
  EXPECT_EQ(info, (P2PNetworkPacketInfo{4, 1, 0x01010101, 0x02020202, 0, 0, 28, false}));

  // Fewer than four transport bytes: no ports.
  const Bytes stub = PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Protocol(6).Payload({1, 2, 3}).Build();
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(stub, info));
  EXPECT_EQ(info.SourcePort, 0);
  EXPECT_EQ(info.TotalLength, 23);
}

TEST(P2PNetworkPacketParserTest, ParsesIpv6) {
  const Bytes tcp = PacketForge::Ipv6("fd00::1", "fd00::2").Tcp(1000, 22).PayloadSize(8).Build();
  P2PNetworkPacketInfo info;
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(tcp, info));
  // For IPv6 both address fields stay 0, and the length includes the fixed header: 40 + 20 + 8 =
  // 68.
  EXPECT_EQ(info, (P2PNetworkPacketInfo{6, 6, 0, 0, 1000, 22, 68, false}));

  // Extension headers are not followed.
  const Bytes hop = PacketForge::Ipv6("fd00::1", "fd00::2").Ipv6ExtensionHeader(0, 8).Udp(1, 2).Build();
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(hop, info));
  // The protocol is the first next-header value, 0, and the UDP ports behind it stay unread. The
  // length is 40 + 8 + 8 = 56.
  EXPECT_EQ(info, (P2PNetworkPacketInfo{6, 0, 0, 0, 0, 0, 56, false}));
}

TEST(P2PNetworkPacketParserTest, RefusesMalformedPackets) {
  const Bytes v4 = PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Udp(1, 2).PayloadSize(12).Build();  // 40 bytes
  const Bytes v6 = PacketForge::Ipv6("fd00::1", "fd00::2").Udp(1, 2).Build();                    // 48 bytes
  struct Case {
    const char* name;
    Bytes packet;
  };
  // Byte 0 holds the version and the header length in 4-byte words: 0x44 claims 16 bytes, 0x47
  // claims 28 in a 24-byte buffer. Bytes 2 and 3 hold the total length, tried one below the
  // header's 20 and one above the packet's 40.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"ipv4 shorter than 20", Bytes(v4.begin(), v4.begin() + 19)},
      {"ihl below 20", With(v4, 0, 0x44)},
      {"ihl beyond packet", With(Bytes(v4.begin(), v4.begin() + 24), 0, 0x47)},
      {"total length below header", With(With(v4, 2, 0), 3, 19)},
      {"total length beyond packet", With(With(v4, 2, 0), 3, 41)},
      {"ipv4 truncated", Bytes(v4.begin(), v4.end() - 1)},
      {"ipv6 shorter than 40", Bytes(v6.begin(), v6.begin() + 39)},
      {"ipv6 payload beyond packet", Bytes(v6.begin(), v6.end() - 1)},
      {"version 5", With(v4, 0, 0x55)},
      {"version 0", With(v4, 0, 0x05)},
  };
  for (const Case& c : cases) {
    // Starting from non-default values shows that a refused packet resets the info rather than
    // leaving old fields in it.
    P2PNetworkPacketInfo info{4, 6, 1, 2, 3, 4, 5, true};
    EXPECT_FALSE(P2PNetworkPacketParser::TryParse(c.packet, info)) << c.name;
    EXPECT_EQ(info, P2PNetworkPacketInfo{}) << c.name;
  }
}

TEST(P2PNetworkPacketParserTest, Classify) {
  struct Case {
    std::uint8_t protocol;
    std::int32_t total_length;
    P2PTrafficClass expected;
  };
  // TCP is interactive up to 256 bytes and bulk from 1200. UDP has no interactive band, so 60
  // bytes is normal, while ICMP (1 and 58) stays interactive even at large sizes.
  const Case cases[] = {
      {6, 60, P2PTrafficClass::Interactive},  // a bare TCP ACK
      {6, 256, P2PTrafficClass::Interactive},  {6, 257, P2PTrafficClass::Normal},
      {6, 1200, P2PTrafficClass::Bulk},        {17, 1199, P2PTrafficClass::Normal},
      {17, 1200, P2PTrafficClass::Bulk},       {17, 60, P2PTrafficClass::Normal},
      {1, 1500, P2PTrafficClass::Interactive}, {58, 9000, P2PTrafficClass::Interactive},
      {47, 20, P2PTrafficClass::Normal},
  };
  for (const Case& c : cases) {
    P2PNetworkPacketInfo info;
    info.Version = 4;
    info.Protocol = c.protocol;
    info.TotalLength = c.total_length;
    EXPECT_EQ(P2PNetworkPacketParser::Classify(info), c.expected) << int{c.protocol} << "/" << c.total_length;
  }
  // From real bytes: a 1200-byte UDP packet is bulk, a 1199-byte one normal.
  P2PNetworkPacketInfo info;
  // The 28 bytes are the IPv4 and UDP headers: the limit applies to the total length, not to the
  // payload.
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(
      PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Udp(1, 2).PayloadSize(1200 - 28).Build(), info));
  EXPECT_EQ(P2PNetworkPacketParser::Classify(info), P2PTrafficClass::Bulk);
  ASSERT_TRUE(P2PNetworkPacketParser::TryParse(
      PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Udp(1, 2).PayloadSize(1199 - 28).Build(), info));
  EXPECT_EQ(P2PNetworkPacketParser::Classify(info), P2PTrafficClass::Normal);
}

}  // namespace
}  // namespace morvane::p2p
