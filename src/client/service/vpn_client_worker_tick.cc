// The generation tick's route work and its status texts.
#include <algorithm>
#include <set>

#include "client/config/client_config_store.h"
#include "client/service/vpn_client_worker.h"
#include "common/text.h"
#include "p2p/protocol/p2p_transport_kind.h"

namespace morvane::client {
namespace {

// Both sides hold the address as a host-order integer, so no byte swap is needed.
asio::ip::address ToAddress(Ipv4Address address) { return asio::ip::address_v4(address.Value()); }

}  // namespace

// Brings the router's host routes in line with the peer list. The router is not queried: installed
// is the record of what was set earlier, so the same map must be passed on every call for one
// router.
void VpnClientWorker::SynchronizeRoutes(p2p::P2PIpv4PacketRouter& router, InstalledHostRoutes& installed,
                                        std::span<const p2p::DiscoveredPeer> peers) {
  // What the peers want, the first entry of an identifier winning.
  InstalledHostRoutes desired;
  std::set<Ipv4Address> desired_addresses;
  for (const auto& peer : peers) {
    // A peer without an address gets no route, and one it had before is removed below.
    if (peer.VirtualAddress.IsAny()) continue;
    if (desired.emplace(peer.NumericPeerId, peer.VirtualAddress).second) desired_addresses.insert(peer.VirtualAddress);
  }
  // Removals first: a route is removed by address, so removing an old one
  // after another peer has taken the address over would delete that peer's
  // new route. An address that some peer still wants is re-set below.
  std::set<Ipv4Address> touched;
  for (auto it = installed.begin(); it != installed.end();) {
    const auto wanted = desired.find(it->first);
    if (wanted != desired.end() && wanted->second == it->second) {
      ++it;
      continue;
    }
    if (desired_addresses.count(it->second) == 0) {
      router.RemoveRoute(ToAddress(it->second));
    } else {
      // Say peer 1 moves from A to B and peer 2 takes A: A is wanted, so it is not removed but
      // marked, and the second pass points it at peer 2. The mark also covers a peer that shared A
      // all along and whose own record did not change.
      touched.insert(it->second);
    }
    it = installed.erase(it);
  }
  for (const auto& peer : peers) {
    const auto wanted = desired.find(peer.NumericPeerId);
    // Passes over later entries of an identifier that carry another address than the winning one.
    if (wanted == desired.end() || wanted->second != peer.VirtualAddress) continue;
    const auto current = installed.find(peer.NumericPeerId);
    // Whatever the first pass left in installed is already right, so it is set again just when its
    // address was marked.
    if (current != installed.end() && touched.count(peer.VirtualAddress) == 0) continue;
    router.SetRoute(ToAddress(peer.VirtualAddress), peer.NumericPeerId);
    installed[peer.NumericPeerId] = peer.VirtualAddress;
  }
}

// Works out the wanted subnet routes, removes stale ones, adds new ones and hands the translator a
// full rule list. A route that is disabled, malformed or without a present gateway peer is skipped
// silently. Returns the keys of the active routes in their configured order.
std::vector<std::string> VpnClientWorker::SynchronizeSubnetRoutes(p2p::P2PIpv4PacketRouter& router,
                                                                  ClientSubnetPacketTranslator& translator,
                                                                  InstalledSubnetRoutes& installed,
                                                                  std::span<const ClientSubnetRoute> routes,
                                                                  std::span<const p2p::DiscoveredPeer> peers,
                                                                  const std::function<void(std::string_view)>& log) {
  std::vector<std::pair<std::string, InstalledSubnetRoute>> desired;
  for (const auto& route : routes) {
    if (!route.Enabled) continue;
    Ipv4Address network;
    int prefix_length = 0;
    if (!ClientConfigStore::TryParseIpv4Cidr(route.Subnet, network, prefix_length)) continue;
    asio::error_code error;
    const auto gateway = asio::ip::make_address(route.GatewayVirtualIp.value_or(""), error);
    if (error || !gateway.is_v4()) continue;
    // Without a destination subnet the exposed network maps to itself.
    Ipv4Address destination = network;
    if (!IsNullOrWhiteSpace(route.DestinationSubnet.value_or(""))) {
      // The rule carries one prefix length, that of the exposed subnet, so the destination's own
      // is parsed and dropped.
      int ignored = 0;
      if (!ClientConfigStore::TryParseIpv4Cidr(route.DestinationSubnet, destination, ignored)) continue;
    }
    const Ipv4Address gateway_address(gateway.to_v4().to_uint());
    const auto peer = std::find_if(peers.begin(), peers.end(), [&](const p2p::DiscoveredPeer& candidate) {
      return !candidate.VirtualAddress.IsAny() && candidate.VirtualAddress == gateway_address;
    });
    // When the gateway peer leaves the list, its route is no longer wanted and is removed below;
    // it comes back with the peer.
    if (peer == peers.end()) continue;
    // Built from the parsed values, not from the configured text.
    std::string key = network.ToString() + "/" + std::to_string(prefix_length);
    InstalledSubnetRoute value{network, destination, prefix_length, peer->NumericPeerId};
    const auto same =
        std::find_if(desired.begin(), desired.end(), [&](const auto& entry) { return entry.first == key; });
    if (same != desired.end()) {
      // For a repeated subnet the last entry wins but keeps the first one's place, unlike peers,
      // where the first wins.
      same->second = value;
    } else {
      desired.emplace_back(std::move(key), value);
    }
  }
  const auto find_desired = [&](const std::string& key) {
    return std::find_if(desired.begin(), desired.end(), [&](const auto& entry) { return entry.first == key; });
  };
  for (auto it = installed.begin(); it != installed.end();) {
    const auto wanted = find_desired(it->first);
    if (wanted != desired.end() && wanted->second == it->second) {
      ++it;
      continue;
    }
    // A route whose peer or destination changed is removed here too; with its key gone from
    // installed, the loop below adds it again with the new values.
    router.RemoveSubnetRoute(ToAddress(it->second.ExposedNetwork), it->second.PrefixLength);
    it = installed.erase(it);
  }
  std::vector<ClientSubnetTranslationRule> rules;
  std::vector<std::string> keys;
  rules.reserve(desired.size());
  keys.reserve(desired.size());
  for (const auto& [key, value] : desired) {
    // Limits router calls and log lines to new or changed routes, while the rules below are
    // gathered for all.
    if (installed.count(key) == 0) {
      router.SetSubnetRoute(ToAddress(value.ExposedNetwork), value.PrefixLength, value.PeerId);
      installed.emplace(key, value);
      if (log) log("Remote subnet route activated: " + key + " -> VPN peer " + std::to_string(value.PeerId) + ".");
    }
    rules.push_back(
        {ToAddress(value.ExposedNetwork), ToAddress(value.DestinationNetwork), value.PrefixLength, value.PeerId});
    keys.push_back(key);
  }
  // Called even with an empty list, so the loss of the last route reaches the translator too.
  translator.ReplaceRules(rules);
  return keys;
}

std::string VpnClientWorker::StatusLine(bool online, Ipv4Address local_virtual_address,
                                        std::span<const p2p::DiscoveredPeer> peers, std::int32_t link_count,
                                        std::int64_t dropped_packets) {
  std::string paths;
  for (const auto& peer : peers) {
    if (!paths.empty()) paths += ",";
    // The peer id is escaped so that a control character in it cannot break up the status line.
    paths += EscapeControlCharacters(peer.PeerId) + ":";
    paths += peer.DirectConnected ? std::string(p2p::P2PTransportKindName(peer.DirectTransport)) : "中继";
  }
  return "运行正常：在线=" + std::string(online ? "True" : "False") + "，虚拟IP=" + local_virtual_address.ToString() +
         "，" + "对端=" + std::to_string(peers.size()) + "，链路=" + std::to_string(link_count) +
         "，丢弃=" + std::to_string(dropped_packets) + "，路径=[" + paths + "]。";
}

// Gives a blank destination the value of the subnet, so a policy that omits it and one that spells
// it out come out alike. Works on its own copy and leaves null entries as they are.
policy::NetworkPolicy VpnClientWorker::NormalizedTopology(policy::NetworkPolicy policy) {
  if (policy.RemoteSubnetRoutes) {
    for (auto& route : *policy.RemoteSubnetRoutes) {
      if (route && IsNullOrWhiteSpace(route->DestinationSubnet.value_or(""))) route->DestinationSubnet = route->Subnet;
    }
  }
  return policy;
}

}  // namespace morvane::client
