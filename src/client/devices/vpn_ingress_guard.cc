/*
 * Filters packets arriving from peers by source address, policy and, for hosts behind a peer, by
 * whether they answer traffic sent from here. TranslateOutbound lets the inner translator work
 * first and records the resulting flow; Allows later looks for that flow when a packet comes back.
 * TryFlow ties the two together by turning a reply into the key its outbound packet had. SetRoutes
 * must have run before flows are recorded, and the routes and both tables share one lock.
 */
#include "client/devices/vpn_ingress_guard.h"

#include <random>
#include <utility>

#include "client/config/client_config_store.h"
#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "common/text.h"

namespace morvane::client {
namespace {

constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpDestinationUnreachable = 3;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmpParameterProblem = 12;

// Each step can be undone (a shift-xor or a multiplication by an odd number), so different inputs
// give different outputs and no bits are lost between the chained calls of the hashes.
std::uint64_t Mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

std::uint64_t RandomSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

std::size_t VpnIngressGuard::FlowHash::operator()(const Flow& flow) const noexcept {
  std::uint64_t h = Mix(seed ^ flow.Peer);
  h = Mix(h ^ ((std::uint64_t{flow.Source} << 32) | flow.Destination));
  // The fields occupy separate bits: protocol from bit 32, source port in bits 16 to 31,
  // destination port in bits 0 to 15. Flows that differ only here therefore differ in h.
  h = Mix(h ^ ((std::uint64_t{flow.Protocol} << 32) | (std::uint64_t{flow.SourcePort} << 16) | flow.DestinationPort));
  return static_cast<std::size_t>(h);
}

std::size_t VpnIngressGuard::FragmentHash::operator()(const Fragment& fragment) const noexcept {
  std::uint64_t h = Mix(seed ^ fragment.Peer);
  h = Mix(h ^ ((std::uint64_t{fragment.Source} << 32) | fragment.Destination));
  h = Mix(h ^ ((std::uint64_t{fragment.Protocol} << 16) | fragment.Id));
  return static_cast<std::size_t>(h);
}

VpnIngressGuard::VpnIngressGuard(std::shared_ptr<p2p::IP2PPacketTranslator> inner, const Clock& clock)
    : inner_(std::move(inner)),
      clock_(clock),
      flows_(kMaxFlows, kFlowLifetimeMs, FlowHash{RandomSeed()}),
      fragments_(kMaxFragments, kFragmentLifetimeMs, FragmentHash{RandomSeed()}) {
  if (!inner_) throw ArgumentError("Value cannot be null.", "inner");
}

ByteSpan VpnIngressGuard::TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) {
  const ByteSpan result = inner_->TranslateOutbound(packet, peer_id, copy);
  Flow flow;
  // The flow is read from the translated packet, because replies are addressed to the translated
  // source. Packets that TryFlow cannot key, such as later fragments, are passed on unrecorded.
  if (TryFlow(result, peer_id, false, flow)) {
    std::lock_guard lock(lock_);
    bool routed = false;
    for (const Route& route : routes_) {
      if ((flow.Destination & route.Mask) == route.Network) {
        routed = true;
        break;
      }
    }
    if (!routed) return result;
    // When full of live flows, only a flow already present is refreshed.
    flows_.Record(flow, clock_.TickCount64());
  }
  return result;
}

void VpnIngressGuard::SetRoutes(const policy::NetworkPolicy& policy) {
  std::vector<Route> routes;
  if (policy.RemoteSubnetRoutes) {
    for (const std::optional<policy::RemoteRoute>& route : *policy.RemoteSubnetRoutes) {
      if (std::optional<Route> parsed = EnabledRoute(route)) routes.push_back(*parsed);
    }
  }
  // Parsing is done before the lock is taken, and the old list, now in routes, is freed after the
  // lock is released. Flows already recorded stay; Allows tests the source against its own policy
  // argument, so a removed route stops matching there.
  std::lock_guard lock(lock_);
  routes_.swap(routes);
}

std::optional<VpnIngressGuard::Route> VpnIngressGuard::EnabledRoute(const std::optional<policy::RemoteRoute>& route) {
  if (!route || !route->Enabled || !route->GatewayVirtualIp) return std::nullopt;
  Ipv4Address gateway;
  if (!Ipv4Address::TryParse(*route->GatewayVirtualIp, gateway)) return std::nullopt;
  // A blank destination subnet falls back to the route's Subnet; a route whose gateway or subnet
  // does not parse counts as not enabled.
  const bool blank = !route->DestinationSubnet || IsNullOrWhiteSpace(*route->DestinationSubnet);
  Ipv4Address network;
  int prefix_length = 0;
  if (!ClientConfigStore::TryParseIpv4Cidr(blank ? route->Subnet : route->DestinationSubnet, network, prefix_length)) {
    return std::nullopt;
  }
  return Route{gateway.Value(), network.Value(), Ipv4PrefixMask(prefix_length)};
}

ByteSpan VpnIngressGuard::TranslateInbound(ByteSpan packet, std::uint64_t source_peer_id, Bytes& copy) {
  return inner_->TranslateInbound(packet, source_peer_id, copy);
}

bool VpnIngressGuard::Allows(ByteSpan packet, std::uint64_t peer_id, std::optional<Ipv4Address> peer_address,
                             Ipv4Address local_address, const policy::NetworkPolicy& policy) {
  if (!peer_address) return false;
  std::size_t header_length = 0;
  // The length must match exactly, so both truncated packets and packets with trailing bytes are
  // refused.
  if (!Ipv4(packet, header_length) || packet.size() != Ipv4TotalLength(packet)) return false;
  const std::uint32_t source = Ipv4Source(packet);
  const std::uint32_t destination = Ipv4Destination(packet);

  // No member may speak with another member's address, not even to ours.
  const bool own_source = source == peer_address->Value();
  if (!own_source && !IsBehindPeer(source, *peer_address, policy)) return false;
  // Packets to our own address skip the policy and the flow tables, also when they come from a
  // host behind the peer; the source rule above has already been applied.
  if (destination == local_address.Value()) return true;
  if (!policy.Allows(*peer_address, Ipv4Address(destination))) return false;
  if (own_source) return true;
  // A host behind the peer may only answer, and only where there is an
  // adapter behind the tunnel.
  if (policy.NetworkMode && *policy.NetworkMode == "proxy") return false;

  const Fragment fragment{peer_id, source, destination, Ipv4Identification(packet), Ipv4Protocol(packet)};
  Flow reply_flow;
  const bool has_reply_flow = Ipv4FragmentOffset(packet) == 0 && TryFlow(packet, peer_id, true, reply_flow);
  // An ICMP error about a packet this side sent quotes that packet.
  Flow quoted_flow;
  bool has_quoted_flow = false;
  if (Ipv4FragmentOffset(packet) == 0 && Ipv4Protocol(packet) == kIpProtocolIcmp &&
      packet.size() >= header_length + 8) {
    const std::uint8_t type = packet[header_length];
    if (type == kIcmpDestinationUnreachable || type == kIcmpTimeExceeded || type == kIcmpParameterProblem) {
      // The quoted packet is in outbound orientation, hence reply is false. The error may come
      // from a router on the way, so its own source is not compared with the flow; instead the
      // quoted source must be the host the error is addressed to.
      has_quoted_flow =
          TryFlow(packet.subspan(header_length + 8), peer_id, false, quoted_flow) && quoted_flow.Source == destination;
    }
  }

  const std::int64_t now = clock_.TickCount64();
  std::lock_guard lock(lock_);
  bool result = false;
  if (Ipv4FragmentOffset(packet) != 0) {
    // Later fragments carry no ports, so they are admitted only through the record left by an
    // earlier fragment; one that arrives before the first fragment is refused.
    result = fragments_.IsLive(fragment, now);
  } else {
    // Inbound packets do not record flows, so a flow's lifetime runs from the last outbound packet
    // that was recorded.
    result = (has_reply_flow && flows_.IsLive(reply_flow, now)) || (has_quoted_flow && flows_.IsLive(quoted_flow, now));
  }
  // When full of live records, not even a recorded key is refreshed.
  if (result && Ipv4MoreFragments(packet) && fragments_.MakeRoom(now)) fragments_.Record(fragment, now);
  return result;
}

bool VpnIngressGuard::IsPeerSource(std::uint32_t source, Ipv4Address peer_address,
                                   const policy::NetworkPolicy& policy) {
  return source == peer_address.Value() || IsBehindPeer(source, peer_address, policy);
}

bool VpnIngressGuard::IsBehindPeer(std::uint32_t source, Ipv4Address peer_address,
                                   const policy::NetworkPolicy& policy) {
  if (!policy.RemoteSubnetRoutes) return false;
  // Reads the routes from the policy passed in, not from routes_, so this needs no lock and can be
  // static.
  for (const std::optional<policy::RemoteRoute>& route : *policy.RemoteSubnetRoutes) {
    const std::optional<Route> parsed = EnabledRoute(route);
    if (parsed && parsed->Gateway == peer_address.Value() && (source & parsed->Mask) == parsed->Network) return true;
  }
  return false;
}

std::uint64_t VpnIngressGuard::TableProbes() {
  std::lock_guard lock(lock_);
  return flows_.Probes() + fragments_.Probes();
}

bool VpnIngressGuard::Ipv4(ByteSpan packet, std::size_t& header_length) noexcept {
  return TryGetIpv4HeaderLength(packet, header_length);
}

bool VpnIngressGuard::TryFlow(ByteSpan packet, std::uint64_t peer_id, bool reply, Flow& flow) noexcept {
  flow = {};
  std::size_t header_length = 0;
  // Eight bytes cover the ports of TCP and UDP as well as the ICMP echo identifier and sequence
  // number. It is also the payload an ICMP error quotes at the least, so quoted packets can be
  // keyed too.
  if (!Ipv4(packet, header_length) || packet.size() < header_length + 8 || Ipv4FragmentOffset(packet) != 0) {
    return false;
  }
  const std::uint8_t protocol = Ipv4Protocol(packet);
  const std::uint8_t* transport = packet.data() + header_length;
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  if (protocol == kIpProtocolIcmp) {
    // For ICMP the type gives the direction: an echo request coming in is not a reply. TCP and UDP
    // have no such mark, so there only the table lookup decides.
    if (transport[0] != (reply ? kIcmpEchoReply : kIcmpEchoRequest)) return false;
    a = ReadU16BE(transport + 4);
    b = ReadU16BE(transport + 6);
  } else if (protocol == kIpProtocolTcp || protocol == kIpProtocolUdp) {
    a = ReadU16BE(transport);
    b = ReadU16BE(transport + 2);
  } else {
    return false;
  }
  const std::uint32_t source = Ipv4Source(packet);
  const std::uint32_t destination = Ipv4Destination(packet);
  if (!reply) {
    flow = {peer_id, source, destination, protocol, a, b};
  } else if (protocol == kIpProtocolIcmp) {
    // An echo reply repeats the identifier and sequence number in the same places, so only the
    // addresses are swapped.
    flow = {peer_id, destination, source, protocol, a, b};
  } else {
    flow = {peer_id, destination, source, protocol, b, a};
  }
  return true;
}

}  // namespace morvane::client
