#include "client/devices/vpn_ingress_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/devices/client_subnet_packet_translator.h"
#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "testing/packet_forge.h"

namespace morvane::client::vpn_ingress_guard_test {
namespace {

using std::chrono::milliseconds;
using test::PacketForge;

constexpr std::uint64_t kPeer = 0xA1;       // gateway peer P, virtual address 10.8.0.2
constexpr std::uint64_t kOtherPeer = 0xB2;  // another member, 10.8.0.3
const Ipv4Address kLocal(10, 8, 0, 1);
const Ipv4Address kPeerAddress(10, 8, 0, 2);
const Ipv4Address kOtherAddress(10, 8, 0, 3);

// This client exposes 192.168.50.0/24 (to everyone) and reaches P's LAN
// 192.168.0.0/16 as 10.20.0.0/16, and P's 10.30.0.0/16 untranslated.
policy::NetworkPolicy MakePolicy() {
  policy::NetworkPolicy p;
  p.NetworkMode = "tun";
  p.GatewayMode = "nat";
  policy::GatewayNetwork lan;
  lan.Subnet = "192.168.50.0/24";
  p.GatewayNetworks->push_back(lan);
  policy::RemoteRoute translated;
  translated.Subnet = "10.20.0.0/16";
  translated.DestinationSubnet = "192.168.0.0/16";
  translated.GatewayVirtualIp = "10.8.0.2";
  p.RemoteSubnetRoutes->push_back(translated);
  policy::RemoteRoute plain;
  plain.Subnet = "10.30.0.0/16";
  plain.DestinationSubnet = "";
  plain.GatewayVirtualIp = "10.8.0.2";
  p.RemoteSubnetRoutes->push_back(plain);
  return p;
}

class VpnIngressGuardTest : public ::testing::Test {
 protected:
  VpnIngressGuardTest() : translator_(std::make_shared<ClientSubnetPacketTranslator>()), guard_(translator_, clock_) {
    const std::vector<ClientSubnetTranslationRule> rules = {
        {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, kPeer}};
    translator_->ReplaceRules(rules);
    guard_.SetRoutes(policy_);
  }

  // Sends a packet out through the guard to `peer`.
  void Send(const Bytes& packet, std::uint64_t peer = kPeer) {
    Bytes copy;
    guard_.TranslateOutbound(packet, peer, copy);
  }
  bool Allows(const Bytes& packet, std::uint64_t peer = kPeer, std::optional<Ipv4Address> peer_address = kPeerAddress) {
    return guard_.Allows(packet, peer, peer_address, kLocal, policy_);
  }
  void Advance(std::int64_t ms) { clock_.Advance(milliseconds(ms)); }

  ManualClock clock_;
  policy::NetworkPolicy policy_ = MakePolicy();
  std::shared_ptr<ClientSubnetPacketTranslator> translator_;
  VpnIngressGuard guard_;
};

TEST_F(VpnIngressGuardTest, AdmitsThePeersOwnPacketsForTheLocalAddressButOnlyWholePackets) {
  const Bytes to_local = PacketForge::Ipv4("10.8.0.2", "10.8.0.1").Udp(1, 2).PayloadSize(10).Build();
  EXPECT_TRUE(Allows(to_local));
  EXPECT_TRUE(Allows(PacketForge::Ipv4("10.8.0.2", "10.8.0.1").Protocol(47).PayloadSize(4).Build()));
  Bytes padded = to_local;
  padded.push_back(0);
  EXPECT_FALSE(Allows(padded));
  EXPECT_FALSE(Allows(Bytes(to_local.begin(), to_local.end() - 1)));
  EXPECT_FALSE(Allows(to_local, kPeer, std::nullopt));  // no peer address
  EXPECT_FALSE(Allows(PacketForge::Ipv6("fd00::1", "fd00::2").Udp(1, 2).Build()));
  Bytes short_header = to_local;
  short_header[0] = 0x44;
  EXPECT_FALSE(Allows(short_header));
}

// A member forging another source: only the peer's own address and the
// subnets routed through that peer may appear as the source, whatever the
// destination (our own address is no exception).
TEST_F(VpnIngressGuardTest, ForgedSourcesNeverEnter) {
  struct Case {
    const char* source;
    const char* destination;
    bool allowed;
  };
  const Case cases[] = {
      {"10.8.0.2", "10.8.0.1", true},     // the peer itself
      {"10.30.1.1", "10.8.0.1", true},    // behind the peer (untranslated route)
      {"192.168.7.7", "10.8.0.1", true},  // behind the peer (translated route's destination subnet)
      {"10.8.0.3", "10.8.0.1", false},    // another member's address
      {"10.8.0.1", "10.8.0.1", false},    // our own address
      {"172.31.9.9", "10.8.0.1", false},  // anywhere else
      {"0.0.0.0", "10.8.0.1", false},       {"255.255.255.255", "10.8.0.1", false},
      {"10.8.0.3", "192.168.50.10", false},  // another member towards our LAN
      {"10.8.0.2", "10.8.0.9", false},       // the peer's own, to an address that is not ours
      {"10.8.0.2", "172.31.9.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    EXPECT_EQ(Allows(PacketForge::Ipv4(c.source, c.destination).Udp(1, 2).PayloadSize(8).Build()), c.allowed);
    Ipv4Address source;
    ASSERT_TRUE(Ipv4Address::TryParse(c.source, source));
    EXPECT_EQ(VpnIngressGuard::IsPeerSource(source.Value(), kPeerAddress, policy_),
              std::string(c.source) == "10.8.0.2" || std::string(c.source).starts_with("10.30.") ||
                  std::string(c.source).starts_with("192.168."));
  }
  // The same sources from the other member, which routes nothing: only its own.
  EXPECT_TRUE(Allows(PacketForge::Ipv4("10.8.0.3", "10.8.0.1").Udp(1, 2).Build(), kOtherPeer, kOtherAddress));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.8.0.2", "10.8.0.1").Udp(1, 2).Build(), kOtherPeer, kOtherAddress));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.30.1.1", "10.8.0.1").Udp(1, 2).Build(), kOtherPeer, kOtherAddress));
  // A disabled route no longer vouches for its subnet.
  (*policy_.RemoteSubnetRoutes)[1]->Enabled = false;
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.30.1.1", "10.8.0.1").Udp(1, 2).Build()));
}

TEST_F(VpnIngressGuardTest, PeersOwnTrafficFollowsTheAllowList) {
  const Bytes to_lan = PacketForge::Ipv4("10.8.0.2", "192.168.50.10").Tcp(1, 22).TcpFlags(2).Build();
  EXPECT_TRUE(Allows(to_lan));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.8.0.2", "192.168.51.10").Tcp(1, 22).Build()));  // no gateway network
  (*policy_.GatewayNetworks)[0]->AllowedClients = std::vector<std::optional<std::string>>{"10.8.0.3"};
  EXPECT_FALSE(Allows(to_lan));
  EXPECT_TRUE(Allows(PacketForge::Ipv4("10.8.0.3", "192.168.50.10").Tcp(1, 22).Build(), kOtherPeer, kOtherAddress));
  // In gateway mode "local" only the local address is reachable.
  policy_.GatewayMode = "local";
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.8.0.3", "192.168.50.10").Tcp(1, 22).Build(), kOtherPeer, kOtherAddress));
  EXPECT_TRUE(Allows(PacketForge::Ipv4("10.8.0.3", "10.8.0.1").Tcp(1, 22).Build(), kOtherPeer, kOtherAddress));
}

TEST_F(VpnIngressGuardTest, EchoRepliesFromBehindThePeerNeedAnEchoRequestFromThisSide) {
  const Bytes request = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Icmp(8, 0, 0x77, 5).PayloadSize(32).Build();
  const Bytes reply = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Icmp(0, 0, 0x77, 5).PayloadSize(32).Build();
  const Bytes their_ping = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Icmp(8, 0, 0x77, 5).Build();
  EXPECT_FALSE(Allows(their_ping));
  EXPECT_FALSE(Allows(reply));
  Send(request);  // recorded with the translated destination 192.168.3.4
  EXPECT_TRUE(Allows(reply));
  EXPECT_FALSE(Allows(their_ping));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Icmp(0, 0, 0x77, 6).Build()));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Icmp(0, 0, 0x78, 5).Build()));
  EXPECT_FALSE(Allows(reply, kOtherPeer, kPeerAddress));  // another peer id
  Advance(299'999);
  EXPECT_TRUE(Allows(reply));
  Advance(1);
  EXPECT_FALSE(Allows(reply));
}

TEST_F(VpnIngressGuardTest, TcpRepliesLiveFiveMinutesAfterTheLastOutboundSegment) {
  const Bytes syn = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(40000, 80).TcpFlags(2).Build();
  const Bytes reply = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, 40000).TcpFlags(0x12).Build();
  Send(syn);
  EXPECT_TRUE(Allows(reply));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(81, 40000).Build()));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("192.168.3.5", "192.168.50.10").Tcp(80, 40000).Build()));
  EXPECT_FALSE(Allows(PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Udp(80, 40000).Build()));
  Advance(200'000);
  Send(PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(40000, 80).PayloadSize(100).Build());  // refreshes
  Advance(200'000);
  EXPECT_TRUE(Allows(reply));
  Advance(100'000);
  EXPECT_FALSE(Allows(reply));
  // Inbound translation passes through and records nothing.
  Bytes copy;
  const ByteSpan in = guard_.TranslateInbound(reply, kPeer, copy);
  EXPECT_NE(in.data(), reply.data());
  EXPECT_FALSE(Allows(reply));
}

TEST_F(VpnIngressGuardTest, RoutesDecideWhoIsBehindThePeer) {
  // A route with a blank destination subnet admits replies from its subnet.
  Send(PacketForge::Ipv4("192.168.50.10", "10.30.1.1").Udp(5000, 53).Build());
  const Bytes plain_reply = PacketForge::Ipv4("10.30.1.1", "192.168.50.10").Udp(53, 5000).Build();
  EXPECT_TRUE(Allows(plain_reply));
  // The same reply from another peer: its routes do not go through that peer.
  Send(PacketForge::Ipv4("192.168.50.10", "10.30.1.1").Udp(5000, 53).Build(), kOtherPeer);
  EXPECT_FALSE(Allows(plain_reply, kOtherPeer, kOtherAddress));
  // A disabled route, or one through another gateway, lets nothing in.
  (*policy_.RemoteSubnetRoutes)[1]->Enabled = false;
  EXPECT_FALSE(Allows(plain_reply));
  (*policy_.RemoteSubnetRoutes)[1]->Enabled = true;
  (*policy_.RemoteSubnetRoutes)[1]->GatewayVirtualIp = "10.8.0.3";
  EXPECT_FALSE(Allows(plain_reply));
  (*policy_.RemoteSubnetRoutes)[1]->GatewayVirtualIp = "10.8.0.2";
  EXPECT_TRUE(Allows(plain_reply));
  // A source outside every route through the peer.
  EXPECT_FALSE(Allows(PacketForge::Ipv4("10.31.1.1", "192.168.50.10").Udp(53, 5000).Build()));
  // In proxy mode only the local address and the peer's own traffic enter.
  policy_.NetworkMode = "proxy";
  EXPECT_FALSE(Allows(plain_reply));
  EXPECT_TRUE(Allows(PacketForge::Ipv4("10.8.0.2", "192.168.50.10").Udp(53, 5000).Build()));
}

TEST_F(VpnIngressGuardTest, IcmpErrorsAboutARecordedFlowAreAdmitted) {
  const Bytes sent = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Udp(5353, 53).PayloadSize(20).Build();
  Send(sent);
  // The LAN host quotes the datagram as it arrived there (translated).
  Bytes copy;
  const ByteSpan arrived = translator_->TranslateOutbound(sent, kPeer, copy);
  const Bytes quoted(arrived.begin(), arrived.begin() + 28);
  auto error = [](const char* source, const char* destination, std::uint8_t type, const Bytes& quote) {
    return PacketForge::Ipv4(source, destination).Icmp(type, 3).Payload(quote).Build();
  };
  EXPECT_TRUE(Allows(error("192.168.3.4", "192.168.50.10", 3, quoted)));
  EXPECT_TRUE(Allows(error("192.168.9.9", "192.168.50.10", 11, quoted)));  // a router on the way
  EXPECT_TRUE(Allows(error("192.168.3.4", "192.168.50.10", 12, quoted)));
  EXPECT_FALSE(Allows(error("192.168.3.4", "192.168.50.10", 5, quoted)));  // redirect
  // Quoting a datagram this side never sent.
  const Bytes unknown = PacketForge::Ipv4("192.168.50.10", "192.168.3.4").Udp(5353, 54).Build();
  EXPECT_FALSE(Allows(error("192.168.3.4", "192.168.50.10", 3, Bytes(unknown.begin(), unknown.begin() + 28))));
  // The quoted source must be the error's destination.
  EXPECT_FALSE(Allows(error("192.168.3.4", "192.168.50.11", 3, quoted)));
  // A quote too short to carry the ports.
  EXPECT_FALSE(Allows(error("192.168.3.4", "192.168.50.10", 3, Bytes(quoted.begin(), quoted.begin() + 27))));
}

TEST_F(VpnIngressGuardTest, LaterFragmentsFollowAnAdmittedFirstFragment) {
  Send(PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Udp(5000, 53).Build());
  const Bytes big_reply =
      PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Udp(53, 5000).Identification(0x4242).PayloadSize(2000).Build();
  const std::vector<Bytes> fragments = test::FragmentIpv4(big_reply, 1000);
  ASSERT_EQ(fragments.size(), 3u);
  // A later fragment before its first fragment was admitted.
  EXPECT_FALSE(Allows(fragments[2]));
  EXPECT_TRUE(Allows(fragments[0]));
  Advance(29'999);
  EXPECT_TRUE(Allows(fragments[1]));  // more fragments follow: refreshes the record
  Advance(29'999);
  EXPECT_TRUE(Allows(fragments[2]));  // the last one refreshes nothing
  Advance(1);
  EXPECT_FALSE(Allows(fragments[2]));
  // Fragments of another datagram id, or a first fragment that is refused, record nothing.
  const Bytes other =
      PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Udp(53, 5001).Identification(0x4343).PayloadSize(2000).Build();
  const std::vector<Bytes> refused = test::FragmentIpv4(other, 1000);
  EXPECT_FALSE(Allows(refused[0]));
  EXPECT_FALSE(Allows(refused[1]));
}

TEST_F(VpnIngressGuardTest, AFullFlowTableKeepsItsLiveFlowsAndTakesNoNewOnes) {
  auto syn_from = [](std::uint16_t port) {
    return PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(port, 80).TcpFlags(2).Build();
  };
  auto reply_to = [](std::uint16_t port) {
    return PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, port).TcpFlags(0x12).Build();
  };
  for (std::uint16_t port = 1; port <= VpnIngressGuard::kMaxFlows; ++port) Send(syn_from(port));
  Advance(1000);
  const std::uint16_t late = 9000;
  Send(syn_from(late));
  EXPECT_FALSE(Allows(reply_to(late)));  // not recorded
  Advance(199'000);
  Send(syn_from(5));  // an existing flow is still refreshed
  Advance(100'500);
  EXPECT_TRUE(Allows(reply_to(5)));
  EXPECT_FALSE(Allows(reply_to(6)));  // aged out
  // The next new flow expires the aged ones first and is recorded.
  Send(syn_from(late));
  EXPECT_TRUE(Allows(reply_to(late)));
  EXPECT_TRUE(Allows(reply_to(5)));
}

// Flows that age out one by one while the table stays full: each new flow
// takes the place of the one that just expired, for a few probes of the
// table, instead of a sweep of all of it.
TEST_F(VpnIngressGuardTest, AFullFlowTableTakesEachNewFlowForConstantWork) {
  auto syn_from = [](std::uint16_t port) {
    return PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(port, 80).TcpFlags(2).Build();
  };
  auto reply_to = [](std::uint16_t port) {
    return PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, port).TcpFlags(0x12).Build();
  };
  constexpr std::uint16_t kNewPorts = 20000;
  for (std::uint16_t port = 1; port <= VpnIngressGuard::kMaxFlows; ++port) {
    Send(syn_from(port));
    Advance(1);
  }
  Send(syn_from(2));  // refreshed: the next to expire is port 1, then 3
  // From here on port p (but 2) has expired after step p - 2.
  Advance(VpnIngressGuard::kFlowLifetimeMs - VpnIngressGuard::kMaxFlows + 1);
  std::uint64_t probes = 0;
  for (int i = 0; i < static_cast<int>(VpnIngressGuard::kMaxFlows) - 1; ++i) {
    SCOPED_TRACE(i);
    const auto port = static_cast<std::uint16_t>(kNewPorts + i);
    const std::uint64_t before = guard_.TableProbes();
    Send(syn_from(port));
    probes += guard_.TableProbes() - before;
    ASSERT_TRUE(Allows(reply_to(port)));
    ASSERT_FALSE(Allows(reply_to(static_cast<std::uint16_t>(i == 0 ? 1 : i + 2))));
    if (i + 3 <= static_cast<int>(VpnIngressGuard::kMaxFlows)) {
      ASSERT_TRUE(Allows(reply_to(static_cast<std::uint16_t>(i + 3))));
    }
    if (i == 4000) {
      ASSERT_TRUE(Allows(reply_to(2)));
    }
    Advance(1);
  }
  // A probe or two for the lookup, the removal and the insertion; a sweep
  // examines every one of the table's 16384 slots.
  EXPECT_LT(static_cast<double>(probes) / (VpnIngressGuard::kMaxFlows - 1), 32.0);
}

TEST_F(VpnIngressGuardTest, OnlyFlowsTowardsEnabledRemoteRoutesAreRecorded) {
  // Our stack answering a peer's probes of closed ports: resets to the peer
  // and to members, none of them behind a route. They must not fill the table.
  for (std::uint16_t port = 1; port <= VpnIngressGuard::kMaxFlows + 100; ++port) {
    Send(PacketForge::Ipv4("10.8.0.1", "10.8.0.2").Tcp(port, 40000).TcpFlags(0x14).Build());
    Send(PacketForge::Ipv4("10.8.0.1", "10.8.0.3").Tcp(port, 40000).TcpFlags(0x14).Build(), kOtherPeer);
  }
  const Bytes syn = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(40000, 80).TcpFlags(2).Build();
  const Bytes reply = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, 40000).TcpFlags(0x12).Build();
  Send(syn);
  EXPECT_TRUE(Allows(reply));

  // A route that is disabled (or a guard never given routes) records nothing.
  const Bytes dns = PacketForge::Ipv4("192.168.50.10", "10.30.1.1").Udp(5000, 53).Build();
  const Bytes dns_reply = PacketForge::Ipv4("10.30.1.1", "192.168.50.10").Udp(53, 5000).Build();
  (*policy_.RemoteSubnetRoutes)[1]->Enabled = false;
  guard_.SetRoutes(policy_);
  Send(dns);
  (*policy_.RemoteSubnetRoutes)[1]->Enabled = true;
  EXPECT_FALSE(Allows(dns_reply));
  guard_.SetRoutes(policy_);
  Send(dns);
  EXPECT_TRUE(Allows(dns_reply));

  VpnIngressGuard fresh(translator_, clock_);
  Bytes copy;
  fresh.TranslateOutbound(syn, kPeer, copy);
  EXPECT_FALSE(fresh.Allows(reply, kPeer, kPeerAddress, kLocal, policy_));
}

TEST_F(VpnIngressGuardTest, AFullFragmentTableRecordsNothingNew) {
  Send(PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Udp(5000, 53).Build());
  auto first_fragment = [](std::uint16_t id) {
    return PacketForge::Ipv4("192.168.3.4", "192.168.50.10")
        .Udp(53, 5000)
        .Identification(id)
        .MoreFragments()
        .PayloadSize(8)
        .Build();
  };
  auto later_fragment = [](std::uint16_t id) {
    return PacketForge::Ipv4("192.168.3.4", "192.168.50.10")
        .Protocol(17)
        .Identification(id)
        .FragmentOffset(2)
        .PayloadSize(8)
        .Build();
  };
  for (std::uint16_t id = 1; id <= VpnIngressGuard::kMaxFragments; ++id) ASSERT_TRUE(Allows(first_fragment(id)));
  EXPECT_TRUE(Allows(first_fragment(5000)));   // the packet itself is admitted...
  EXPECT_FALSE(Allows(later_fragment(5000)));  // ...but its fragments are not followed
  EXPECT_TRUE(Allows(later_fragment(1)));
  Advance(20'000);
  EXPECT_TRUE(Allows(first_fragment(1)));  // while full, not even a recorded key is refreshed
  Advance(10'000);
  EXPECT_FALSE(Allows(later_fragment(1)));
  EXPECT_TRUE(Allows(first_fragment(5000)));  // expiry makes room
  EXPECT_TRUE(Allows(later_fragment(5000)));
}

TEST_F(VpnIngressGuardTest, TryFlowKeys) {
  VpnIngressGuard::Flow flow;
  ASSERT_TRUE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Tcp(10, 20).Build(), 7, false, flow));
  EXPECT_EQ(flow, (VpnIngressGuard::Flow{7, 0x01010101, 0x02020202, 6, 10, 20}));
  ASSERT_TRUE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("2.2.2.2", "1.1.1.1").Udp(20, 10).Build(), 7, true, flow));
  EXPECT_EQ(flow, (VpnIngressGuard::Flow{7, 0x01010101, 0x02020202, 17, 10, 20}));
  ASSERT_TRUE(
      VpnIngressGuard::TryFlow(PacketForge::Ipv4("2.2.2.2", "1.1.1.1").Icmp(0, 0, 3, 4).Build(), 7, true, flow));
  EXPECT_EQ(flow, (VpnIngressGuard::Flow{7, 0x01010101, 0x02020202, 1, 3, 4}));  // id and sequence kept in place
  EXPECT_FALSE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("2.2.2.2", "1.1.1.1").Icmp(0, 0).Build(), 7, false, flow));
  EXPECT_FALSE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("2.2.2.2", "1.1.1.1").Icmp(8, 0).Build(), 7, true, flow));
  EXPECT_FALSE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Protocol(47).PayloadSize(8).Build(), 7,
                                        false, flow));
  EXPECT_FALSE(VpnIngressGuard::TryFlow(
      PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Protocol(6).FragmentOffset(1).PayloadSize(8).Build(), 7, false, flow));
  EXPECT_FALSE(VpnIngressGuard::TryFlow(PacketForge::Ipv4("1.1.1.1", "2.2.2.2").Protocol(17).PayloadSize(7).Build(), 7,
                                        false, flow));
  EXPECT_THROW(VpnIngressGuard(nullptr, clock_), ArgumentError);
}

// The tunnel's two pumps and the worker's tick at once: outbound packets
// through the guard and translator, inbound tests, and rule replacement.
TEST(VpnIngressGuardRaceTest, PumpsAndTickRunTogether) {
  ManualClock clock;
  auto translator = std::make_shared<ClientSubnetPacketTranslator>();
  VpnIngressGuard guard(translator, clock);
  const policy::NetworkPolicy policy = MakePolicy();
  const std::vector<ClientSubnetTranslationRule> rules_a = {
      {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, kPeer}};
  const std::vector<ClientSubnetTranslationRule> rules_b = {
      {asio::ip::make_address("10.20.3.0"), asio::ip::make_address("192.168.3.0"), 24, kPeer},
      {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, kPeer}};
  translator->ReplaceRules(rules_a);
  std::atomic<bool> stop{false};
  std::atomic<int> inbound_done{0};
  std::atomic<int> bad{0};
  std::thread outbound([&] {
    Bytes copy;
    for (std::uint16_t port = 1; !stop.load(std::memory_order_relaxed); port = port % 20000 + 1) {
      const Bytes syn = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(port, 80).TcpFlags(2).Build();
      const ByteSpan out = guard.TranslateOutbound(syn, kPeer, copy);
      if (Ipv4Destination(out) != PacketForge::Address("192.168.3.4")) bad.fetch_add(1);
    }
  });
  std::thread inbound([&] {
    const Bytes known = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, 1).Build();
    const Bytes stranger = PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(80, 30000).Build();
    while (!stop.load(std::memory_order_relaxed)) {
      guard.Allows(known, kPeer, kPeerAddress, kLocal, policy);
      if (guard.Allows(stranger, kPeer, kPeerAddress, kLocal, policy)) bad.fetch_add(1);
      inbound_done.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 500 || inbound_done.load() < 5000; ++i) {
    translator->ReplaceRules(i % 2 ? rules_a : rules_b);
    clock.Advance(milliseconds(50));
  }
  stop = true;
  outbound.join();
  inbound.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvane::client::vpn_ingress_guard_test
