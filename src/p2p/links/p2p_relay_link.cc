/*
 * Carries frames over a relay without reading from a transport itself. Outgoing frames are checked
 * and handed to the send_ delegate; incoming ones are pushed in through DeliverAsync, copied into
 * queue_ and taken out by ReceiveAsync. disposed_ turns away new sends and deliveries, and
 * DisposeAsync ends the queue, releases what is left in it and signals closed_.
 */
#include "p2p/links/p2p_relay_link.h"

#include <utility>

#include "common/errors.h"
#include "p2p/links/p2p_link_support.h"
#include "p2p/protocol/p2p_owned_buffer.h"

namespace morvane::p2p {
namespace {

constexpr const char* kObjectName = "P2PRelayLink";

}  // namespace

std::shared_ptr<P2PRelayLink> P2PRelayLink::Create(std::string id, P2PTransportKind kind,
                                                   std::int32_t maximum_packet_size,
                                                   std::int32_t receive_queue_capacity, SendDelegate send,
                                                   runtime::TimerSource& timers) {
  if (kind != P2PTransportKind::QuicRelay && kind != P2PTransportKind::QuicDatagramRelay) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "kind");
  }
  // Checked while still signed: a negative capacity cast to size_t below would become a huge one.
  if (receive_queue_capacity < 1) {
    throw ArgumentOutOfRangeError("The capacity must be at least 1.", "capacity");
  }
  return std::make_shared<P2PRelayLink>(Private{}, std::move(id), kind, maximum_packet_size,
                                        static_cast<std::size_t>(receive_queue_capacity), std::move(send), timers);
}

P2PRelayLink::P2PRelayLink(Private, std::string id, P2PTransportKind kind, std::int32_t maximum_packet_size,
                           std::size_t receive_queue_capacity, SendDelegate send, runtime::TimerSource& timers)
    : id_(std::move(id)),
      kind_(kind),
      maximum_packet_size_(maximum_packet_size),
      send_(std::move(send)),
      timers_(timers),
      queue_(receive_queue_capacity) {}

asio::awaitable<void> P2PRelayLink::SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                              runtime::CancellationToken cancel) {
  // Tested before the size, so a disposed link reports ObjectDisposedError even for an oversized
  // frame.
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
  detail::CheckFrameSize(frame, maximum_packet_size_);
  // Keeps the link, and with it send_, alive while the send is suspended. The coroutine body runs
  // only once awaited, so the caller must hold the link until then.
  const auto self = shared_from_this();
  co_await send_(frame, traffic_class, std::move(cancel));
}

asio::awaitable<P2PReceiveResult> P2PRelayLink::ReceiveAsync(runtime::CancellationToken cancel) {
  const auto self = shared_from_this();
  co_return co_await queue_.ReadAsync(std::move(cancel));
}

asio::awaitable<void> P2PRelayLink::DeliverAsync(ByteSpan frame, runtime::CancellationToken cancel) {
  // An oversized incoming frame is dropped silently, where SendAsync would throw: the deliverer
  // sees a normal return.
  if (maximum_packet_size_ < 0 || frame.size() > static_cast<std::size_t>(maximum_packet_size_)) co_return;
  if (disposed_.load(std::memory_order_acquire)) co_return;
  const auto self = shared_from_this();
  // The span's bytes belong to the caller, while the queued frame may be read long after this
  // call.
  P2POwnedBuffer copy = P2POwnedBuffer::CopyFrom(frame);
  // Read before the move below empties copy.
  const std::int32_t length = copy.Length();
  // A refused write destroys the result, and the copy with it.
  co_await queue_.WriteAsync(P2PReceiveResult(std::move(copy), length, timers_.Now()), std::move(cancel));
}

asio::awaitable<void> P2PRelayLink::DisposeAsync() {
  // The exchange lets one caller do the teardown; a later or concurrent one returns at once,
  // possibly before the queue is drained.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  // Writing ends before the drain, so that a delivery already past its disposed_ check cannot add
  // a frame behind it.
  queue_.CompleteWriting();
  while (std::optional<P2PReceiveResult> left = queue_.TryRead()) left->Dispose();
  // Signalled last, so whoever waits on closed_ resumes after the leftover buffers were released.
  closed_.TrySetResult();
}

}  // namespace morvane::p2p
