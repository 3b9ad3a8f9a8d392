// One LAN subnet behind another member that this member reaches.
#pragma once

#include <optional>
#include <string>

#include "json/json_schema.h"

namespace morvane::policy {

class RemoteRoute {
 public:
  // Disabled routes are validated but take no effect.
  bool Enabled = true;
  // The remote subnet as this member addresses it, IPv4 CIDR.
  std::optional<std::string> Subnet = std::string();
  // The real subnet behind the gateway member, same prefix length; blank
  // is replaced by Subnet during validation.
  std::optional<std::string> DestinationSubnet = std::string();
  // Virtual IPv4 address of the member that routes to the subnet.
  std::optional<std::string> GatewayVirtualIp = std::string();

  static const json::JsonSchema<RemoteRoute>& JsonFields();
};

}  // namespace morvane::policy
