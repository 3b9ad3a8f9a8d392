// Drives the ingress guard with arbitrary packets. The first input byte
// picks the operation and the peer, the second advances the clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/devices/client_subnet_packet_translator.h"
#include "client/devices/vpn_ingress_guard.h"
#include "common/ipv4_packet.h"

using morvane::Bytes;
using morvane::ByteSpan;
using morvane::Ipv4Address;
using morvane::client::ClientSubnetPacketTranslator;
using morvane::client::VpnIngressGuard;

namespace {

// One set of objects serves the whole run. The guard's initializer reads both the translator and
// the clock, so those two members must stay declared above it.
struct World {
  morvane::ManualClock clock;
  std::shared_ptr<ClientSubnetPacketTranslator> translator = std::make_shared<ClientSubnetPacketTranslator>();
  VpnIngressGuard guard{translator, clock};
  morvane::policy::NetworkPolicy policy;

  World() {
    // The same pair of /16 ranges appears in the policy's remote route below, so translation and
    // policy describe one mapping; keep them equal when changing either.
    const std::vector<morvane::client::ClientSubnetTranslationRule> rules = {
        {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, 1}};
    translator->ReplaceRules(rules);
    policy.GatewayMode = "nat";
    morvane::policy::GatewayNetwork lan;
    lan.Subnet = "192.168.50.0/24";
    policy.GatewayNetworks->push_back(lan);
    morvane::policy::RemoteRoute route;
    route.Subnet = "10.20.0.0/16";
    route.DestinationSubnet = "192.168.0.0/16";
    route.GatewayVirtualIp = "10.8.0.2";
    policy.RemoteSubnetRoutes->push_back(route);
  }
};

World& TheWorld() {
  // Never deleted, and shared by every input: the clock only adds up, so a failure may depend on
  // inputs that ran earlier.
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  // Each step is 0 to 255 whole seconds; a second byte of 30 moves the clock by 30000 ms.
  w.clock.Advance(std::chrono::milliseconds(std::int64_t{data[1]} * 1000));
  const ByteSpan packet(data + 2, size - 2);
  // Bit 0 is left for the direction and bit 1 selects the peer: a first byte of 2 gives peer 2,
  // and 5 gives peer 1.
  const std::uint64_t peer = 1 + (data[0] >> 1) % 2;
  const Ipv4Address peer_address(10, 8, 0, static_cast<std::uint8_t>(1 + peer));
  if (data[0] & 1) {
    Bytes copy;
    const ByteSpan out = w.guard.TranslateOutbound(packet, peer, copy);
    if (out.size() != packet.size()) std::abort();
  } else if (w.guard.Allows(packet, peer, peer_address, Ipv4Address(10, 8, 0, 1), w.policy)) {
    // Only whole, well-formed IPv4 packets are ever admitted.
    std::size_t header_length = 0;
    if (!VpnIngressGuard::Ipv4(packet, header_length) || morvane::Ipv4TotalLength(packet) != packet.size()) {
      std::abort();
    }
  }
  return 0;
}
