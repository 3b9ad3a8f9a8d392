// Packet kinds. For a long header with a non-zero version the value equals
// the two type bits of the first byte.
#pragma once

#include <cstdint>

namespace morvane::quic {

enum class QuicPacketType : std::uint8_t {
  Initial = 0,
  ZeroRtt = 1,
  Handshake = 2,
  Retry = 3,
  OneRtt = 4,
  VersionNegotiation = 5,
};

}  // namespace morvane::quic
