#include "client/config/client_traversal_report.h"

#include <string_view>

#include "common/text.h"

namespace morvane::client {
namespace {

void Combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void CombineText(std::size_t& seed, const std::optional<std::string>& text) noexcept {
  Combine(seed, text.has_value());
  if (text) Combine(seed, std::hash<std::string_view>{}(*text));
}

// Peer identities and details may come from the network.
std::string Text(const std::optional<std::string>& text) { return text ? EscapeControlCharacters(*text) : ""; }

}  // namespace

std::string ClientTraversalReport::ToString() const {
  std::string text = "ClientTraversalReport { ClientId = " + Text(ClientId);
  text += ", PeerId = " + Text(PeerId);
  text += ", Kind = " + Text(Kind);
  text += ", Transport = " + Text(Transport);
  text += ", Succeeded = ";
  text += Succeeded ? "True" : "False";
  text += ", AttemptNumber = " + std::to_string(AttemptNumber);
  text += ", Detail = " + Text(Detail);
  text += ", Timestamp = " + Timestamp.ToIsoString();
  text += " }";
  return text;
}

std::size_t ClientTraversalReport::Hash() const noexcept {
  std::size_t seed = Succeeded ? 1 : 0;
  CombineText(seed, ClientId);
  CombineText(seed, PeerId);
  CombineText(seed, Kind);
  CombineText(seed, Transport);
  Combine(seed, std::hash<std::int32_t>{}(AttemptNumber));
  CombineText(seed, Detail);
  Combine(seed, std::hash<std::int64_t>{}(Timestamp.Ticks()));
  Combine(seed, std::hash<int>{}(Timestamp.OffsetMinutes()));
  return seed;
}

const json::JsonSchema<ClientTraversalReport>& ClientTraversalReport::JsonFields() {
  static const json::JsonSchema<ClientTraversalReport> schema{
      json::JsonField("clientId", &ClientTraversalReport::ClientId),
      json::JsonField("peerId", &ClientTraversalReport::PeerId),
      json::JsonField("kind", &ClientTraversalReport::Kind),
      json::JsonField("transport", &ClientTraversalReport::Transport),
      json::JsonField("succeeded", &ClientTraversalReport::Succeeded),
      json::JsonField("attemptNumber", &ClientTraversalReport::AttemptNumber),
      json::JsonField("detail", &ClientTraversalReport::Detail),
      json::JsonField("timestamp", &ClientTraversalReport::Timestamp),
  };
  return schema;
}

}  // namespace morvane::client
