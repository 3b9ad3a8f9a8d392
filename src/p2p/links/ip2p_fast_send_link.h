// A link that can queue a frame without waiting. Only the QUIC datagram
// link has it: for an unreliable frame the session tries TrySend first and
// falls back to IP2PLink::SendAsync when it gives false.
#pragma once

#include "common/bytes.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

class IP2PFastSendLink {
 public:
  virtual ~IP2PFastSendLink() = default;

  // True when the frame was queued for sending, false when the send queue
  // had no room.
  virtual bool TrySend(ByteSpan frame, P2PTrafficClass traffic_class) = 0;
  // TrySend for one of several frames in a row: a queued frame may wait
  // until Flush, so that the link sends the row as one batch. By default
  // each frame is sent at once.
  virtual bool TryQueue(ByteSpan frame, P2PTrafficClass traffic_class) { return TrySend(frame, traffic_class); }
  virtual void Flush() noexcept {}

 protected:
  IP2PFastSendLink() = default;
  IP2PFastSendLink(const IP2PFastSendLink&) = delete;
  IP2PFastSendLink& operator=(const IP2PFastSendLink&) = delete;
};

}  // namespace morvane::p2p
