// Which send queue an unreliable datagram joins: `High` datagrams overtake
// `Normal` ones (and are allowed a little past the congestion window).
#pragma once

#include <cstdint>

namespace morvane::quic {

enum class QuicDatagramPriority : std::uint8_t {
  Normal = 0,
  High = 1,
};

}  // namespace morvane::quic
