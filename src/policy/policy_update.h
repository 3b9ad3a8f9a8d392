// A request to replace a client's desired policy if it still has the
// expected revision.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json_schema.h"
#include "policy/network_policy.h"

namespace morvane::policy {

class PolicyUpdate {
 public:
  std::int64_t ExpectedRevision = 0;
  std::optional<NetworkPolicy> Desired;

  static const json::JsonSchema<PolicyUpdate>& JsonFields();
};

}  // namespace morvane::policy
