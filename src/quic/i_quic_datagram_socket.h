// The send side of the UDP socket a connection talks through. A connection
// never owns its socket and never reads from it: whoever owns the socket
// runs the one receive loop and hands each datagram addressed to a
// connection to that connection's TryEnqueue. The shared UDP endpoint is
// one such owner; tests put an in-memory wire behind the same interface.
//
// Many connections send through one socket at once, each from its own send
// loop, so the send calls must be safe to call concurrently.
#pragma once

#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "runtime/cancellation.h"

namespace morvane::quic {

class IQuicDatagramSocket {
 public:
  virtual ~IQuicDatagramSocket() = default;

  // The address the socket is bound to, when it is an IP end point.
  virtual std::optional<asio::ip::udp::endpoint> LocalEndPoint() const = 0;

  // Sends `datagram` as one UDP datagram to `remote`. The bytes are not
  // used after the returned operation completes. Errors are the socket's
  // own (a SocketError, ObjectDisposedError once the socket is closed, or
  // OperationCanceledError when `cancel` fires while the send waits for
  // room); a datagram the network loses is not an error.
  virtual asio::awaitable<void> SendToAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                            runtime::CancellationToken cancel) = 0;

  // Sends what it can of `datagrams`, in order, to `remote` without waiting:
  // how many leading datagrams the socket took, fewer than all when it has
  // no room for the rest now (SendBatchToAsync then sends them). Errors are
  // SendToAsync's, thrown here. This default takes none.
  virtual std::size_t TrySendBatchTo(std::span<const ByteSpan> /*datagrams*/,
                                     const asio::ip::udp::endpoint& /*remote*/) {
    return 0;
  }

  // Sends `datagrams` in order to `remote`, each as one UDP datagram, with
  // as few system calls as the socket allows; the errors are SendToAsync's,
  // and on an error some leading datagrams may have been sent. This default
  // sends them one at a time.
  virtual asio::awaitable<void> SendBatchToAsync(std::span<const ByteSpan> datagrams, asio::ip::udp::endpoint remote,
                                                 runtime::CancellationToken cancel) {
    for (const ByteSpan datagram : datagrams) co_await SendToAsync(datagram, remote, cancel);
  }
};

}  // namespace morvane::quic
