// The JSON form of the policy-sync payloads and of the network policy:
// compact (no white space), every key written in camel case in declaration
// order, null as null, the writer's escaping. Reading matches keys without
// regard to letter case, ignores unknown keys and keeps defaults for absent
// ones; a wrong JSON type or malformed text raises InvalidDataError.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_schema.h"
#include "policy/gateway_network.h"
#include "policy/lan_address_report.h"
#include "policy/lan_interface_report.h"
#include "policy/network_policy.h"
#include "policy/policy_entry.h"
#include "policy/policy_report.h"
#include "policy/policy_update.h"
#include "policy/remote_route.h"

namespace morvane::policy {

template <class T>
concept PolicyJsonType = std::same_as<T, PolicyReport> || std::same_as<T, LanInterfaceReport> ||
    std::same_as<T, LanAddressReport> || std::same_as<T, PolicyEntry> || std::same_as<T, PolicyUpdate> ||
    std::same_as<T, NetworkPolicy> || std::same_as<T, GatewayNetwork> || std::same_as<T, RemoteRoute>;

class PolicyJson {
 public:
  // The compact UTF-8 text of `value`, without byte-order mark.
  template <PolicyJsonType T>
  static std::string Serialize(const T& value) {
    return json::Serialize(value, json::JsonStyle::kCompact);
  }

  // Reads a T from `utf8`; a document that is the literal null gives
  // nullopt.
  template <PolicyJsonType T>
  static std::optional<T> Deserialize(std::string_view utf8) {
    return json::Deserialize<T>(utf8);
  }
};

}  // namespace morvane::policy
