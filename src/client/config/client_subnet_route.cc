/*
 * Binds each route field to its JSON key.
 */
#include "client/config/client_subnet_route.h"

namespace morvane::client {

const json::JsonSchema<ClientSubnetRoute>& ClientSubnetRoute::JsonFields() {
  // Built once on first use; callers share it by reference for the rest of the run.
  static const json::JsonSchema<ClientSubnetRoute> schema{
      json::JsonField("enabled", &ClientSubnetRoute::Enabled),
      json::JsonField("subnet", &ClientSubnetRoute::Subnet),
      json::JsonField("destinationSubnet", &ClientSubnetRoute::DestinationSubnet),
      json::JsonField("gatewayVirtualIp", &ClientSubnetRoute::GatewayVirtualIp),
  };
  return schema;
}

}  // namespace morvane::client
