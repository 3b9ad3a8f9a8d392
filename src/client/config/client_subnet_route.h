// One LAN subnet behind another member that this client reaches.
#pragma once

#include <optional>
#include <string>

#include "json/json_schema.h"

namespace morvane::client {

class ClientSubnetRoute {
 public:
  bool Enabled = true;
  std::optional<std::string> Subnet = std::string();
  // Empty means equal to Subnet.
  std::optional<std::string> DestinationSubnet = std::string();
  std::optional<std::string> GatewayVirtualIp = std::string();

  static const json::JsonSchema<ClientSubnetRoute>& JsonFields();
};

}  // namespace morvane::client
