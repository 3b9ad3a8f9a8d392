// Conversion between the configuration's policy part and a NetworkPolicy.
#pragma once

#include <cstdint>
#include <string>

#include "client/config/client_config.h"
#include "policy/network_policy.h"

namespace morvane::client {

class ClientNetworkPolicy {
 public:
  // The policy part of `config` as a new, unvalidated policy. The listed
  // gateway networks (enabled or not) are used as soon as there is one;
  // otherwise the effective networks, which may be the legacy one.
  static policy::NetworkPolicy FromConfig(const ClientConfig& config);

  // Stores a validated copy of `policy` and `revision` in `config`, in
  // place of its modes, gateway networks (the legacy single network is
  // cleared) and remote routes; blank route destinations are stored as
  // their subnets. When the policy fails validation the error propagates
  // and `config` is left as it was. The caller saves `config` if it wants.
  static void Apply(ClientConfig& config, const policy::NetworkPolicy& policy, std::int64_t revision);

  // The compact policy JSON of FromConfig(config): equal exactly when the
  // two policies agree in every value and in the order of all entries,
  // allow lists included. The revision is not part of it.
  static std::string Fingerprint(const ClientConfig& config);
};

}  // namespace morvane::client
