/*
 * Turns a traversal event into one line of text and into a hash, both built from the same members
 * in declaration order. A member added to the struct joins the defaulted equality by itself, but
 * has to be added to both functions here.
 */
#include "p2p/protocol/p2p_traversal_event.h"

#include <string_view>

#include "common/text.h"

namespace morvane::p2p {
namespace {

// The shifts of the running seed make order count, so the same values folded in another order
// generally give another hash.
void Combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string P2PTraversalEvent::ToString() const {
  std::string text = "P2PTraversalEvent { Kind = ";
  text += P2PTraversalEventKindName(Kind);
  text += ", PeerId = ";
  text += EscapeControlCharacters(PeerId);
  text += ", NumericPeerId = ";
  text += std::to_string(NumericPeerId);
  text += ", Transport = ";
  text += P2PTransportKindName(Transport);
  text += ", AttemptNumber = ";
  text += std::to_string(AttemptNumber);
  text += ", RemoteEndPoint = ";
  text += FormatEndPoint(RemoteEndPoint);
  text += ", RetryDelay = ";
  if (RetryDelay) text += FormatTimeSpan(*RetryDelay);
  text += ", Detail = ";
  if (Detail) text += EscapeControlCharacters(*Detail);
  text += " }";
  return text;
}

std::size_t P2PTraversalEvent::Hash() const noexcept {
  std::size_t seed = static_cast<std::size_t>(Kind);
  Combine(seed, std::hash<std::string_view>{}(PeerId));
  Combine(seed, std::hash<std::uint64_t>{}(NumericPeerId));
  Combine(seed, static_cast<std::size_t>(Transport));
  Combine(seed, std::hash<std::int32_t>{}(AttemptNumber));
  // Presence is folded in before the value, which keeps an absent end point distinct from a
  // present one and guards the dereference below.
  Combine(seed, RemoteEndPoint.has_value());
  if (RemoteEndPoint) {
    Combine(seed, std::hash<asio::ip::address>{}(RemoteEndPoint->address()));
    Combine(seed, RemoteEndPoint->port());
  }
  Combine(seed, RetryDelay.has_value());
  if (RetryDelay) Combine(seed, std::hash<std::int64_t>{}(RetryDelay->count()));
  Combine(seed, Detail.has_value());
  if (Detail) Combine(seed, std::hash<std::string_view>{}(*Detail));
  return seed;
}

}  // namespace morvane::p2p
