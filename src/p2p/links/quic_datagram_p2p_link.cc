/*
 * Wraps a QUIC connection so that one frame travels as one datagram, with no prefix and no
 * reassembly. Both Create overloads end in the same constructor call, the second after wrapping a
 * raw connection in an adapter. The instance sends go through CheckSend first; SendAsync then
 * waits in SendPrioritizedAsync, while TrySend and TryQueue make one attempt. The link's only
 * changing state of its own is disposed_, and limits and liveness are read from the connection at
 * each call.
 */
#include "p2p/links/quic_datagram_p2p_link.h"

#include <limits>
#include <utility>

#include "common/errors.h"
#include "p2p/links/p2p_link_support.h"
#include "p2p/links/p2p_quic_connection_adapter.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {
namespace {

constexpr const char* kObjectName = "QuicDatagramP2PLink";
constexpr const char* kConnectionClosed = "QUIC 数据报连接已关闭。";

// Normal and Bulk both map to Normal, so bulk frames get no lower priority than normal ones here.
quic::QuicDatagramPriority PriorityOf(P2PTrafficClass traffic_class) noexcept {
  return traffic_class == P2PTrafficClass::Interactive ? quic::QuicDatagramPriority::High
                                                       : quic::QuicDatagramPriority::Normal;
}

}  // namespace

std::shared_ptr<QuicDatagramP2PLink> QuicDatagramP2PLink::Create(std::shared_ptr<IP2PQuicConnection> connection,
                                                                 P2PTransportKind kind, bool owns_connection,
                                                                 std::optional<std::string> id,
                                                                 runtime::TimerSource& timers) {
  if (connection == nullptr) throw ArgumentError("Value cannot be null.", "connection");
  if (kind != P2PTransportKind::Quic && kind != P2PTransportKind::QuicDatagramRelay) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "kind");
  }
  // An id that is present but empty is kept, because only presence is tested. The endpoints must
  // be read here, before the connection is moved into the constructor call below.
  std::string name =
      id ? std::move(*id)
         : detail::DefaultLinkId("quic-dgram-", connection->LocalEndPoint(), connection->RemoteEndPoint());
  return std::make_shared<QuicDatagramP2PLink>(Private{}, std::move(connection), kind, owns_connection, std::move(name),
                                               timers);
}

std::shared_ptr<QuicDatagramP2PLink> QuicDatagramP2PLink::Create(std::shared_ptr<quic::QuicConnection> connection,
                                                                 P2PTransportKind kind, bool owns_connection,
                                                                 std::optional<std::string> id,
                                                                 runtime::TimerSource& timers) {
  return Create(P2PQuicConnectionAdapter::Wrap(std::move(connection)), kind, owns_connection, std::move(id), timers);
}

QuicDatagramP2PLink::QuicDatagramP2PLink(Private, std::shared_ptr<IP2PQuicConnection> connection, P2PTransportKind kind,
                                         bool owns_connection, std::string id, runtime::TimerSource& timers)
    : connection_(std::move(connection)),
      kind_(kind),
      owns_connection_(owns_connection),
      id_(std::move(id)),
      timers_(timers) {}

// The coroutine holds references to the connection and timers and a view of the datagram, so the
// caller must keep all three valid until it completes. SendAsync does its share by holding the
// link, which holds the connection.
asio::awaitable<void> QuicDatagramP2PLink::SendPrioritizedAsync(IP2PQuicConnection& connection, ByteSpan datagram,
                                                                P2PTrafficClass traffic_class,
                                                                runtime::CancellationToken cancel,
                                                                runtime::TimerSource& timers) {
  // The connection is checked before each step: once it has closed, its own
  // operations would report that in words of their own ("not established",
  // a closed queue), depending on where the close caught them.
  if (traffic_class != P2PTrafficClass::Interactive) {
    if (!connection.IsConnected()) throw IoError(kConnectionClosed);
    try {
      co_await connection.SendDatagramAsync(datagram, cancel);
    } catch (const InvalidOperationError&) {
      // InvalidOperationError alone does not tell a closed connection from another refusal. If the
      // connection is still up, the error means something else and passes on unchanged; otherwise
      // it is replaced by the common closed error.
      if (connection.IsConnected()) throw;
      throw IoError(kConnectionClosed);
    }
    co_return;
  }
  // Each turn makes one attempt, then sleeps. If the priority queue is full for three attempts and
  // has room on the fourth, the send has paused three times, 1 ms each, and returns without a
  // further pause.
  for (;;) {
    if (!connection.IsConnected()) throw IoError(kConnectionClosed);
    bool queued = false;
    try {
      queued = connection.TrySendDatagram(datagram, quic::QuicDatagramPriority::High);
    } catch (const InvalidOperationError&) {
      if (connection.IsConnected()) throw;
      throw IoError(kConnectionClosed);
    }
    // Success is tested before cancellation, so a datagram already accepted by the queue is not
    // reported as cancelled.
    if (queued) co_return;
    cancel.ThrowIfCancellationRequested();
    // The connection may have closed during the attempt; looking again here avoids a pointless
    // pause before the error.
    if (!connection.IsConnected()) throw IoError(kConnectionClosed);
    co_await timers.DelayAsync(kPriorityRetryDelay, cancel);
  }
}

// After disposal this is false even when a shared connection is still up.
bool QuicDatagramP2PLink::IsConnected() const noexcept {
  return !disposed_.load(std::memory_order_acquire) && connection_->IsConnected();
}

std::int32_t QuicDatagramP2PLink::MaximumPacketSize() const noexcept {
  const std::uint64_t size = connection_->MaximumDatagramPayloadSize();
  // The limit is clamped before narrowing: 1200 stays 1200, while 3000000000 becomes 2147483647
  // instead of a negative number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(size < kMax ? size : kMax);
}

// Disposal is reported ahead of an oversized frame. The limit is fetched anew for each send, so
// while it is still 0 a non-empty frame is refused.
void QuicDatagramP2PLink::CheckSend(ByteSpan frame) const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
  detail::CheckFrameSize(frame, MaximumPacketSize());
}

asio::awaitable<void> QuicDatagramP2PLink::SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                                     runtime::CancellationToken cancel) {
  CheckSend(frame);
  // Keeps the link, and with it connection_, alive across the wait even if the caller drops its
  // last reference.
  const auto self = shared_from_this();
  co_await SendPrioritizedAsync(*connection_, frame, traffic_class, std::move(cancel), timers_);
}

bool QuicDatagramP2PLink::TrySend(ByteSpan frame, P2PTrafficClass traffic_class) {
  CheckSend(frame);
  return connection_->TrySendDatagram(frame, PriorityOf(traffic_class));
}

// Differs from TrySend only in calling TryQueueDatagram; Flush is the matching call that passes on
// to FlushQueuedDatagrams.
bool QuicDatagramP2PLink::TryQueue(ByteSpan frame, P2PTrafficClass traffic_class) {
  CheckSend(frame);
  return connection_->TryQueueDatagram(frame, PriorityOf(traffic_class));
}

asio::awaitable<P2PReceiveResult> QuicDatagramP2PLink::ReceiveAsync(runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
  const auto self = shared_from_this();
  quic::QuicDatagram datagram = co_await connection_->ReceiveDatagramAsync(std::move(cancel));
  // Read before the move below, since the order in which call arguments are evaluated is not
  // fixed.
  const auto length = static_cast<std::int32_t>(datagram.Memory().size());
  co_return P2PReceiveResult(std::move(datagram), length, timers_.Now());
}

asio::awaitable<void> QuicDatagramP2PLink::DisposeAsync() {
  // Only the first caller goes on. A later or concurrent one returns at once, possibly before the
  // close has finished.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  if (!owns_connection_) co_return;
  const auto self = shared_from_this();
  // The peer is told while the connection still works; disposing it first would leave nothing to
  // send the notice on.
  co_await detail::CloseDirectConnectionAsync(*connection_, timers_);
  co_await connection_->DisposeAsync();
}

}  // namespace morvane::p2p
