// The management server's record for this client, as the policy sync
// answers it. The client uses Desired and Revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/date_time_offset.h"
#include "json/json_schema.h"
#include "policy/network_policy.h"
#include "policy/policy_report.h"

namespace morvane::policy {

class PolicyEntry {
 public:
  std::optional<std::string> ClientId = std::string();
  // The last report the server holds.
  std::optional<PolicyReport> Report;
  // The policy the server wants this client to run; null asks for no change.
  std::optional<NetworkPolicy> Desired;
  // The revision of Desired.
  std::int64_t Revision = 0;
  // When the server last heard from the client.
  DateTimeOffset LastSeen;

  static const json::JsonSchema<PolicyEntry>& JsonFields();
};

}  // namespace morvane::policy
