// A path to a peer through the coordinator. It does no I/O itself: sending
// calls a delegate that the signalling client supplies (a reliable relay
// message on the control stream, or a relay datagram), and receiving reads
// a bounded queue that the signalling client fills with DeliverAsync as
// relayed frames arrive.
//
// A full queue makes the deliverer wait: the signalling client's loop then
// stops reading from the coordinator until the session has taken frames
// out, which is the relay's back-pressure. A frame too large for the link,
// or delivered after disposal, is dropped without an error.
//
// Disposal completes the queue for writing, releases every frame still in
// it and completes Closed; a delivery racing with it either got its frame
// in before (released with the rest) or fails and releases its own copy, so
// no buffer is lost or released twice. The link never fails on its own.
//
// Every member may be called from any thread; one reader at a time, one
// deliverer per link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/links/ip2p_link.h"
#include "runtime/async_queue.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class P2PRelayLink final : public IP2PLink, public std::enable_shared_from_this<P2PRelayLink> {
 public:
  // Hands one frame on (frame, class, cancellation); its errors reach the
  // link's caller. The frame's bytes are valid until it completes.
  using SendDelegate = std::function<asio::awaitable<void>(ByteSpan, P2PTrafficClass, runtime::CancellationToken)>;

  // ArgumentOutOfRangeError naming "kind" for a kind other than QuicRelay
  // or QuicDatagramRelay, and naming "capacity" for a capacity below 1. The
  // other arguments are taken as given.
  static std::shared_ptr<P2PRelayLink> Create(std::string id, P2PTransportKind kind, std::int32_t maximum_packet_size,
                                              std::int32_t receive_queue_capacity, SendDelegate send,
                                              runtime::TimerSource& timers = runtime::TimerSource::System());

  const std::string& Id() const noexcept override { return id_; }
  P2PTransportKind Kind() const noexcept override { return kind_; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return std::nullopt; }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return std::nullopt; }
  // True for the stream relay only.
  bool IsReliable() const noexcept override { return kind_ == P2PTransportKind::QuicRelay; }
  bool IsConnected() const noexcept override { return !disposed_.load(std::memory_order_acquire); }
  std::int32_t MaximumPacketSize() const noexcept override { return maximum_packet_size_; }
  runtime::OneShot<void>& Closed() noexcept override { return closed_; }
  // ArgumentOutOfRangeError naming "packet" for a frame over
  // MaximumPacketSize; otherwise the delegate's completion.
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  // The next delivered frame. After disposal the queue is completed and
  // empty: ChannelClosedError.
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  // Copies `frame` into a pooled buffer (the caller may reuse its bytes at
  // once) and queues it, waiting while the queue is full. Returns at once,
  // queueing nothing, for a frame over MaximumPacketSize or after disposal.
  // A cancelled wait (OperationCanceledError) or a disposal during it
  // (ChannelClosedError) releases the copy and passes the error on.
  asio::awaitable<void> DeliverAsync(ByteSpan frame, runtime::CancellationToken cancel = {});
  asio::awaitable<void> DisposeAsync() override;

 private:
  struct Private {};

 public:
  // Use Create.
  P2PRelayLink(Private, std::string id, P2PTransportKind kind, std::int32_t maximum_packet_size,
               std::size_t receive_queue_capacity, SendDelegate send, runtime::TimerSource& timers);

 private:
  const std::string id_;
  const P2PTransportKind kind_;
  const std::int32_t maximum_packet_size_;
  const SendDelegate send_;
  runtime::TimerSource& timers_;
  runtime::AsyncQueue<P2PReceiveResult> queue_;
  runtime::OneShot<void> closed_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
