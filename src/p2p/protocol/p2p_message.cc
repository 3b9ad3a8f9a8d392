/*
 * Wraps a whole frame buffer and gives access to the payload behind its header. The atomic owned_
 * flag decides who may release the buffer: disposal and moves both claim it by exchange, and the
 * one that gets true acts. The source peer, length and classes stay readable after disposal, while
 * Payload throws.
 */
#include "p2p/protocol/p2p_message.h"

#include <utility>

#include "common/errors.h"

namespace morvane::p2p {

P2PMessage::P2PMessage(P2PMemoryOwner buffer, std::uint64_t source_peer_id, std::int32_t length,
                       P2PDeliveryMode delivery_mode, P2PTrafficClass traffic_class)
    : source_peer_id_(source_peer_id), length_(length), delivery_mode_(delivery_mode), traffic_class_(traffic_class) {
  if (!buffer.HasMemory()) throw ArgumentError("Value cannot be null.", "buffer");
  // The sum is taken in 64 bits, so a length near the 32-bit maximum cannot wrap. A 100-byte
  // buffer accepts a length of 44 (56 + 44) and rejects 45.
  if (length < 0 || std::uint64_t{kPayloadOffset} + static_cast<std::uint64_t>(length) > buffer.Memory().size()) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "length");
  }
  buffer_ = std::move(buffer);
  // Set last, so an acquire load that sees true also sees the stored buffer.
  owned_.store(true, std::memory_order_release);
}

void P2PMessage::TakeFrom(P2PMessage& other) noexcept {
  source_peer_id_ = other.source_peer_id_;
  length_ = other.length_;
  delivery_mode_ = other.delivery_mode_;
  traffic_class_ = other.traffic_class_;
  if (other.owned_.exchange(false, std::memory_order_acq_rel)) {
    buffer_ = std::move(other.buffer_);
    owned_.store(true, std::memory_order_release);
  }
}

P2PMessage::P2PMessage(P2PMessage&& other) noexcept { TakeFrom(other); }

P2PMessage& P2PMessage::operator=(P2PMessage&& other) noexcept {
  if (this != &other) {
    // The old buffer must be released while owned_ still speaks for it, before TakeFrom overwrites
    // the members.
    Dispose();
    TakeFrom(other);
  }
  return *this;
}

MutableByteSpan P2PMessage::Payload() const {
  if (!owned_.load(std::memory_order_acquire)) throw ObjectDisposedError("P2PMessage");
  return buffer_.Memory().subspan(kPayloadOffset, static_cast<std::size_t>(length_));
}

void P2PMessage::Dispose() noexcept {
  if (owned_.exchange(false, std::memory_order_acq_rel)) buffer_.Dispose();
}

}  // namespace morvane::p2p
