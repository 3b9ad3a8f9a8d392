// One path to one peer, as the multipath session sees it. Implemented by the
// relay, QUIC stream, QUIC datagram and TCP links.
//
// What every implementation guarantees:
//   - Id and Kind are fixed for the link's life;
//   - LocalEndPoint / RemoteEndPoint are the path's IP end points (none for
//     relay links);
//   - IsReliable: frames arrive whole, in order and without loss (stream
//     links); false for datagram links;
//   - IsConnected never blocks and is false once the link is disposed or
//     what it runs on is no longer connected;
//   - MaximumPacketSize: the largest frame, header included, SendAsync takes;
//   - Closed completes when the path under the link has gone;
//   - SendAsync sends one whole frame, never interleaved with another frame
//     of the same link, refuses a frame over MaximumPacketSize, and fails
//     with ObjectDisposedError after disposal;
//   - ReceiveAsync gives the next whole frame as the peer sent it, one caller
//     at a time, and throws once no more frames can come (end of stream, I/O,
//     an invalid length, disposal, a completed queue, or cancellation);
//   - DisposeAsync may be called more than once; it releases what the link
//     owns and makes IsConnected false.
//
// Links are shared: the session and the signalling client hold them through
// std::shared_ptr, and any member may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_receive_result.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/protocol/p2p_transport_kind.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"

namespace morvane::p2p {

class IP2PLink {
 public:
  virtual ~IP2PLink() = default;

  virtual const std::string& Id() const noexcept = 0;
  virtual P2PTransportKind Kind() const noexcept = 0;
  virtual std::optional<IpEndPoint> LocalEndPoint() const = 0;
  virtual std::optional<IpEndPoint> RemoteEndPoint() const = 0;
  virtual bool IsReliable() const noexcept = 0;
  virtual bool IsConnected() const noexcept = 0;
  virtual std::int32_t MaximumPacketSize() const noexcept = 0;
  // Completes (with no value) when the path has gone. It lives as long as
  // the link; await it through a shared_ptr to the link.
  virtual runtime::OneShot<void>& Closed() noexcept = 0;
  virtual asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                          runtime::CancellationToken cancel = {}) = 0;
  virtual asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) = 0;
  virtual asio::awaitable<void> DisposeAsync() = 0;

 protected:
  IP2PLink() = default;
  IP2PLink(const IP2PLink&) = delete;
  IP2PLink& operator=(const IP2PLink&) = delete;
};

}  // namespace morvane::p2p
