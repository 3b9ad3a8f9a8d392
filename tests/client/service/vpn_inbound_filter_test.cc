#include "client/service/vpn_inbound_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "client/devices/client_subnet_packet_translator.h"
#include "testing/packet_forge.h"

namespace morvane::client::vpn_inbound_filter_test {
namespace {

using test::PacketForge;

// Has to stay equal to the destination that ToLocal writes as text, so that the forged packets are
// addressed to the filter's own address.
const Ipv4Address kLocal(10, 8, 0, 1);

// A node that only answers Peers() and counts how often it was asked.
class PeerListNode final : public IVpnWorkerNode {
 public:
  explicit PeerListNode(std::vector<p2p::DiscoveredPeer> peers) : peers_(std::move(peers)) {}

  void Subscribe(Handlers) override {}
  asio::awaitable<void> StartCoreAsync(p2p::P2PNode::Resolver, std::shared_ptr<quic::IQuicKeyProvider>,
                                       std::optional<p2p::IpEndPoint>, runtime::CancellationToken) override {
    co_return;
  }
  std::shared_ptr<p2p::P2PTunMultipathTunnel> CreateTunTunnel(std::shared_ptr<p2p::IP2PTunDevice>,
                                                              std::shared_ptr<const p2p::IP2PPacketRouter>) override {
    return nullptr;
  }
  std::vector<p2p::DiscoveredPeer> Peers() const override {
    ++lookups;
    return peers_;
  }
  CoordinatorState Coordinator() const override { return {}; }
  bool RequestReconnect(std::string) override { return false; }
  std::int32_t LinkCount() const override { return 0; }
  asio::awaitable<void> DisposeAsync() override { co_return; }

  // Mutable because Peers() is const, and public so that a test can set it back to zero between
  // cases.
  mutable std::atomic<int> lookups{0};

 private:
  std::vector<p2p::DiscoveredPeer> peers_;
};

// The text id follows from the number, so 7 gives "peer-7". A default-constructed address stands
// for a peer that has none yet.
p2p::DiscoveredPeer Peer(std::uint64_t numeric, Ipv4Address address) {
  p2p::DiscoveredPeer peer;
  peer.PeerId = "peer-" + std::to_string(numeric);
  peer.NumericPeerId = numeric;
  peer.VirtualAddress = address;
  return peer;
}

class VpnInboundFilterTest : public ::testing::Test {
 protected:
  // No node is attached here. A test that does not call SetNode therefore has the published table
  // as its only source of addresses.
  VpnInboundFilterTest() : filter_(policy::NetworkPolicy{}) {
    filter_.SetGuard(std::make_shared<VpnIngressGuard>(std::make_shared<ClientSubnetPacketTranslator>()));
    filter_.SetLocalAddress(kLocal, 24);
  }

  // A UDP packet from `source` to this client's virtual address.
  static Bytes ToLocal(std::string_view source) {
    // Ports and payload size are fixed, so the packets of different cases differ only in their
    // source.
    return PacketForge::Ipv4(source, "10.8.0.1").Udp(4000, 5000).PayloadSize(16).Build();
  }

  VpnInboundFilter filter_;
};

// Peer 7 has the same address in both lists, so the address alone would not show which one
// answered; the lookup count of 0 does.
TEST_F(VpnInboundFilterTest, FindsPublishedPeersAndFallsBackToTheNodeForOthers) {
  // Peer 7 is published; peers 9 and 11 joined after the last tick, 11
  // without an address yet.
  auto node = std::make_shared<PeerListNode>(std::vector<p2p::DiscoveredPeer>{
      Peer(7, Ipv4Address(10, 8, 0, 7)), Peer(9, Ipv4Address(10, 8, 0, 9)), Peer(11, Ipv4Address())});
  filter_.SetNode(node);
  // Out of order, a duplicate id (the first wins), and one without address.
  const std::vector<p2p::DiscoveredPeer> published = {Peer(30, Ipv4Address(10, 8, 0, 30)),
                                                      Peer(7, Ipv4Address(10, 8, 0, 7)),
                                                      Peer(30, Ipv4Address(10, 8, 0, 31)), Peer(5, Ipv4Address())};
  filter_.PublishPeers(published);

  struct Case {
    std::uint64_t id;
    std::optional<Ipv4Address> address;
    int node_lookups;  // how many times the node's list is read
  };
  // Peers 11 and 42 both end without an address after one read of the node: it lists 11 with no
  // address and does not list 42.
  const Case cases[] = {
      {7, Ipv4Address(10, 8, 0, 7), 0},
      {30, Ipv4Address(10, 8, 0, 30), 0},
      {9, Ipv4Address(10, 8, 0, 9), 1},
      {11, std::nullopt, 1},
      {5, std::nullopt, 1},  // published without address: not in the table
      {42, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("peer " + std::to_string(c.id));
    // The counter adds up over calls. Without the reset, peer 11 would show 2 lookups, because
    // peer 9 had already caused one.
    node->lookups = 0;
    EXPECT_EQ(filter_.PeerAddressOf(c.id), c.address);
    EXPECT_EQ(node->lookups.load(), c.node_lookups);
  }
}

TEST_F(VpnInboundFilterTest, AdmitsOnlyAKnownPeersOwnSource) {
  auto node = std::make_shared<PeerListNode>(std::vector<p2p::DiscoveredPeer>{Peer(9, Ipv4Address(10, 8, 0, 9))});
  filter_.SetNode(node);
  const std::vector<p2p::DiscoveredPeer> published = {Peer(7, Ipv4Address(10, 8, 0, 7)),
                                                      Peer(8, Ipv4Address(10, 8, 0, 8))};
  filter_.PublishPeers(published);

  struct Case {
    const char* name;
    std::uint64_t peer;
    const char* source;
    bool allowed;
  };
  const Case cases[] = {
      {"published peer, own address", 7, "10.8.0.7", true},
      {"peer known only to the node", 9, "10.8.0.9", true},
      {"unknown peer", 42, "10.8.0.42", false},
      {"another member's address", 7, "10.8.0.8", false},
      {"an address outside the network", 8, "192.168.1.10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_.IsInboundPacketAllowed(ToLocal(c.source), c.peer), c.allowed);
  }
}

TEST_F(VpnInboundFilterTest, ANewPublicationReplacesTheTable) {
  const std::vector<p2p::DiscoveredPeer> first = {Peer(7, Ipv4Address(10, 8, 0, 7))};
  filter_.PublishPeers(first);
  EXPECT_TRUE(filter_.IsInboundPacketAllowed(ToLocal("10.8.0.7"), 7));

  // Peer 7 moved to another address; without a node nothing else answers.
  const std::vector<p2p::DiscoveredPeer> second = {Peer(7, Ipv4Address(10, 8, 0, 70))};
  filter_.PublishPeers(second);
  EXPECT_FALSE(filter_.IsInboundPacketAllowed(ToLocal("10.8.0.7"), 7));
  EXPECT_TRUE(filter_.IsInboundPacketAllowed(ToLocal("10.8.0.70"), 7));

  // An empty list is a real publication and clears the table. Peer 7 then has no address, and the
  // packet accepted just before is refused.
  filter_.PublishPeers({});
  EXPECT_EQ(filter_.PeerAddressOf(7), std::nullopt);
  EXPECT_FALSE(filter_.IsInboundPacketAllowed(ToLocal("10.8.0.70"), 7));
}

TEST_F(VpnInboundFilterTest, KeepsTheLocalAddressAndPrefix) {
  EXPECT_EQ(filter_.LocalAddress(), kLocal);
  EXPECT_EQ(filter_.PrefixLength(), 24);
  // Both values differ from the fixture's, so a leftover address or prefix would show.
  filter_.SetLocalAddress(Ipv4Address(10, 9, 0, 1), 16);
  EXPECT_EQ(filter_.LocalAddress(), Ipv4Address(10, 9, 0, 1));
  EXPECT_EQ(filter_.PrefixLength(), 16);
}

}  // namespace
}  // namespace morvane::client::vpn_inbound_filter_test
