// How the session delivers a data frame (one byte on the wire).
#pragma once

#include <cstdint>

namespace morvane::p2p {

enum class P2PDeliveryMode : std::uint8_t {
  Reliable = 0,    // sequenced, acknowledged and retransmitted by the session
  Unreliable = 1,  // no sequence, no acknowledgement (also acks and keep-alives)
};

}  // namespace morvane::p2p
