/*
 * Builds IPv4 packets, passes them through a translator loaded with subnet rules, and checks which
 * bytes changed. A packet that needs no change comes back as a view of the caller's own bytes,
 * while a rewritten one is a view of other storage, so the tests tell the two apart by comparing
 * data() pointers. Outbound calls map the destination from the exposed network to the real one,
 * and inbound calls map the source back. Checksums are then verified separately, an empty string
 * from ChecksumErrors meaning none is wrong. The last rule test replaces the rules while two
 * threads translate.
 */
#include "client/devices/client_subnet_packet_translator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/packet_forge.h"

namespace morvane::client {
namespace {

using test::ChecksumErrors;
using test::PacketForge;

constexpr std::uint64_t kGateway = 0x1111;
constexpr std::uint64_t kOther = 0x2222;

asio::ip::address Ip(const char* text) { return asio::ip::make_address(text); }

// The arguments follow the field order of the rule: the network the client addresses, the real
// network behind the peer, the prefix length shared by both, and the peer the rule belongs to.
ClientSubnetTranslationRule Rule(const char* exposed, const char* destination, std::int32_t prefix,
                                 std::uint64_t peer) {
  return {Ip(exposed), Ip(destination), prefix, peer};
}

// Bytes 12 to 15 of an IPv4 header hold the source and 16 to 19 the destination. Neither reader
// checks the length, so the span must hold at least 20 bytes.
std::uint32_t Source(ByteSpan p) { return ReadU32BE(p.data() + 12); }
std::uint32_t Destination(ByteSpan p) { return ReadU32BE(p.data() + 16); }
std::uint32_t A(const char* text) { return PacketForge::Address(text); }

class ClientSubnetPacketTranslatorTest : public ::testing::Test {
 protected:
  ClientSubnetPacketTranslatorTest() {
    const std::vector<ClientSubnetTranslationRule> rules = {Rule("10.20.0.0", "192.168.0.0", 16, kGateway)};
    translator_.ReplaceRules(rules);
  }

  // Outbound translation that must rewrite: checks the copy and that the
  // caller's bytes are unchanged.
  Bytes Outbound(const Bytes& packet, std::uint64_t peer = kGateway) {
    // Taken before the call, so that a rewrite done in place would show up as a difference from
    // it.
    const Bytes original = packet;
    Bytes copy;
    const ByteSpan out = translator_.TranslateOutbound(packet, peer, copy);
    EXPECT_EQ(packet, original);
    EXPECT_NE(out.data(), packet.data()) << "not rewritten";
    EXPECT_EQ(out.size(), packet.size());
    // The span may view the local buffer, which dies on return, so the bytes are copied out here.
    return Bytes(out.begin(), out.end());
  }

  ClientSubnetPacketTranslator translator_;
};

TEST_F(ClientSubnetPacketTranslatorTest, RewritesTheDestinationIntoTheRealSubnet) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  // The variants move or remove the transport checksum, or put the host part at either end of the
  // range, 0.0 and 255.255, where a wrong mask would show.
  const std::vector<Case> cases = {
      {"tcp", PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Tcp(40000, 80).PayloadSize(100).Build()},
      {"tcp syn with options", PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Tcp(1, 2).TcpFlags(2).Mss(1460).Build()},
      {"udp", PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(5353, 53).PayloadSize(33).Build()},
      {"icmp echo", PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Icmp(8, 0, 1, 2).PayloadSize(56).Build()},
      {"ipv4 options", PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Ipv4Options({1, 1, 1, 1}).Udp(1, 2).Build()},
      {"host bits at the edge", PacketForge::Ipv4("10.8.0.1", "10.20.255.255").Udp(1, 2).Build()},
      {"dont fragment", PacketForge::Ipv4("10.8.0.1", "10.20.0.0").Tcp(1, 2).DontFragment().Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input has to verify first, or an error found after the rewrite could have come from the
    // builder.
    ASSERT_EQ(ChecksumErrors(c.packet), "");
    const Bytes out = Outbound(c.packet);
    EXPECT_EQ(Destination(out), (A("192.168.0.0") | (Destination(c.packet) & 0xFFFF)));
    EXPECT_EQ(Source(out), Source(c.packet));
    EXPECT_EQ(ChecksumErrors(out), "");
    // Nothing but the destination and the checksums changes.
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The low four bits of the first byte count 32-bit words. Four option bytes make that 6, a
      // 24-byte header, which moves the UDP checksum from bytes 26 and 27 to 30 and 31.
      const std::size_t header = (out[0] & 0x0F) * 4u;
      const bool address = i >= 16 && i < 20;
      const bool header_checksum = i == 10 || i == 11;
      // The TCP checksum sits 16 bytes into its header and the UDP one 6 bytes in, and both cover
      // the IP addresses. The ICMP checksum does not, so the echo case must keep every ICMP byte.
      const bool transport_checksum = (out[9] == 6 && (i == header + 16 || i == header + 17)) ||
                                      (out[9] == 17 && (i == header + 6 || i == header + 7));
      if (!address && !header_checksum && !transport_checksum) {
        EXPECT_EQ(out[i], c.packet[i]) << "byte " << i;
      }
    }
  }
}

TEST_F(ClientSubnetPacketTranslatorTest, TranslatesRepliesBack) {
  const Bytes request = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Tcp(40000, 80).Build();
  const Bytes sent = Outbound(request);
  EXPECT_EQ(Destination(sent), A("192.168.3.4"));

  const Bytes reply = PacketForge::Ipv4("192.168.3.4", "10.8.0.1").Tcp(80, 40000).PayloadSize(10).Build();
  Bytes copy;
  // Here the source is mapped, so the client sees the answer coming from the address it wrote to
  // and not from the real host.
  const ByteSpan in = translator_.TranslateInbound(reply, kGateway, copy);
  ASSERT_NE(in.data(), reply.data());
  EXPECT_EQ(Source(in), A("10.20.3.4"));
  EXPECT_EQ(Destination(in), A("10.8.0.1"));
  EXPECT_EQ(ChecksumErrors(in), "");

  // The same reply from another peer, or from outside the real subnet, is left alone.
  EXPECT_EQ(translator_.TranslateInbound(reply, kOther, copy).data(), reply.data());
  const Bytes stranger = PacketForge::Ipv4("192.169.3.4", "10.8.0.1").Tcp(80, 40000).Build();
  EXPECT_EQ(translator_.TranslateInbound(stranger, kGateway, copy).data(), stranger.data());
  // Inbound translation never looks at the destination.
  EXPECT_EQ(translator_.TranslateInbound(request, kGateway, copy).data(), request.data());
}

TEST_F(ClientSubnetPacketTranslatorTest, LeavesOtherPeersAndAddressesAlone) {
  Bytes copy;
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(1, 2).Build();
  EXPECT_EQ(translator_.TranslateOutbound(packet, kOther, copy).data(), packet.data());
  // The second byte, 21 in place of 20, lies inside the /16 prefix and takes the address out of
  // the exposed network.
  const Bytes outside = PacketForge::Ipv4("10.8.0.1", "10.21.3.4").Udp(1, 2).Build();
  EXPECT_EQ(translator_.TranslateOutbound(outside, kGateway, copy).data(), outside.data());
  // Outbound translation never looks at the source.
  const Bytes from_subnet = PacketForge::Ipv4("10.20.3.4", "10.8.0.1").Udp(1, 2).Build();
  EXPECT_EQ(translator_.TranslateOutbound(from_subnet, kGateway, copy).data(), from_subnet.data());
  // All three calls shared this buffer, so its being empty shows that the unchanged path writes
  // nothing into it.
  EXPECT_TRUE(copy.empty());
}

TEST_F(ClientSubnetPacketTranslatorTest, UdpChecksumRules) {
  // No checksum sent: it stays 0.
  const Bytes none = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(1, 2).NoUdpChecksum().PayloadSize(8).Build();
  const Bytes out = Outbound(none);
  // Offset 26 is the 20-byte header plus 6. A zero here tells the receiver that no checksum was
  // sent, so adjusting it for the new address would turn it into a wrong checksum.
  EXPECT_EQ(ReadU16BE(&out[26]), 0);
  EXPECT_EQ(ChecksumErrors(out), "");

  // A payload chosen so that the rewritten packet's checksum computes to 0,
  // which UDP must carry as 0xFFFF.
  Bytes payload(8, 0);
  // The probe already carries the translated address and a zero payload, so its checksum is the
  // complement of the sum that the rewritten packet will have.
  const Bytes probe = PacketForge::Ipv4("10.8.0.1", "192.168.3.4").Udp(1, 2).Payload(payload).Build();
  const std::uint16_t c = ReadU16BE(&probe[26]);
  // Adding that complement to the sum brings it to 0xFFFF. For example, a sum of 0x1234 gives the
  // checksum 0xEDCB, and the two together make 0xFFFF, whose complement is 0.
  WriteU16BE(payload.data(), c);
  const Bytes target = PacketForge::Ipv4("10.8.0.1", "192.168.3.4").Udp(1, 2).Payload(payload).Build();
  ASSERT_EQ(ReadU16BE(&target[26]), 0xFFFF);
  const Bytes zero_case = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(1, 2).Payload(payload).Build();
  // The packet before translation must carry some other value, otherwise 0xFFFF could pass through
  // without having been computed.
  ASSERT_NE(ReadU16BE(&zero_case[26]), 0xFFFF);
  const Bytes rewritten = Outbound(zero_case);
  EXPECT_EQ(ReadU16BE(&rewritten[26]), 0xFFFF);
  // Comparing whole packets shows that rewriting gives the same bytes as building the packet for
  // the real address from the start.
  EXPECT_EQ(rewritten, target);
}

TEST_F(ClientSubnetPacketTranslatorTest, FragmentsGetTheTransportUpdateOnlyInTheFirst) {
  const Bytes whole = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(7, 9).PayloadSize(1000).Build();
  // The 1000 payload bytes and the 8-byte UDP header make 1008 bytes to split. The first piece
  // alone holds the UDP header, and with it the checksum that has to follow the address change.
  const std::vector<Bytes> fragments = test::FragmentIpv4(whole, 512);
  ASSERT_EQ(fragments.size(), 2u);
  std::vector<Bytes> translated;
  for (const Bytes& f : fragments) {
    const Bytes out = Outbound(f);
    EXPECT_EQ(Destination(out), A("192.168.3.4"));
    EXPECT_EQ(ChecksumErrors(out), "");  // the header checksum
    translated.push_back(out);
  }
  // The later fragment's payload is untouched.
  EXPECT_TRUE(std::equal(translated[1].begin() + 20, translated[1].end(), fragments[1].begin() + 20));
  // Put back together, the datagram's UDP checksum verifies for the new address.
  const Bytes reassembled = test::ReassembleIpv4(translated);
  EXPECT_EQ(Destination(reassembled), A("192.168.3.4"));
  // That checksum covers the whole datagram, so it can be verified only now, with both pieces
  // joined.
  EXPECT_EQ(ChecksumErrors(reassembled), "");
}

TEST_F(ClientSubnetPacketTranslatorTest, ShortTransportAndOtherProtocolsKeepTheirBytes) {
  // Fewer than 20 TCP bytes: address and header checksum only.
  const Bytes stub = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Protocol(6).PayloadSize(19).Build();
  Bytes out = Outbound(stub);
  EXPECT_EQ(Destination(out), A("192.168.3.4"));
  EXPECT_EQ(test::ReferenceChecksum(ByteSpan(out).first(20)), 0);  // a valid header sums to all ones
  // The 19 bytes reach past the TCP checksum at 16 and 17, so an update that looked just at the
  // field's position would change them.
  EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), stub.begin() + 20));

  // Fewer than 8 bytes after the header: nothing past the header is touched.
  const Bytes tiny = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Protocol(17).PayloadSize(7).Build();
  // Seven bytes contain the first half of the UDP checksum, at offset 6, but not the second, so an
  // update would write past the end.
  out = Outbound(tiny);
  EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), tiny.begin() + 20));

  // An ICMP error quoting a packet: the quoted packet is not rewritten.
  const Bytes quoted = PacketForge::Ipv4("10.20.3.4", "10.8.0.1").Udp(53, 5353).Build();
  // The quoted packet has its source in the exposed network. Rewriting it would also make the ICMP
  // checksum wrong, as that covers the quoted bytes.
  const Bytes error = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Icmp(3, 3).Payload(quoted).Build();
  out = Outbound(error);
  EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), error.begin() + 20));
  EXPECT_EQ(ChecksumErrors(out), "");

  // Another protocol (GRE): only the header changes.
  const Bytes gre = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Protocol(47).PayloadSize(24).Build();
  out = Outbound(gre);
  EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), gre.begin() + 20));
  EXPECT_EQ(test::ReferenceChecksum(ByteSpan(out).first(20)), 0);
}

TEST_F(ClientSubnetPacketTranslatorTest, MalformedPacketsComeBackUnchanged) {
  const Bytes good = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(1, 2).Build();
  // Changes one byte of a packet that would otherwise be translated, so each refusal is due to
  // that byte.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes p = good;
    p[at] = v;
    return p;
  };
  // The first byte holds the version and the header length in words: 0x44 claims 16 bytes, below
  // the minimum, and 0x48 claims 32, more than the 28 this packet has.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 19)},
      {"version 6", with(0, 0x65)},
      {"ihl below 20", with(0, 0x44)},
      {"ihl beyond packet", with(0, 0x48)},
      {"ipv6", PacketForge::Ipv6("fd00::1", "fd00::2").Udp(1, 2).Build()},
  };
  for (const auto& [name, packet] : cases) {
    Bytes copy;
    EXPECT_EQ(translator_.TranslateOutbound(packet, kGateway, copy).data(), packet.data()) << name;
    EXPECT_EQ(translator_.TranslateInbound(packet, kGateway, copy).data(), packet.data()) << name;
  }
}

TEST(ClientSubnetPacketTranslatorRulesTest, RuleOrderAndIdentityRules) {
  ClientSubnetPacketTranslator translator;
  Bytes copy;
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Udp(1, 2).Build();
  EXPECT_EQ(translator.TranslateOutbound(packet, kGateway, copy).data(), packet.data());  // no rules yet

  // A rule whose networks are equal translates nothing, and does not hide later rules.
  std::vector<ClientSubnetTranslationRule> rules = {Rule("10.20.0.0", "10.20.0.0", 16, kGateway)};
  translator.ReplaceRules(rules);
  EXPECT_EQ(translator.TranslateOutbound(packet, kGateway, copy).data(), packet.data());
  EXPECT_TRUE(copy.empty());

  // Overlapping rules of one peer: the first given wins.
  rules = {Rule("10.20.0.0", "10.20.0.0", 16, kGateway), Rule("10.20.3.0", "172.16.3.0", 24, kGateway),
           Rule("10.20.0.0", "192.168.0.0", 16, kGateway)};
  // All three rules match 10.20.3.4. The identity rule is passed over, and the /24 is used because
  // it comes before the /16.
  translator.ReplaceRules(rules);
  ByteSpan out = translator.TranslateOutbound(packet, kGateway, copy);
  EXPECT_EQ(Destination(out), A("172.16.3.4"));
  // With the /16 now ahead of the /24 the result changes, which shows that position decides and
  // not the longer prefix.
  std::swap(rules[1], rules[2]);
  translator.ReplaceRules(rules);
  out = translator.TranslateOutbound(packet, kGateway, copy);
  EXPECT_EQ(Destination(out), A("192.168.3.4"));

  // A rule of another peer never applies.
  rules = {Rule("10.20.0.0", "192.168.0.0", 16, kOther), Rule("10.20.0.0", "172.17.0.0", 16, kGateway)};
  // The first rule matches the address but belongs to kOther, so the search has to go on to the
  // second.
  translator.ReplaceRules(rules);
  out = translator.TranslateOutbound(packet, kGateway, copy);
  EXPECT_EQ(Destination(out), A("172.17.3.4"));
  EXPECT_EQ(ChecksumErrors(out), "");

  // A /32 rule maps one host.
  rules = {Rule("10.20.3.4", "192.168.9.9", 32, kGateway)};
  // With 32 prefix bits no host bits remain to be carried over, so the destination is the rule's
  // address as it stands.
  translator.ReplaceRules(rules);
  out = translator.TranslateOutbound(packet, kGateway, copy);
  EXPECT_EQ(Destination(out), A("192.168.9.9"));

  // Replacing with nothing removes every rule.
  translator.ReplaceRules({});
  EXPECT_EQ(translator.TranslateOutbound(packet, kGateway, copy).data(), packet.data());
}

TEST(ClientSubnetPacketTranslatorRulesTest, Helpers) {
  EXPECT_EQ(ClientSubnetPacketTranslator::ToUInt32(Ip("192.168.1.2")), 0xC0A80102u);
  EXPECT_EQ(ClientSubnetPacketTranslator::ToUInt32(Ip("fd01:0203::1")), 0xFD010203u);  // its first four bytes
  EXPECT_EQ(ClientSubnetPacketTranslator::PrefixMask(16), 0xFFFF0000u);
  EXPECT_EQ(ClientSubnetPacketTranslator::PrefixMask(32), 0xFFFFFFFFu);
  // Nothing is shifted out, so a prefix of 0 gives the same mask as 32 and not an empty one.
  EXPECT_EQ(ClientSubnetPacketTranslator::PrefixMask(0), 0xFFFFFFFFu);  // shift count modulo 32
  const Bytes packet = PacketForge::Ipv4("1.2.3.4", "5.6.7.8").Udp(1, 2).Build();
  std::uint32_t address = 0;
  ASSERT_TRUE(ClientSubnetPacketTranslator::TryGetIpv4Address(packet, 12, address));
  EXPECT_EQ(address, 0x01020304u);
  ASSERT_TRUE(ClientSubnetPacketTranslator::TryGetIpv4Address(packet, 16, address));
  EXPECT_EQ(address, 0x05060708u);
  // The sum runs over the header with its checksum in place, which gives 0 when the header is
  // intact.
  EXPECT_EQ(ClientSubnetPacketTranslator::ComputeChecksum(ByteSpan(packet).first(20)), 0);
  EXPECT_EQ((ClientSubnetTranslationRule{Ip("10.0.0.0"), Ip("10.1.0.0"), 16, 5}),
            (ClientSubnetTranslationRule{Ip("10.0.0.0"), Ip("10.1.0.0"), 16, 5}));
  // The two rules differ in the peer alone, so equality has to take the peer into account.
  EXPECT_NE((ClientSubnetTranslationRule{Ip("10.0.0.0"), Ip("10.1.0.0"), 16, 5}),
            (ClientSubnetTranslationRule{Ip("10.0.0.0"), Ip("10.1.0.0"), 16, 6}));
}

// Two translating threads (one per tunnel pump) while the tick replaces the
// rules: every packet is translated by one complete rule set or another.
TEST(ClientSubnetPacketTranslatorRulesTest, TranslationsRaceRuleReplacement) {
  ClientSubnetPacketTranslator translator;
  const std::vector<ClientSubnetTranslationRule> set_a = {Rule("10.20.0.0", "192.168.0.0", 16, kGateway),
                                                          Rule("10.30.0.0", "172.16.0.0", 16, kOther)};
  const std::vector<ClientSubnetTranslationRule> set_b = {Rule("10.30.0.0", "172.17.0.0", 16, kOther),
                                                          Rule("10.20.0.0", "192.169.0.0", 16, kGateway)};
  translator.ReplaceRules(set_a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> translated{0};
  // Each thread builds its own packets and owns its output buffer, so the translator and the
  // atomics are all that the threads share.
  auto pump = [&](bool outbound) {
    const Bytes out_packet = PacketForge::Ipv4("10.8.0.1", "10.20.3.4").Tcp(1, 2).Build();
    const Bytes in_a = PacketForge::Ipv4("192.168.3.4", "10.8.0.1").Tcp(2, 1).Build();
    const Bytes in_b = PacketForge::Ipv4("192.169.3.4", "10.8.0.1").Tcp(2, 1).Build();
    Bytes copy;
    int i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      ByteSpan result;
      if (outbound) {
        result = translator.TranslateOutbound(out_packet, kGateway, copy);
        const std::uint32_t d = Destination(result);
        // Either set has a rule for this packet, so even an untranslated result counts as bad:
        // there must be no moment without rules.
        if (d != A("192.168.3.4") && d != A("192.169.3.4")) bad.fetch_add(1);
      } else {
        const Bytes& in = (++i % 2) ? in_a : in_b;
        result = translator.TranslateInbound(in, kGateway, copy);
        // Either the current set maps it back, or the packet is left as it came.
        if (result.data() != in.data() && Source(result) != A("10.20.3.4")) bad.fetch_add(1);
      }
      if (result.data() != out_packet.data() && !ChecksumErrors(result).empty()) bad.fetch_add(1);
      // Relaxed order is enough, as the counter just paces the replacing loop and publishes no
      // other data.
      translated.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread out_pump(pump, true);
  std::thread in_pump(pump, false);
  // Keep replacing until the pumps have translated plenty of packets.
  for (int i = 0; i < 2000 || translated.load() < 20000; ++i) translator.ReplaceRules(i % 2 ? set_a : set_b);
  // The pumps use this function's locals by reference, so both must be stopped and joined before
  // it returns.
  stop = true;
  out_pump.join();
  in_pump.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvane::client
