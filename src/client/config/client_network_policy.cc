/*
 * Translates between the gateway and route settings of a ClientConfig and the NetworkPolicy type,
 * field by field in both directions. FromConfig feeds the validation in ClientConfigStore as well
 * as Fingerprint, while Apply writes a validated policy back. The two directions must cover the
 * same fields, or a value would be lost when a policy is applied and read again.
 */
#include "client/config/client_network_policy.h"

#include <utility>
#include <vector>

#include "client/config/client_config_store.h"
#include "policy/policy_json.h"

namespace morvane::client {

policy::NetworkPolicy ClientNetworkPolicy::FromConfig(const ClientConfig& config) {
  policy::NetworkPolicy result;
  result.NetworkMode = config.NetworkMode;
  result.GatewayMode = config.GatewayMode;
  // Listed networks are passed on untrimmed and with their Enabled flag, so disabled entries
  // remain part of the policy and its fingerprint. Only an empty list brings in the legacy subnet.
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

void ClientNetworkPolicy::Apply(ClientConfig& config, const policy::NetworkPolicy& policy, std::int64_t revision) {
  // Validation may rewrite the policy, filling in blank destinations, so it works on a copy and
  // the caller's object stays as it was.
  policy::NetworkPolicy validated = policy;
  validated.Validate();

  // Everything is built before the configuration is touched, so a failure
  // part-way leaves it as it was.
  std::vector<ClientGatewayNetwork> networks;
  networks.reserve(validated.GatewayNetworks->size());
  // The entries are dereferenced without a null test, so this loop must stay behind the Validate
  // call.
  for (const std::optional<policy::GatewayNetwork>& n : *validated.GatewayNetworks) {
    ClientGatewayNetwork g;
    g.Enabled = n->Enabled;
    g.Interface = n->Interface;
    g.Subnet = n->Subnet;
    g.AllowedClients = n->AllowedClients;
    networks.push_back(std::move(g));
  }
  std::vector<ClientSubnetRoute> routes;
  routes.reserve(validated.RemoteSubnetRoutes->size());
  for (const std::optional<policy::RemoteRoute>& r : *validated.RemoteSubnetRoutes) {
    ClientSubnetRoute route;
    route.Enabled = r->Enabled;
    route.Subnet = r->Subnet;
    route.DestinationSubnet = r->DestinationSubnet;
    route.GatewayVirtualIp = r->GatewayVirtualIp;
    routes.push_back(std::move(route));
  }

  config.NetworkMode = std::move(validated.NetworkMode);
  config.GatewayMode = std::move(validated.GatewayMode);
  config.GatewayLanInterface.clear();
  config.GatewayLanSubnet = std::string();
  config.GatewayNetworks = std::move(networks);
  config.RemoteSubnetRoutes = std::move(routes);
  config.NetworkPolicyRevision = revision;
}

// A legacy subnet and a listed network with the same values give the same text, since both pass
// through FromConfig.
std::string ClientNetworkPolicy::Fingerprint(const ClientConfig& config) {
  return policy::PolicyJson::Serialize(FromConfig(config));
}

}  // namespace morvane::client
