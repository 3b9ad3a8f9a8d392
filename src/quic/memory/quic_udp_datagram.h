// One raw UDP datagram that belongs to no connection (punch probes, stray
// packets), handed to the layer above. Whoever holds it owns the pooled
// datagram; Dispose gives it back exactly once, even when two threads
// dispose it at the same time.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>

#include "common/bytes.h"
#include "quic/memory/pooled_datagram.h"

namespace morvane::quic {

class QuicUdpDatagram {
 public:
  QuicUdpDatagram() noexcept : disposed_(true) {}
  explicit QuicUdpDatagram(PooledDatagram datagram) noexcept : datagram_(std::move(datagram)) {}
  ~QuicUdpDatagram() { Dispose(); }

  // Moving is for handing the datagram along; it must not race with
  // another use of either object.
  QuicUdpDatagram(QuicUdpDatagram&& other) noexcept;
  QuicUdpDatagram& operator=(QuicUdpDatagram&& other) noexcept;
  QuicUdpDatagram(const QuicUdpDatagram&) = delete;
  QuicUdpDatagram& operator=(const QuicUdpDatagram&) = delete;

  // The datagram's bytes. Throws ObjectDisposedError once disposed.
  ByteSpan Memory() const;
  // Where it came from. Throws ObjectDisposedError once disposed and
  // InvalidDataError when the source is unknown.
  asio::ip::udp::endpoint RemoteEndPoint() const;

  void Dispose() noexcept;

 private:
  PooledDatagram datagram_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::quic
