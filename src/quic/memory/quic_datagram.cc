/*
 * Lets racing Dispose calls release a pooled payload once: the atomic flag, not the segment,
 * decides which call returns the array.
 */
#include "quic/memory/quic_datagram.h"

#include "common/errors.h"

namespace morvane::quic {

QuicDatagram::QuicDatagram(QuicDatagram&& other) noexcept
    : segment_(std::move(other.segment_)), disposed_(other.disposed_.exchange(true)) {}

QuicDatagram& QuicDatagram::operator=(QuicDatagram&& other) noexcept {
  if (this != &other) {
    Dispose();
    segment_ = std::move(other.segment_);
    // The source ends up disposed and its old flag moves here, so assigning from a disposed
    // datagram leaves this one disposed.
    disposed_.store(other.disposed_.exchange(true));
  }
  return *this;
}

ByteSpan QuicDatagram::Memory() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("QuicDatagram");
  return segment_.Memory();
}

void QuicDatagram::Dispose() noexcept {
  // Only the caller that flips the flag touches the segment.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  segment_.Dispose();
}

}  // namespace morvane::quic
