// An unreliable link that sends each frame as one QUIC DATAGRAM on a direct
// QUIC connection, and hands each datagram the connection receives to the
// session as one frame, in the transport's own pooled buffer (no copy).
//
// It is the one link that can send without waiting (TrySend): interactive
// frames go to the connection's small priority queue, which overtakes the
// normal one; the others to the normal queue. SendPrioritizedAsync is the
// waiting form, also used for relay datagrams to the coordinator.
//
// MaximumPacketSize follows the connection: 0 until the peer's transport
// hello has arrived, then the connection's datagram limit. The link may own
// its connection or share it (the direct datagram link shares the stream
// link's); only an owning link closes the connection when it is disposed,
// telling the peer first as the stream link does (CONNECTION_CLOSE 0x202,
// about 100 ms), then closing at once with 0x202.
//
// Every member may be called from any thread; one reader at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/links/ip2p_fast_send_link.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/links/ip2p_quic_connection.h"
#include "quic/quic_connection.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class QuicDatagramP2PLink final : public IP2PLink,
                                  public IP2PFastSendLink,
                                  public std::enable_shared_from_this<QuicDatagramP2PLink> {
 public:
  // The pause between two tries of an interactive send while the priority
  // queue is full.
  static constexpr std::chrono::milliseconds kPriorityRetryDelay{1};

  // ArgumentError naming "connection" when it is missing;
  // ArgumentOutOfRangeError naming "kind" for a kind other than Quic or
  // QuicDatagramRelay. Without an id the link is named
  // "quic-dgram-<local>-<remote>".
  static std::shared_ptr<QuicDatagramP2PLink> Create(std::shared_ptr<IP2PQuicConnection> connection,
                                                     P2PTransportKind kind, bool owns_connection,
                                                     std::optional<std::string> id = std::nullopt,
                                                     runtime::TimerSource& timers = runtime::TimerSource::System());
  static std::shared_ptr<QuicDatagramP2PLink> Create(std::shared_ptr<quic::QuicConnection> connection,
                                                     P2PTransportKind kind, bool owns_connection,
                                                     std::optional<std::string> id = std::nullopt,
                                                     runtime::TimerSource& timers = runtime::TimerSource::System());

  // Sends one datagram without checking its size. Interactive: tries the
  // priority queue, and while it is full waits kPriorityRetryDelay and tries
  // again, until the datagram is queued, `cancel` fires
  // (OperationCanceledError) or the connection is no longer connected.
  // Normal and Bulk: waits for room on the normal queue. A connection that
  // is or becomes closed fails the send with IoError "QUIC 数据报连接已关闭。"
  // whichever step notices it. The pauses are on `timers`.
  static asio::awaitable<void> SendPrioritizedAsync(IP2PQuicConnection& connection, ByteSpan datagram,
                                                    P2PTrafficClass traffic_class,
                                                    runtime::CancellationToken cancel = {},
                                                    runtime::TimerSource& timers = runtime::TimerSource::System());

  const std::string& Id() const noexcept override { return id_; }
  P2PTransportKind Kind() const noexcept override { return kind_; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return connection_->LocalEndPoint(); }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return connection_->RemoteEndPoint(); }
  bool IsReliable() const noexcept override { return false; }
  bool IsConnected() const noexcept override;
  // The connection's current datagram limit (at most the largest 32-bit
  // value).
  std::int32_t MaximumPacketSize() const noexcept override;
  runtime::OneShot<void>& Closed() noexcept override { return connection_->Closed(); }
  // ArgumentOutOfRangeError naming "packet" for a frame over
  // MaximumPacketSize; then SendPrioritizedAsync.
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  // The same checks, then one try on the priority queue (Interactive) or
  // the normal queue; false when that queue is full. Never waits.
  bool TrySend(ByteSpan frame, P2PTrafficClass traffic_class) override;
  bool TryQueue(ByteSpan frame, P2PTrafficClass traffic_class) override;
  void Flush() noexcept override { connection_->FlushQueuedDatagrams(); }
  // The next datagram of the connection, owned by the result.
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

 private:
  struct Private {};

 public:
  // Use Create.
  QuicDatagramP2PLink(Private, std::shared_ptr<IP2PQuicConnection> connection, P2PTransportKind kind,
                      bool owns_connection, std::string id, runtime::TimerSource& timers);

 private:
  void CheckSend(ByteSpan frame) const;

  const std::shared_ptr<IP2PQuicConnection> connection_;
  const P2PTransportKind kind_;
  const bool owns_connection_;
  const std::string id_;
  runtime::TimerSource& timers_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
