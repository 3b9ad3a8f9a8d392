// What the client tells the management server when a direct path to a peer
// comes up, goes down or cannot be made. A value with member-wise equality,
// a hash and a readable text form. Its JSON form is ClientManagementJson's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/date_time_offset.h"
#include "json/json_schema.h"

namespace morvane::client {

struct ClientTraversalReport {
  std::optional<std::string> ClientId;
  std::optional<std::string> PeerId;
  // The traversal event kind's member name ("QuicDirectSucceeded", ...).
  std::optional<std::string> Kind;
  // The transport kind's member name ("Quic", "TcpDirect", ...).
  std::optional<std::string> Transport;
  bool Succeeded = false;
  std::int32_t AttemptNumber = 0;
  // "" when the event has no detail.
  std::optional<std::string> Detail;
  // When the report was made, in UTC.
  DateTimeOffset Timestamp;

  std::string ToString() const;
  std::size_t Hash() const noexcept;
  friend bool operator==(const ClientTraversalReport&, const ClientTraversalReport&) = default;

  static const json::JsonSchema<ClientTraversalReport>& JsonFields();
};

}  // namespace morvane::client

template <>
struct std::hash<morvane::client::ClientTraversalReport> {
  std::size_t operator()(const morvane::client::ClientTraversalReport& value) const noexcept { return value.Hash(); }
};
