// One LAN subnet that this client exposes, as "client.json" holds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_schema.h"

namespace morvane::client {

class ClientGatewayNetwork {
 public:
  // Virtual IPv4 addresses of the members allowed to use this network; "*"
  // alone means every member, an empty list means none.
  std::optional<std::vector<std::optional<std::string>>> AllowedClients =
      std::vector<std::optional<std::string>>{std::string("*")};
  bool Enabled = true;
  std::optional<std::string> Interface = std::string();
  std::optional<std::string> Subnet = std::string();

  static const json::JsonSchema<ClientGatewayNetwork>& JsonFields();
};

}  // namespace morvane::client
