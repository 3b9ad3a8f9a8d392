// The management server's answer to an update check: whether a build for
// our platform exists, whether it must be installed, and what it is (its
// version, size, SHA-256 and address), signed with the group's secret.
// A value with member-wise equality, a hash and a readable text form.
// Its JSON form is ClientManagementJson's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "json/json_schema.h"

namespace morvane::client {

struct ClientUpdateManifest {
  bool Available = false;
  bool ForceUpdate = false;
  std::optional<std::string> Platform;
  std::optional<std::string> Version;
  std::int64_t Size = 0;
  // Hexadecimal, compared without regard to letter case.
  std::optional<std::string> Sha256;
  std::optional<std::string> DownloadUrl;
  // Hexadecimal HMAC-SHA256 over platform, version, force flag, hash and size.
  std::optional<std::string> Signature;

  std::string ToString() const;
  std::size_t Hash() const noexcept;
  friend bool operator==(const ClientUpdateManifest&, const ClientUpdateManifest&) = default;

  static const json::JsonSchema<ClientUpdateManifest>& JsonFields();
};

}  // namespace morvane::client

template <>
struct std::hash<morvane::client::ClientUpdateManifest> {
  std::size_t operator()(const morvane::client::ClientUpdateManifest& value) const noexcept { return value.Hash(); }
};
