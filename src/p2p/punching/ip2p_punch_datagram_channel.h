// Where the hole puncher takes raw datagrams from and sends its packets to:
// the shared UDP endpoint's raw queue and raw sends, or, in tests, a fake
// that injects datagrams and records what was sent.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "quic/memory/quic_udp_datagram.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class IP2PPunchDatagramChannel {
 public:
  virtual ~IP2PPunchDatagramChannel() = default;

  // The local end point of the socket underneath.
  virtual asio::ip::udp::endpoint LocalEndPoint() const = 0;

  // The next datagram that belongs to no QUIC connection; the caller
  // disposes it. ChannelClosedError once no more can come;
  // OperationCanceledError when `cancel` fires.
  virtual asio::awaitable<quic::QuicUdpDatagram> ReceiveAsync(runtime::CancellationToken cancel) = 0;

  // Sends `datagram` as one UDP datagram. The bytes are not used after the
  // operation completes. SocketError from the socket; ObjectDisposedError
  // once the endpoint is gone.
  virtual asio::awaitable<void> SendAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                          runtime::CancellationToken cancel) = 0;
};

// The raw side of a shared UDP endpoint. It does not own the endpoint's
// life: whoever made the endpoint disposes it.
std::shared_ptr<IP2PPunchDatagramChannel> MakeRawDatagramChannel(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint);

}  // namespace morvane::p2p
