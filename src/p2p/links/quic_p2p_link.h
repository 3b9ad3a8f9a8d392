// A reliable link over one bidirectional stream of a direct QUIC
// connection to a peer. Frames travel length-prefixed on the stream (see
// p2p_link_support.h); the link owns both the stream and the connection.
//
// Sending: any number of tasks may send at once; a FIFO gate lets one at a
// time write, and each frame goes to the stream as one write holding its
// length prefix and its bytes, so a prefix and its frame are never apart.
// A write the transport gives up part way closes the whole connection, so
// the stream never carries a broken frame to a later one.
// Receiving: one reader at a time; each frame lands in a pooled buffer that
// the result owns.
//
// The link ends when its connection closes for any reason (IsConnected
// turns false, Closed completes, reads and writes fail with the transport's
// errors) or when it is disposed. Disposal tells the peer first: it queues a
// CONNECTION_CLOSE with code 0x202 and gives it about 100 ms to leave before
// closing at once with that code, so the peer's links close now instead of
// after the peer's idle time-out. Disposal may run beside a send or a
// receive; those then fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/links/ip2p_link.h"
#include "p2p/links/ip2p_quic_connection.h"
#include "quic/quic_connection.h"
#include "quic/quic_stream.h"
#include "runtime/async_gate.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class QuicP2PLink final : public IP2PLink, public std::enable_shared_from_this<QuicP2PLink> {
 public:
  // ArgumentError naming "connection" or "stream" when one is missing, and
  // "必须提供双向流。" naming "stream" when the stream cannot both read and
  // write; ArgumentOutOfRangeError naming "maximumPacketSize" outside 64 to
  // 33554432. Without an id the link is named "quic-<local>-<remote>".
  static std::shared_ptr<QuicP2PLink> Create(std::shared_ptr<IP2PQuicConnection> connection,
                                             std::shared_ptr<quic::QuicStream> stream, std::int32_t maximum_packet_size,
                                             std::optional<std::string> id = std::nullopt,
                                             runtime::TimerSource& timers = runtime::TimerSource::System());
  static std::shared_ptr<QuicP2PLink> Create(std::shared_ptr<quic::QuicConnection> connection,
                                             std::shared_ptr<quic::QuicStream> stream, std::int32_t maximum_packet_size,
                                             std::optional<std::string> id = std::nullopt,
                                             runtime::TimerSource& timers = runtime::TimerSource::System());

  const std::string& Id() const noexcept override { return id_; }
  P2PTransportKind Kind() const noexcept override { return P2PTransportKind::Quic; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return connection_->LocalEndPoint(); }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return connection_->RemoteEndPoint(); }
  bool IsReliable() const noexcept override { return true; }
  bool IsConnected() const noexcept override;
  std::int32_t MaximumPacketSize() const noexcept override { return maximum_packet_size_; }
  runtime::OneShot<void>& Closed() noexcept override { return connection_->Closed(); }
  // The traffic class is not used: the stream keeps the frames in order.
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  // InvalidDataError "QUIC P2P 帧长度无效。" for a length below 0 or above
  // MaximumPacketSize; EndOfStreamError "QUIC P2P 流已关闭。" when the
  // stream ends before a frame is whole, also between frames.
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

 private:
  struct Private {};

 public:
  // Use Create.
  QuicP2PLink(Private, std::shared_ptr<IP2PQuicConnection> connection, std::shared_ptr<quic::QuicStream> stream,
              std::int32_t maximum_packet_size, std::string id, runtime::TimerSource& timers);

 private:
  void ThrowIfDisposed() const;

  const std::shared_ptr<IP2PQuicConnection> connection_;
  const std::shared_ptr<quic::QuicStream> stream_;
  const std::int32_t maximum_packet_size_;
  const std::string id_;
  runtime::TimerSource& timers_;
  runtime::AsyncGate send_gate_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
