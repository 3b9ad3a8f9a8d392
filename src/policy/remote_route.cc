/*
 * Binds four JSON keys to the members of a remote route; the schema is built on the first call and
 * shared by later ones.
 */
#include "policy/remote_route.h"

namespace morvane::policy {

const json::JsonSchema<RemoteRoute>& RemoteRoute::JsonFields() {
  static const json::JsonSchema<RemoteRoute> schema{
      json::JsonField("enabled", &RemoteRoute::Enabled),
      json::JsonField("subnet", &RemoteRoute::Subnet),
      json::JsonField("destinationSubnet", &RemoteRoute::DestinationSubnet),
      json::JsonField("gatewayVirtualIp", &RemoteRoute::GatewayVirtualIp),
  };
  return schema;
}

}  // namespace morvane::policy
