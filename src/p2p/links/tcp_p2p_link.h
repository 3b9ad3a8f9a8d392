// A reliable link over a direct TCP connection to a peer (after the pairing
// hello). Frames travel length-prefixed (see p2p_link_support.h); the link
// owns the socket and has a Closed signal of its own.
//
// Sending: any number of tasks may send at once; a FIFO gate lets one at a
// time write, and each frame leaves as one gather write of its length
// prefix and its bytes, so the two share segments and are never apart.
// Receiving: one reader at a time; each frame lands in a pooled buffer that
// the result owns.
//
// The link counts as closed from the first failed read or write on (a
// cancelled one too, since the stream may then hold part of a frame, and an
// invalid length from the peer, since the framing is lost) or from its
// disposal: Closed completes, IsConnected turns false, and later sends and
// receives fail with IoError "TCP P2P 链路已关闭。" instead of reading or
// writing at a place that is no longer a frame boundary. The socket is set
// up so that a peer that vanished without a word is noticed within about
// 30 s (unacknowledged data: TCP_USER_TIMEOUT; an idle link: keep-alive
// probes), which shows as a failed read or write; nothing on the wire
// changes for a live peer.
//
// Threads: the socket is non-blocking and its operations are single Asio
// operations (a read, a gather write), at most one read and one write at a
// time, each started while the link holds itself alive. Disposal shuts
// both directions down, which ends pending operations at once; the
// descriptor itself is closed when the last holder lets go of the link, so
// it is never closed under an operation that is still using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "p2p/links/ip2p_link.h"
#include "runtime/async_gate.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class TcpP2PLink final : public IP2PLink, public std::enable_shared_from_this<TcpP2PLink> {
 public:
  // How soon a vanished peer is noticed, and the keep-alive schedule that
  // notices it on an idle link (first probe after 10 s, then every 5 s).
  static constexpr int kUserTimeoutMilliseconds = 30'000;
  static constexpr int kKeepAliveIdleSeconds = 10;
  static constexpr int kKeepAliveIntervalSeconds = 5;
  static constexpr int kKeepAliveProbes = 4;

  // `socket` must be a connected TCP socket of the process-wide pool's
  // context. ArgumentError naming "socket" when it is missing, and "TCP
  // 套接字必须处于已连接状态。" naming "socket" when it is not connected;
  // ArgumentOutOfRangeError naming "maximumPacketSize" outside 64 to
  // 33554432. Turns TCP no-delay on. Without an id the link is named
  // "tcp-<local>-<remote>".
  static std::shared_ptr<TcpP2PLink> Create(std::unique_ptr<asio::ip::tcp::socket> socket,
                                            std::int32_t maximum_packet_size,
                                            std::optional<std::string> id = std::nullopt,
                                            runtime::TimerSource& timers = runtime::TimerSource::System());

  const std::string& Id() const noexcept override { return id_; }
  P2PTransportKind Kind() const noexcept override { return P2PTransportKind::TcpDirect; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return local_; }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return remote_; }
  bool IsReliable() const noexcept override { return true; }
  // Not disposed, Closed not completed, and the socket open.
  bool IsConnected() const noexcept override;
  std::int32_t MaximumPacketSize() const noexcept override { return maximum_packet_size_; }
  runtime::OneShot<void>& Closed() noexcept override { return closed_; }
  // The traffic class is not used. A failure of the write, cancellation
  // included, completes Closed before it is passed on.
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  // InvalidDataError "TCP P2P 帧长度无效。" for a length below 0 or above
  // MaximumPacketSize; EndOfStreamError "TCP P2P 链路已关闭。" when the
  // stream ends before a frame is whole, also between frames. Any failure,
  // cancellation included, completes Closed before it is passed on.
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

  ~TcpP2PLink() override;

 private:
  struct Private {};

 public:
  // Use Create.
  TcpP2PLink(Private, std::unique_ptr<asio::ip::tcp::socket> socket, std::int32_t maximum_packet_size, IpEndPoint local,
             IpEndPoint remote, std::optional<std::string> id, runtime::TimerSource& timers);

 private:
  void ThrowIfDisposed() const;
  // Once closed, the stream may hold part of a frame (a write or read that
  // stopped part way, a length that broke the framing): IoError "TCP P2P
  // 链路已关闭。" rather than bytes that would be read at the wrong place.
  void ThrowIfBroken() const;
  // A failed read or write: the link is closed, and after disposal the
  // failure is reported as the disposal.
  [[noreturn]] void FailStream(std::exception_ptr error);
  asio::awaitable<void> WriteFrameAsync(ByteSpan frame, runtime::CancellationToken cancel);
  asio::awaitable<std::size_t> ReadSomeAsync(MutableByteSpan destination, const runtime::CancellationToken& cancel);

  const std::unique_ptr<asio::ip::tcp::socket> socket_;
  const std::int32_t maximum_packet_size_;
  const IpEndPoint local_;
  const IpEndPoint remote_;
  const std::string id_;
  runtime::TimerSource& timers_;
  runtime::AsyncGate send_gate_;
  runtime::OneShot<void> closed_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
