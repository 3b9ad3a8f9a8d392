// The JSON form of the update manifest and the traversal report: compact,
// every key written in camel case in member order, a missing text as null,
// the writer's escaping. Reading matches keys without regard to letter case,
// ignores unknown keys and keeps defaults for absent ones; a document that
// is the literal null reads as no value. A wrong JSON type or malformed text
// raises InvalidDataError.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/client_traversal_report.h"
#include "client/config/client_update_manifest.h"
#include "json/json_schema.h"

namespace morvane::client {

template <class T>
concept ClientManagementJsonType = std::same_as<T, ClientUpdateManifest> || std::same_as<T, ClientTraversalReport>;

class ClientManagementJson {
 public:
  template <ClientManagementJsonType T>
  static std::string Serialize(const T& value) {
    return json::Serialize(value, json::JsonStyle::kCompact);
  }

  template <ClientManagementJsonType T>
  static std::optional<T> Deserialize(std::string_view utf8) {
    return json::Deserialize<T>(utf8);
  }
};

}  // namespace morvane::client
