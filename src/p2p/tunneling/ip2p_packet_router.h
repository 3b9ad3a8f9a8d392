// What the tunnel asks to find the peer an outbound packet goes to.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

class IP2PPacketRouter {
 public:
  virtual ~IP2PPacketRouter() = default;

  // The peer for the packet's destination; false (and peer_id 0) when there
  // is none. Called for every outbound packet: must not block or allocate.
  virtual bool TryResolve(ByteSpan packet, std::uint64_t& peer_id) const noexcept = 0;
};

}  // namespace morvane::p2p
