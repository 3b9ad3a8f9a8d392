// The fields of a decoded data frame. Payload is a view into the bytes that
// were decoded, not a copy: it is valid as long as they are.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/protocol/p2p_frame_type.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

struct P2PDecodedFrame {
  P2PFrameType Type{};
  P2PDeliveryMode DeliveryMode{};
  P2PTrafficClass TrafficClass{};
  std::uint64_t SessionId = 0;
  std::uint64_t SourcePeerId = 0;
  std::uint64_t TargetPeerId = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t Acknowledgement = 0;
  ByteSpan Payload;
};

}  // namespace morvane::p2p
