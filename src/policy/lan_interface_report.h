// One LAN interface of this machine, as the policy report carries it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_schema.h"
#include "policy/lan_address_report.h"

namespace morvane::policy {

class LanInterfaceReport {
 public:
  std::optional<std::string> Name = std::string();
  std::optional<std::string> Description = std::string();
  // The interface type as text.
  std::optional<std::string> Type = std::string();
  // The operational status as text.
  std::optional<std::string> Status = std::string();
  std::optional<std::vector<std::optional<LanAddressReport>>> Addresses =
      std::vector<std::optional<LanAddressReport>>{};

  static const json::JsonSchema<LanInterfaceReport>& JsonFields();
};

}  // namespace morvane::policy
