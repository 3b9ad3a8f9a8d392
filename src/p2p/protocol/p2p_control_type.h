// The type of a coordinator control message (one byte; no member 0).
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane::p2p {

enum class P2PControlType : std::uint8_t {
  Register = 1,
  Registered = 2,
  PeerOffer = 3,
  PeerGone = 4,
  PunchRequest = 5,
  RelayReliable = 6,
  Ping = 7,
  Error = 8,
};

// The member name; a value outside the enumeration as its decimal number.
std::string_view P2PControlTypeName(P2PControlType value) noexcept;

}  // namespace morvane::p2p
