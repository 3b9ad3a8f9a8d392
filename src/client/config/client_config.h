// The whole configuration as "client.json" holds it.
//
// Texts that the file may set to null are optional; the validation rules
// treat a null text as empty. The shared secret, the legacy gateway
// interface and the two lists (and their elements) cannot be null: the
// reader refuses a document that sets them to null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/config/client_gateway_network.h"
#include "client/config/client_subnet_route.h"
#include "json/json_schema.h"

namespace morvane::client {

class ClientConfig {
 public:
  std::optional<std::string> NetworkMode = std::string("tun");
  std::int64_t NetworkPolicyRevision = 0;
  std::optional<std::string> Server = std::string();
  std::optional<std::string> Group = std::string();
  // The older name of Group ("room"); only read, and dropped by Load.
  std::optional<std::string> LegacyRoom;
  std::string SharedSecret;
  std::optional<std::string> AdapterName = std::string("Morvane");
  std::optional<std::string> ManagementUrl = std::string();
  std::optional<std::string> Platform = std::string();
  bool EnableAutoUpdate = true;
  std::int32_t LocalPort = 0;
  bool EnableUpnp = true;
  std::int32_t UpnpLeaseSeconds = 3600;
  std::int32_t UdpPortFanout = 16;
  std::int32_t TcpPortFanout = 16;
  std::optional<std::string> TraversalMode = std::string("on-demand");
  std::int32_t DirectIdleMinutes = 60;
  std::optional<std::string> GatewayMode = std::string("local");
  std::string GatewayLanInterface;
  std::optional<std::string> GatewayLanSubnet = std::string();
  std::vector<ClientGatewayNetwork> GatewayNetworks;
  std::vector<ClientSubnetRoute> RemoteSubnetRoutes;

  static const json::JsonSchema<ClientConfig>& JsonFields();
};

}  // namespace morvane::client
