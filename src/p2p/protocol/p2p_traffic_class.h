// Per-packet priority carried in every frame, relay datagram and control
// message; links and the session use it.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane::p2p {

enum class P2PTrafficClass : std::uint8_t {
  Interactive = 0,
  Normal = 1,
  Bulk = 2,
};

// The highest value on the wire.
inline constexpr std::uint8_t kMaxTrafficClass = 2;

// The member name; a value outside the enumeration as its decimal number.
std::string_view P2PTrafficClassName(P2PTrafficClass value) noexcept;

}  // namespace morvane::p2p
