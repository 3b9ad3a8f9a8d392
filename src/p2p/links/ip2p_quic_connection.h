// What the QUIC links use of a QUIC connection, as an interface: the links
// run over P2PQuicConnectionAdapter (a real QuicConnection) in the product,
// and tests put a fake behind them to produce what a real connection only
// shows by chance (a full priority queue, a close between two tries).
//
// The members mean what QuicConnection's members of the same name mean.
// Closed is a signal rather than an awaitable so that a link can hand it on
// as its own; it lives as long as this object. Every member may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/protocol/ip_end_point.h"
#include "quic/memory/quic_datagram.h"
#include "quic/quic_datagram_priority.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"

namespace morvane::p2p {

class IP2PQuicConnection {
 public:
  virtual ~IP2PQuicConnection() = default;

  virtual bool IsConnected() const noexcept = 0;
  // Completed when the connection has closed, for whatever reason.
  virtual runtime::OneShot<void>& Closed() noexcept = 0;
  virtual std::optional<IpEndPoint> LocalEndPoint() const = 0;
  virtual IpEndPoint RemoteEndPoint() const = 0;
  // 0 until the peer's transport hello has arrived.
  virtual std::uint64_t MaximumDatagramPayloadSize() const noexcept = 0;

  // False when that priority's queue is full. Throws InvalidOperationError
  // when the connection is not connected, ArgumentOutOfRangeError for a
  // payload over MaximumDatagramPayloadSize.
  virtual bool TrySendDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) = 0;
  // TrySendDatagram for one of several datagrams in a row: it may wait in
  // the queue until FlushQueuedDatagrams. By default each is sent at once.
  virtual bool TryQueueDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) {
    return TrySendDatagram(payload, priority);
  }
  virtual void FlushQueuedDatagrams() noexcept {}
  // Queues on the normal queue, waiting for room.
  virtual asio::awaitable<void> SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) = 0;
  // The next received datagram; fails once the connection has closed and
  // what it had received was read.
  virtual asio::awaitable<quic::QuicDatagram> ReceiveDatagramAsync(runtime::CancellationToken cancel) = 0;

  // Sends CONNECTION_CLOSE behind the queued traffic, then closes; closes
  // in every case.
  virtual asio::awaitable<void> CloseAsync(std::uint64_t error_code, std::string_view reason,
                                           runtime::CancellationToken cancel) = 0;
  // Closes at once, sending nothing; acts once.
  virtual void CloseNow(std::uint64_t error_code) = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;

 protected:
  IP2PQuicConnection() = default;
  IP2PQuicConnection(const IP2PQuicConnection&) = delete;
  IP2PQuicConnection& operator=(const IP2PQuicConnection&) = delete;
};

}  // namespace morvane::p2p
