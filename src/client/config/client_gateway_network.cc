#include "client/config/client_gateway_network.h"

namespace morvane::client {

// "allowedClients" comes first here, unlike in the policy's own form.
const json::JsonSchema<ClientGatewayNetwork>& ClientGatewayNetwork::JsonFields() {
  static const json::JsonSchema<ClientGatewayNetwork> schema{
      json::JsonField("allowedClients", &ClientGatewayNetwork::AllowedClients),
      json::JsonField("enabled", &ClientGatewayNetwork::Enabled),
      json::JsonField("interface", &ClientGatewayNetwork::Interface),
      json::JsonField("subnet", &ClientGatewayNetwork::Subnet),
  };
  return schema;
}

}  // namespace morvane::client
