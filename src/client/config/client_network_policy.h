// Conversion between the configuration's policy part and a NetworkPolicy.
#pragma once

#include "client/config/client_config.h"
#include "policy/network_policy.h"

namespace morvane::client {

class ClientNetworkPolicy {
 public:
  // The policy part of `config` as a new, unvalidated policy. The listed
  // gateway networks (enabled or not) are used as soon as there is one;
  // otherwise the effective networks, which may be the legacy one.
  static policy::NetworkPolicy FromConfig(const ClientConfig& config);
};

}  // namespace morvane::client
