/*
 * Tests the packet builder, the checksum checker and the IPv4 fragment helpers against fixed
 * values and against each other. The checksum function is first pinned to known sums. The checker
 * must then return an empty string for freshly built packets and, after a single flipped bit, a
 * text that names the layer whose sum no longer fits. Last, a packet is cut into fragments and
 * must come back byte for byte.
 */
#include "testing/packet_forge.h"

#include <gtest/gtest.h>

namespace morvane::test {
namespace {

TEST(PacketForgeTest, ReferenceChecksumMatchesKnownHeader) {
  // A captured IPv4 header whose checksum field holds 0xB861.
  const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  // Bytes 10 and 11, the checksum field itself, are zero in the input, since the sum is taken as
  // if the field were still empty.
  EXPECT_EQ(ReferenceChecksum(header), 0xB861);
  // RFC 1071's example words sum to 0xDDF2; an odd byte counts as a high byte.
  EXPECT_EQ(ReferenceChecksum(Bytes{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), 0xFFFF - 0xDDF2);
  EXPECT_EQ(ReferenceChecksum(Bytes{0x12}), 0xFFFF - 0x1200);
}

TEST(PacketForgeTest, BuiltPacketsCarryValidChecksumsAndLengths) {
  const std::vector<Bytes> packets = {
      PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Tcp(1234, 80).TcpFlags(0x02).Mss(1460).PayloadSize(33).Build(),
      PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Udp(5000, 53).PayloadSize(101).Build(),
      PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Icmp(8, 0, 7, 9).PayloadSize(56).Build(),
      PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Ipv4Options({1, 1, 1, 0}).Tcp(1, 2).Build(),
      PacketForge::Ipv6("fd00::1", "fd00::2").Tcp(1234, 80).TcpFlags(0x02).Mss(1440).Build(),
      PacketForge::Ipv6("fd00::1", "fd00::2").Ipv6ExtensionHeader(0, 8).Udp(1, 2).PayloadSize(9).Build(),
      PacketForge::Ipv6("fd00::1", "fd00::2").Icmp(128, 0, 1, 1).PayloadSize(8).Build(),
  };
  for (const Bytes& p : packets) {
    EXPECT_EQ(ChecksumErrors(p), "") << ToHex(p);
  }
  const Bytes tcp = packets[0];
  // 20 bytes of IPv4 header, 24 of TCP (20 fixed plus 4 for the MSS option) and 33 of payload make
  // 77.
  EXPECT_EQ(tcp.size(), 20u + 24u + 33u);
  EXPECT_EQ(tcp[0], 0x45);
  EXPECT_EQ((tcp[2] << 8) | tcp[3], static_cast<int>(tcp.size()));
  EXPECT_EQ(tcp[9], 6);
  EXPECT_EQ(tcp[20 + 12] >> 4, 6);  // 24-byte TCP header
  const Bytes v6 = packets[5];
  EXPECT_EQ(v6[6], 0);    // Hop-by-Hop first
  EXPECT_EQ(v6[40], 17);  // then UDP
  // The IPv6 length field leaves out the fixed 40-byte header, so it is added back; the IPv4 total
  // length checked above already includes its header.
  EXPECT_EQ(((v6[4] << 8) | v6[5]) + 40, static_cast<int>(v6.size()));
}

TEST(PacketForgeTest, CheckerReportsEveryCorruptedChecksum) {
  struct Case {
    Bytes packet;
    // Counted from the start of the packet, so 20 or 40 skips the IP header: 20 + 16 is the high
    // byte of the TCP checksum.
    std::size_t corrupt_at;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Udp(1, 2).PayloadSize(4).Build(), 10, "IPv4 header"},
      {PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Tcp(1, 2).PayloadSize(4).Build(), 20 + 16, "TCP"},
      {PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Udp(1, 2).PayloadSize(4).Build(), 20 + 6, "UDP"},
      {PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Icmp(8, 0).PayloadSize(4).Build(), 20 + 2, "ICMP"},
      // An address change breaks the transport's pseudo-header sum as well.
      {PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Tcp(1, 2).Build(), 19, "TCP"},
      {PacketForge::Ipv6("fd00::1", "fd00::2").Tcp(1, 2).Build(), 40 + 17, "TCP"},
  };
  for (const Case& c : cases) {
    Bytes p = c.packet;
    p[c.corrupt_at] ^= 0x01;
    // Searched for, not compared whole: flipping byte 19, the end of the destination address,
    // upsets the IPv4 header sum too.
    EXPECT_NE(ChecksumErrors(p).find(c.expected), std::string::npos) << ChecksumErrors(p);
  }
  // No UDP checksum is not an error.
  EXPECT_EQ(ChecksumErrors(PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Udp(1, 2).NoUdpChecksum().Build()), "");
}

TEST(PacketForgeTest, FragmentsReassembleToTheOriginal) {
  const Bytes packet = PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Udp(7, 9).PayloadSize(1000).Build();
  const std::vector<Bytes> fragments = FragmentIpv4(packet, 512);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0][6] & 0x20, 0x20);  // more fragments
  // The offset field counts units of 8 bytes, so it holds 64 here. The UDP header and payload are
  // 1008 bytes, which leaves 496 for the second fragment.
  EXPECT_EQ(((fragments[1][6] & 0x1F) << 8 | fragments[1][7]) * 8, 512);
  for (const Bytes& f : fragments) EXPECT_EQ(ChecksumErrors(f), "");
  EXPECT_EQ(ReassembleIpv4(fragments), packet);
}

}  // namespace
}  // namespace morvane::test
