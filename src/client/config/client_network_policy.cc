#include "client/config/client_network_policy.h"

#include "client/config/client_config_store.h"

namespace morvane::client {

policy::NetworkPolicy ClientNetworkPolicy::FromConfig(const ClientConfig& config) {
  policy::NetworkPolicy result;
  result.NetworkMode = config.NetworkMode;
  result.GatewayMode = config.GatewayMode;
  std::vector<ClientGatewayNetwork> networks =
      config.GatewayNetworks.empty() ? ClientConfigStore::GetGatewayNetworks(config) : config.GatewayNetworks;
  for (const ClientGatewayNetwork& n : networks) {
    policy::GatewayNetwork g;
    g.Enabled = n.Enabled;
    g.Interface = n.Interface;
    g.Subnet = n.Subnet;
    g.AllowedClients = n.AllowedClients;
    result.GatewayNetworks->push_back(std::move(g));
  }
  for (const ClientSubnetRoute& r : config.RemoteSubnetRoutes) {
    policy::RemoteRoute route;
    route.Enabled = r.Enabled;
    route.Subnet = r.Subnet;
    route.DestinationSubnet = r.DestinationSubnet;
    route.GatewayVirtualIp = r.GatewayVirtualIp;
    result.RemoteSubnetRoutes->push_back(std::move(route));
  }
  return result;
}

}  // namespace morvane::client
