// What the client tells the management server at a policy sync: what it
// has, what it can run and what it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_schema.h"
#include "policy/lan_interface_report.h"
#include "policy/network_policy.h"

namespace morvane::policy {

class PolicyReport {
 public:
  // The LAN interface inventory; null when it was not gathered.
  std::optional<std::vector<std::optional<LanInterfaceReport>>> NetworkInterfaces;
  std::optional<std::string> ClientId = std::string();
  std::optional<std::string> Version = std::string();
  std::optional<std::string> Platform = std::string();
  // The network modes this build offers.
  std::optional<std::vector<std::optional<std::string>>> SupportedModes =
      std::vector<std::optional<std::string>>{std::string("tun"), std::string("proxy")};
  bool TunAvailable = false;
  // Result of the veth capability probe; null when it did not run.
  std::optional<bool> VethAvailable;
  // Why veth is unavailable.
  std::optional<std::string> VethError = std::string();
  // The policy revision the running connection has applied.
  std::int64_t AppliedRevision = 0;
  // The last connection or policy-sync error; empty when none.
  std::optional<std::string> ApplyError = std::string();
  // The policy stored in the configuration.
  std::optional<NetworkPolicy> Reported = NetworkPolicy();

  static const json::JsonSchema<PolicyReport>& JsonFields();
};

}  // namespace morvane::policy
