/*
 * Binds the JSON keys of a gateway network to its fields in one static schema, built on the first
 * call and shared by later ones.
 */
#include "policy/gateway_network.h"

namespace morvane::policy {

const json::JsonSchema<GatewayNetwork>& GatewayNetwork::JsonFields() {
  static const json::JsonSchema<GatewayNetwork> schema{
      json::JsonField("enabled", &GatewayNetwork::Enabled),
      json::JsonField("interface", &GatewayNetwork::Interface),
      json::JsonField("subnet", &GatewayNetwork::Subnet),
      json::JsonField("allowedClients", &GatewayNetwork::AllowedClients),
  };
  return schema;
}

}  // namespace morvane::policy
