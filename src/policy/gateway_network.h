// One LAN subnet that this member exposes to the group, with its allow list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_schema.h"

namespace morvane::policy {

class GatewayNetwork {
 public:
  // Disabled networks are validated but never matched.
  bool Enabled = true;
  // The LAN interface through which the subnet is reached.
  std::optional<std::string> Interface = std::string();
  // The exposed subnet, IPv4 CIDR.
  std::optional<std::string> Subnet = std::string();
  // Virtual IPv4 addresses of the members allowed to reach the subnet; "*"
  // alone allows every member, an empty list allows none.
  std::optional<std::vector<std::optional<std::string>>> AllowedClients =
      std::vector<std::optional<std::string>>{std::string("*")};

  static const json::JsonSchema<GatewayNetwork>& JsonFields();
};

}  // namespace morvane::policy
