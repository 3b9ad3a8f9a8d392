// How this client takes part in the group's network: its device kind, the
// LAN subnets it exposes and the remote subnets it reaches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.h"
#include "json/json_schema.h"
#include "policy/gateway_network.h"
#include "policy/remote_route.h"

namespace morvane::policy {

class NetworkPolicy {
 public:
  static constexpr std::size_t kMaxGatewayNetworks = 32;
  static constexpr std::size_t kMaxRemoteRoutes = 64;
  static constexpr std::size_t kMaxInterfaceNameLength = 128;
  static constexpr std::size_t kMaxAllowedClients = 128;

  // "tun", "veth" or "proxy".
  std::optional<std::string> NetworkMode = std::string("tun");
  // "local", "nat" or "route".
  std::optional<std::string> GatewayMode = std::string("local");
  std::optional<std::vector<std::optional<GatewayNetwork>>> GatewayNetworks =
      std::vector<std::optional<GatewayNetwork>>{};
  std::optional<std::vector<std::optional<RemoteRoute>>> RemoteSubnetRoutes = std::vector<std::optional<RemoteRoute>>{};

  // Checks the policy as a whole; raises ValidationError (an invalid-data
  // error) with the message of the first rule that fails. Fills a blank
  // DestinationSubnet of every route, enabled or not, with its Subnet.
  void Validate();

  // The enabled gateway network with the longest prefix that contains
  // `destination` (the first of equal prefixes), or null. The pointer is
  // into this policy.
  const GatewayNetwork* Match(Ipv4Address destination) const;

  // Whether the member with virtual address `source` may reach
  // `destination` through a gateway network of this policy.
  bool Allows(Ipv4Address source, Ipv4Address destination) const;

  // Equal modes and equal (interface, subnet, enabled) and (subnet,
  // destination, gateway, enabled) sequences; allow lists are not compared.
  bool HasSameTopology(const NetworkPolicy& other) const;

  // The policy CIDR rule: split at the last "/"; the address part in the
  // standard IPv4 forms, the prefix decimal digits only with a value of 0
  // to 32. Host bits are allowed and kept in `out`.
  static bool TryParseCidr(std::string_view text, Ipv4Network& out) noexcept;

  static const json::JsonSchema<NetworkPolicy>& JsonFields();
};

}  // namespace morvane::policy
