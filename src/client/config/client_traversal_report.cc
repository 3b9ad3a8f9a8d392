/*
 * Gives a traversal report its text form, its hash and its JSON field table. Equality is defaulted
 * in the header and takes in a new member by itself, but ToString, Hash and JsonFields list the
 * members by hand and must be extended with it.
 */
#include "client/config/client_traversal_report.h"

#include <string_view>

#include "common/hash_combine.h"
#include "common/text.h"

namespace morvane::client {
namespace {

// Peer identities and details may come from the network.
std::string Text(const std::optional<std::string>& text) { return text ? EscapeControlCharacters(*text) : ""; }

}  // namespace

std::string ClientTraversalReport::ToString() const {
  // A missing text prints like an empty one: without a Kind the output reads "Kind = , Transport =
  // ".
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
  // The flag seeds the hash, and the other members are then mixed in one after another.
  std::size_t seed = Succeeded ? 1 : 0;
  HashCombine(seed, ClientId);
  HashCombine(seed, PeerId);
  HashCombine(seed, Kind);
  HashCombine(seed, Transport);
  HashCombine(seed, std::hash<std::int32_t>{}(AttemptNumber));
  HashCombine(seed, Detail);
  // The ticks and the offset go in separately, so both parts of the timestamp influence the hash.
  HashCombine(seed, std::hash<std::int64_t>{}(Timestamp.Ticks()));
  HashCombine(seed, std::hash<int>{}(Timestamp.OffsetMinutes()));
  return seed;
}

const json::JsonSchema<ClientTraversalReport>& ClientTraversalReport::JsonFields() {
  // The keys are the names on the wire; renaming a C++ member leaves them unchanged.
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
