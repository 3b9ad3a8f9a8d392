// The ingress guard as the tunnel's inbound filter, with a member that
// forges the sources of its packets: none of the forged packets reaches the
// device, whole or fragmented, and every one of the member's own does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/devices/client_subnet_packet_translator.h"
#include "client/devices/vpn_ingress_guard.h"
#include "common/bytes.h"
#include "policy/network_policy.h"
#include "tests/p2p/tunneling/tunnel_test_support.h"

namespace morvane::client {
namespace {

using p2p::tunnel_test::TunnelFixture;
using test::PacketForge;

class VpnIngressGuardTunnelTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    Join();
    StartTunnel(a_);
    StartTunnel(b_);
    a_.Tunnel->SetLocalAddress(asio::ip::make_address(kAddressA));
    Ipv4Address peer_address;
    ASSERT_TRUE(Ipv4Address::TryParse(kAddressB, peer_address));
    Ipv4Address local_address;
    ASSERT_TRUE(Ipv4Address::TryParse(kAddressA, local_address));
    a_.Tunnel->SetInboundFilter([this, peer_address, local_address](ByteSpan packet, std::uint64_t peer) {
      const std::optional<Ipv4Address> address =
          peer == b_.PeerId ? std::optional<Ipv4Address>(peer_address) : std::nullopt;
      return guard_.Allows(packet, peer, address, local_address, policy_);
    });
    // B sends whatever its device gives it to A, whatever the destination.
    for (const char* destination : {"10.77.0.9", "192.168.50.10"}) {
      b_.Router->SetRoute(asio::ip::make_address(destination), a_.PeerId);
    }
  }

  policy::NetworkPolicy policy_;
  VpnIngressGuard guard_{std::make_shared<ClientSubnetPacketTranslator>()};
};

TEST_F(VpnIngressGuardTunnelTest, ForgedSourcesNeverReachTheDevice) {
  struct Kind {
    const char* source;
    const char* destination;
    bool forged;
  };
  const Kind kinds[] = {
      {kAddressB, kAddressA, false},       // the member's own
      {"10.77.0.3", kAddressA, true},      // another member's address
      {kAddressA, kAddressA, true},        // ours
      {"203.0.113.7", kAddressA, true},    // anywhere
      {kAddressB, "10.77.0.9", true},      // its own, to an address that is not ours
      {kAddressB, "192.168.50.10", true},  // to a LAN we do not expose
  };
  constexpr int kRounds = 20;
  std::vector<Bytes> own;
  for (int round = 0; round < kRounds; ++round) {
    for (const Kind& kind : kinds) {
      // Every third one above 1200 bytes, so it travels as fragments.
      const std::size_t size = round % 3 == 0 ? 3000 : 200;
      Bytes packet = PacketForge::Ipv4(kind.source, kind.destination)
                         .Udp(4000, static_cast<std::uint16_t>(5000 + round))
                         .PayloadSize(size)
                         .Build();
      if (!kind.forged) own.push_back(packet);
      b_.Device->Inject(std::move(packet));
    }
  }
  // A last packet of its own marks the end: the pumps keep the order.
  const Bytes marker = PacketForge::Ipv4(kAddressB, kAddressA).Udp(4000, 9999).PayloadSize(10).Build();
  b_.Device->Inject(marker);
  own.push_back(marker);

  std::vector<Bytes> written;
  while (written.empty() || written.back() != marker) written.push_back(NextWritten(a_));
  EXPECT_EQ(written, own) << "all of the member's own packets and none of the forged ones";
  EXPECT_EQ(a_.Tunnel->DroppedPackets(p2p::P2PTunDropReason::Filtered), kRounds * 5);
}

}  // namespace
}  // namespace morvane::client
