// One address of a LAN interface, as the policy report carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_schema.h"

namespace morvane::policy {

class LanAddressReport {
 public:
  std::optional<std::string> Address = std::string();
  std::int32_t PrefixLength = 0;

  static const json::JsonSchema<LanAddressReport>& JsonFields();
};

}  // namespace morvane::policy
