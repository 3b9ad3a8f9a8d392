// Address translation applied by the tunnel to every packet it carries.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

// Both operations return either `packet` itself (the same memory) or a
// rewritten copy of the same length placed in `copy`, which the caller owns
// and may reuse for the next packet (the translator never keeps it). The
// caller's packet is never changed and must not lie inside `copy`. Both run
// concurrently with each other (one per tunnel pump). A thrown error is a
// failure of that one packet.
class IP2PPacketTranslator {
 public:
  virtual ~IP2PPacketTranslator() = default;

  // `peer_id` is the peer the packet is sent to.
  virtual ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t peer_id, Bytes& copy) = 0;
  // `source_peer_id` is the peer the packet came from.
  virtual ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t source_peer_id, Bytes& copy) = 0;
};

}  // namespace morvane::p2p
