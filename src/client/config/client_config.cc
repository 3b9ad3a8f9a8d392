/*
 * Binds the JSON keys of the client configuration to the members that hold them, so that the
 * reader and writer called by ClientConfigStore's Load and Save work from one table.
 */
#include "client/config/client_config.h"

namespace morvane::client {

// The table is a function-local static: the first call builds it, thread-safely by the language
// rules, and later calls return the same object. Stored files depend on the key strings, not on
// the member names. "room" is left out when null, and as Load resets LegacyRoom, a loaded
// configuration is saved with "group" alone.
const json::JsonSchema<ClientConfig>& ClientConfig::JsonFields() {
  static const json::JsonSchema<ClientConfig> schema{
      json::JsonField("networkMode", &ClientConfig::NetworkMode),
      json::JsonField("networkPolicyRevision", &ClientConfig::NetworkPolicyRevision),
      json::JsonField("server", &ClientConfig::Server),
      json::JsonField("group", &ClientConfig::Group),
      json::JsonField("room", &ClientConfig::LegacyRoom, {.omit_when_null = true}),
      json::JsonField("sharedSecret", &ClientConfig::SharedSecret),
      json::JsonField("adapterName", &ClientConfig::AdapterName),
      json::JsonField("managementUrl", &ClientConfig::ManagementUrl),
      json::JsonField("platform", &ClientConfig::Platform),
      json::JsonField("enableAutoUpdate", &ClientConfig::EnableAutoUpdate),
      json::JsonField("localPort", &ClientConfig::LocalPort),
      json::JsonField("enableUpnp", &ClientConfig::EnableUpnp),
      json::JsonField("upnpLeaseSeconds", &ClientConfig::UpnpLeaseSeconds),
      json::JsonField("udpPortFanout", &ClientConfig::UdpPortFanout),
      json::JsonField("tcpPortFanout", &ClientConfig::TcpPortFanout),
      json::JsonField("traversalMode", &ClientConfig::TraversalMode),
      json::JsonField("directIdleMinutes", &ClientConfig::DirectIdleMinutes),
      json::JsonField("gatewayMode", &ClientConfig::GatewayMode),
      json::JsonField("gatewayLanInterface", &ClientConfig::GatewayLanInterface),
      json::JsonField("gatewayLanSubnet", &ClientConfig::GatewayLanSubnet),
      json::JsonField("gatewayNetworks", &ClientConfig::GatewayNetworks),
      json::JsonField("remoteSubnetRoutes", &ClientConfig::RemoteSubnetRoutes),
  };
  return schema;
}

}  // namespace morvane::client
