// One application payload delivered by the session to its reader (the
// tunnel). It keeps the whole received frame's buffer, handed over from the
// link without a copy, and exposes the payload in place behind the 56-byte
// frame header. The reader owns the message and must dispose it (destruction
// does too); the buffer is released once, even when threads race.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/bytes.h"
#include "p2p/protocol/p2p_delivery_mode.h"
#include "p2p/protocol/p2p_memory_owner.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

class P2PMessage {
 public:
  static constexpr std::int32_t kPayloadOffset = 56;

  // An empty message, as after disposal.
  P2PMessage() noexcept = default;
  // ArgumentError naming "buffer" when it holds nothing;
  // ArgumentOutOfRangeError naming "length" when the payload (at offset 56)
  // does not fit the buffer.
  P2PMessage(P2PMemoryOwner buffer, std::uint64_t source_peer_id, std::int32_t length, P2PDeliveryMode delivery_mode,
             P2PTrafficClass traffic_class);
  ~P2PMessage() { Dispose(); }

  P2PMessage(P2PMessage&& other) noexcept;
  P2PMessage& operator=(P2PMessage&& other) noexcept;
  P2PMessage(const P2PMessage&) = delete;
  P2PMessage& operator=(const P2PMessage&) = delete;

  std::uint64_t SourcePeerId() const noexcept { return source_peer_id_; }
  std::int32_t PayloadOffset() const noexcept { return kPayloadOffset; }
  std::int32_t Length() const noexcept { return length_; }
  P2PDeliveryMode DeliveryMode() const noexcept { return delivery_mode_; }
  P2PTrafficClass TrafficClass() const noexcept { return traffic_class_; }

  // The Length bytes at offset 56 of the buffer; the reader may rewrite them
  // in place. ObjectDisposedError naming "P2PMessage" after disposal.
  MutableByteSpan Payload() const;
  void Dispose() noexcept;

 private:
  void TakeFrom(P2PMessage& other) noexcept;

  P2PMemoryOwner buffer_;
  std::atomic<bool> owned_{false};
  std::uint64_t source_peer_id_ = 0;
  std::int32_t length_ = 0;
  P2PDeliveryMode delivery_mode_ = P2PDeliveryMode::Reliable;
  P2PTrafficClass traffic_class_ = P2PTrafficClass::Normal;
};

}  // namespace morvane::p2p
