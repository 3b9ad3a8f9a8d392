/*
 * Guards a pooled datagram with an atomic flag: readers are refused once it is set, and of racing
 * Dispose calls one alone reaches the datagram.
 */
#include "quic/memory/quic_udp_datagram.h"

#include "common/errors.h"

namespace morvane::quic {

QuicUdpDatagram::QuicUdpDatagram(QuicUdpDatagram&& other) noexcept
    : datagram_(std::move(other.datagram_)), disposed_(other.disposed_.exchange(true)) {}

QuicUdpDatagram& QuicUdpDatagram::operator=(QuicUdpDatagram&& other) noexcept {
  if (this != &other) {
    Dispose();
    datagram_ = std::move(other.datagram_);
    disposed_.store(other.disposed_.exchange(true));
  }
  return *this;
}

ByteSpan QuicUdpDatagram::Memory() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("QuicUdpDatagram");
  return datagram_.Memory();
}

asio::ip::udp::endpoint QuicUdpDatagram::RemoteEndPoint() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("QuicUdpDatagram");
  const auto& source = datagram_.RemoteEndPoint();
  // Empty when no source was set on the datagram; checked before the dereference below.
  if (!source) throw InvalidDataError("The UDP source endpoint is not an IP endpoint.");
  return *source;
}

void QuicUdpDatagram::Dispose() noexcept {
  // The exchange yields the old value, so a second caller sees true and leaves.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  datagram_.Dispose();
}

}  // namespace morvane::quic
