/*
 * Checks that Clamp lowers the MSS option of TCP SYN segments to what an MTU leaves room for, and
 * passes other packets through. Clamp returns a view: of the caller's packet when nothing needs
 * changing, or of the copy buffer when it had to rewrite. The tests therefore compare data
 * pointers as well as bytes. Rewritten packets are read back with an option walk written here, and
 * their checksums are recomputed, so the results do not rest on the code under test.
 */
#include "p2p/tunneling/p2p_tcp_mss.h"

#include <gtest/gtest.h>

#include "testing/packet_forge.h"

namespace morvane::p2p {
namespace {

using test::ChecksumErrors;
using test::PacketForge;

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kSynAck = 0x12;
constexpr std::uint8_t kRst = 0x04;

PacketForge Syn4() { return PacketForge::Ipv4("10.8.0.1", "10.8.0.2").Tcp(40000, 80).TcpFlags(kSyn); }
PacketForge Syn6() { return PacketForge::Ipv6("fd00::1", "fd00::2").Tcp(40000, 80).TcpFlags(kSyn); }

// The MSS values of every MSS option, read with a walk of our own.
std::vector<int> MssValues(ByteSpan packet, std::size_t tcp) {
  std::vector<int> out;
  // The high four bits of byte 12 give the TCP header length in 4-byte words: 0x60 means 24 bytes,
  // of which the last 4 are options.
  const std::size_t end = tcp + (packet[tcp + 12] >> 4) * 4;
  for (std::size_t i = tcp + 20; i < end;) {
    // Kind 0 ends the list and kind 1 is a single padding byte; neither has a length byte, so both
    // must be handled before the length is read.
    if (packet[i] == 0) break;
    if (packet[i] == 1) {
      ++i;
      continue;
    }
    if (packet[i] == 2) out.push_back(packet[i + 2] << 8 | packet[i + 3]);
    // The length covers the kind and length bytes too. The walk needs well-formed options, since a
    // length of 0 would never advance it.
    i += packet[i + 1];
  }
  return out;
}

// Everything but the MSS values and the TCP checksum is untouched.
void ExpectOnlyMssAndChecksumChanged(ByteSpan before, ByteSpan after, std::size_t tcp) {
  // The sizes must match before the byte loop, which indexes both packets with the same position.
  ASSERT_EQ(before.size(), after.size());
  std::vector<bool> may_change(before.size(), false);
  may_change[tcp + 16] = may_change[tcp + 17] = true;
  const std::size_t end = tcp + (before[tcp + 12] >> 4) * 4;
  // The positions come from the packet before clamping, so an option that was moved or resized
  // shows up as a changed byte.
  for (std::size_t i = tcp + 20; i < end;) {
    if (before[i] == 0) break;
    if (before[i] == 1) {
      ++i;
      continue;
    }
    if (before[i] == 2) may_change[i + 2] = may_change[i + 3] = true;
    i += before[i + 1];
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!may_change[i]) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
}

struct ClampCase {
  const char* name;
  Bytes packet;
  std::int32_t mtu;
  std::size_t tcp;                // TCP header offset
  std::vector<int> expected_mss;  // empty: the packet must come back as the same memory
};

TEST(P2PTcpMssTest, ClampsOnlyTheMssOfSynSegments) {
  // The limit is the MTU minus all IP headers minus 20 bytes of TCP: 1200 - 20 - 20 = 1160, or
  // 1200 - 40 - 8 - 20 = 1132 behind one IPv6 extension header. TCP options are not subtracted. A
  // value at the limit stays and 1161 is lowered. At an odd offset the MSS straddles two 16-bit
  // checksum words, and the checksum must still come out right.
  const std::vector<ClampCase> cases = {
      {"ipv4 syn 1460", Syn4().Mss(1460).Build(), 1200, 20, {1160}},
      {"ipv4 syn-ack 1460", Syn4().TcpFlags(kSynAck).Mss(1460).Build(), 1200, 20, {1160}},
      {"ipv4 syn at the limit", Syn4().Mss(1160).Build(), 1200, 20, {}},
      {"ipv4 syn 1000", Syn4().Mss(1000).Build(), 1200, 20, {}},
      {"ipv4 syn 1161", Syn4().Mss(1161).Build(), 1200, 20, {1160}},
      {"mss at an odd offset", Syn4().TcpOption({1}).Mss(1460).Build(), 1200, 20, {1160}},
      {"mss after other options",
       Syn4()
           .TcpOption({1, 1})
           .TcpOption({4, 2})
           .TcpOption({8, 10, 1, 2, 3, 4, 5, 6, 7, 8})
           .TcpOption({1})
           .TcpOption({3, 3, 7})
           .Mss(8960)
           .Build(),
       1200,
       20,
       {1160}},
      {"two mss options", Syn4().Mss(1460).TcpOption({1}).Mss(1300).Build(), 1200, 20, {1160, 1160}},
      {"one of two too large", Syn4().Mss(1000).Mss(1400).Build(), 1200, 20, {1000, 1160}},
      {"ipv4 options widen the header",
       Syn4().Ipv4Options({1, 1, 1, 1, 1, 1, 1, 0}).Mss(1460).Build(),
       1200,
       28,
       {1152}},
      {"with payload", Syn4().Mss(1460).PayloadSize(31).Build(), 1200, 20, {1160}},
      {"mtu 1500", Syn4().Mss(1460).Build(), 1500, 20, {}},
      {"mtu 576", Syn4().Mss(1460).Build(), 576, 20, {536}},
      {"ipv6 syn", Syn6().Mss(1440).Build(), 1200, 40, {1140}},
      {"ipv6 behind hop-by-hop", Syn6().Ipv6ExtensionHeader(0, 8).Mss(1440).Build(), 1200, 48, {1132}},
      {"ipv6 behind two option headers",
       Syn6().Ipv6ExtensionHeader(0, 16).Ipv6ExtensionHeader(60, 8).Mss(1440).Build(),
       1200,
       64,
       {1116}},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The input has to start with good checksums, or an error found after clamping could not be
    // put down to the clamp.
    ASSERT_EQ(ChecksumErrors(c.packet), "");
    const Bytes original = c.packet;
    Bytes copy;
    const ByteSpan out = P2PTcpMss::Clamp(c.packet, c.mtu, copy);
    EXPECT_EQ(c.packet, original);  // the caller's bytes never change
    if (c.expected_mss.empty()) {
      // Equal pointers prove that no copy was handed back; comparing contents would not show that.
      EXPECT_EQ(out.data(), c.packet.data());
      EXPECT_EQ(out.size(), c.packet.size());
      continue;
    }
    ASSERT_NE(out.data(), c.packet.data());
    EXPECT_EQ(out.data(), copy.data());
    EXPECT_EQ(MssValues(out, c.tcp), c.expected_mss);
    EXPECT_EQ(ChecksumErrors(out), "");
    ExpectOnlyMssAndChecksumChanged(c.packet, out, c.tcp);
  }
}

TEST(P2PTcpMssTest, LeavesEverythingElseAlone) {
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  const Bytes syn = Syn4().Mss(1460).Build();  // 24-byte TCP header at 20
  Bytes padded = syn;
  padded.push_back(0);
  Bytes v6_padded = Syn6().Mss(1440).Build();
  v6_padded.push_back(0);
  // One header more than the walk follows. The packet with eight, built next, marks the other side
  // of that bound.
  Bytes nine_headers_packet = [] {
    PacketForge f = Syn6().Mss(1440);
    for (int i = 0; i < 9; ++i) f.Ipv6ExtensionHeader(60, 8);
    return f.Build();
  }();
  Bytes eight_headers_packet = [] {
    PacketForge f = Syn6().Mss(1440);
    for (int i = 0; i < 8; ++i) f.Ipv6ExtensionHeader(60, 8);
    return f.Build();
  }();
  struct Case {
    const char* name;
    Bytes packet;
    std::int32_t mtu;
  };
  // Options 19 and 29 protect a segment even when they come after the MSS, so the whole list must
  // be examined before anything is rewritten. Byte 32 is the TCP data offset: 0x40 claims 16
  // bytes, 0x70 claims 28 where 24 exist. With 40 bytes of IPv4 options and MTU 80, 80 - 60 - 20
  // leaves 0 for the MSS.
  const std::vector<Case> cases = {
      {"md5 signature",
       Syn4().Mss(1460).TcpOption({19, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).Build(), 1200},
      {"md5 before the mss",
       Syn4().TcpOption({19, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).Mss(1460).Build(), 1200},
      {"tcp authentication option", Syn4().Mss(1460).TcpOption({29, 4, 1, 1}).Build(), 1200},
      {"syn with rst", Syn4().TcpFlags(kSyn | kRst).Mss(1460).Build(), 1200},
      {"plain ack", Syn4().TcpFlags(0x10).Mss(1460).Build(), 1200},
      {"first fragment", Syn4().Mss(1460).MoreFragments().Build(), 1200},
      {"later fragment", Syn4().Mss(1460).FragmentOffset(2).Build(), 1200},
      {"udp", PacketForge::Ipv4("10.8.0.1", "10.8.0.2").Udp(1, 2).PayloadSize(30).Build(), 1200},
      {"trailing bytes", padded, 1200},
      {"ipv6 trailing bytes", v6_padded, 1200},
      {"truncated", Bytes(syn.begin(), syn.end() - 1), 1200},
      {"ihl below 20", with(syn, 0, 0x44), 1200},
      {"version 5", with(syn, 0, 0x55), 1200},
      {"data offset below 20", with(syn, 32, 0x40), 1200},
      {"data offset beyond packet", with(syn, 32, 0x70), 1200},
      {"mss option of length 3", Syn4().TcpOption({2, 3, 5, 1}).Build(), 1200},
      {"option length 1", Syn4().TcpOption({8, 1, 0, 0}).Mss(1460).Build(), 1200},
      {"option past the header", Syn4().Mss(1460).TcpOption({8, 10, 0, 0}).Build(), 1200},
      {"length byte missing", Syn4().Mss(1460).TcpOption({1, 1, 1, 8}).Build(), 1200},
      {"mss after end of options", Syn4().TcpOption({0, 0, 0, 0}).Mss(1460).Build(), 1200},
      {"mtu 67", Syn4().Mss(1460).Build(), 67},
      {"mtu 65536", Syn4().Mss(1460).Build(), 65536},
      {"no room for any mss", Syn4().Ipv4Options(Bytes(40, 1)).Mss(1460).Build(), 80},
      {"ipv6 nine option headers", nine_headers_packet, 1200},
      {"ipv6 routing header", Syn6().Ipv6ExtensionHeader(43, 8).Mss(1440).Build(), 1200},
      {"short", Bytes(syn.begin(), syn.begin() + 19), 1200},
      {"empty", {}, 1200},
  };
  for (const Case& c : cases) {
    Bytes copy;
    const ByteSpan out = P2PTcpMss::Clamp(c.packet, c.mtu, copy);
    EXPECT_EQ(out.data(), c.packet.data()) << c.name;
    EXPECT_EQ(out.size(), c.packet.size()) << c.name;
  }
  // Eight option headers are still followed.
  Bytes copy;
  const ByteSpan out = P2PTcpMss::Clamp(eight_headers_packet, 1200, copy);
  ASSERT_NE(out.data(), eight_headers_packet.data());
  // Eight 8-byte headers put TCP at 40 + 64 = 104, so the MSS becomes 1200 - 104 - 20 = 1076.
  EXPECT_EQ(MssValues(out, 40 + 64), std::vector<int>{1200 - 104 - 20});
  EXPECT_EQ(ChecksumErrors(out), "");
}

TEST(P2PTcpMssTest, ReusesTheCallersCopy) {
  const Bytes a = Syn4().Mss(1460).PayloadSize(100).Build();
  const Bytes b = Syn4().Mss(1400).Build();
  Bytes copy;
  const ByteSpan first = P2PTcpMss::Clamp(a, 1200, copy);
  // Only the address is kept, because the next call overwrites the buffer that the first view
  // points into.
  const std::uint8_t* storage = first.data();
  const ByteSpan second = P2PTcpMss::Clamp(b, 1200, copy);
  EXPECT_EQ(second.data(), storage);
  // The second packet is 44 bytes and the first was 144: the view must shrink to the new packet
  // although the storage is reused.
  EXPECT_EQ(second.size(), b.size());
  EXPECT_EQ(ChecksumErrors(second), "");
}

}  // namespace
}  // namespace morvane::p2p
