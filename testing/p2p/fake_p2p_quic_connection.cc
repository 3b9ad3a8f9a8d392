/*
 * Stands in for a QUIC connection with queues in memory: sent datagrams wait in a priority or a
 * normal queue until a test takes them, and what a test delivers comes out of
 * ReceiveDatagramAsync. Both send paths first check that the connection is open and the payload
 * fits. Closing takes effect once, whether it starts from CloseAsync, DisposeAsync or the
 * destructor, and ends all three queues. The close and notice codes are guarded by mutex_.
 */
#include "testing/p2p/fake_p2p_quic_connection.h"

#include <utility>

#include "common/errors.h"
#include "quic/memory/pooled_segment.h"

namespace morvane::p2p::testing {

FakeP2PQuicConnection::FakeP2PQuicConnection(Options options)
    : options_(std::move(options)),
      maximum_datagram_(options_.MaximumDatagramPayloadSize),
      priority_queue_(options_.PriorityQueueCapacity),
      normal_queue_(options_.NormalQueueCapacity) {}

FakeP2PQuicConnection::~FakeP2PQuicConnection() { Close(0); }

void FakeP2PQuicConnection::ThrowIfClosed() const {
  if (!IsConnected()) throw InvalidOperationError("The connection is not established.");
}

void FakeP2PQuicConnection::CheckSize(ByteSpan payload) const {
  if (payload.size() > MaximumDatagramPayloadSize()) {
    throw ArgumentOutOfRangeError("The datagram is larger than the peer accepts.", "payload");
  }
}

// Attempts count from 1 and include those that throw or are refused. The hook runs before the
// checks, so a change it makes to the connection already affects this attempt. False means the
// chosen queue did not take the datagram.
bool FakeP2PQuicConnection::TrySendDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) {
  const int attempt = try_send_calls_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (BeforeTrySend) BeforeTrySend(attempt);
  ThrowIfClosed();
  CheckSize(payload);
  auto& queue = priority == quic::QuicDatagramPriority::High ? priority_queue_ : normal_queue_;
  return queue.TryWrite(Bytes(payload.begin(), payload.end()));
}

// An asio awaitable starts suspended, so the checks throw at the await and the caller must keep
// the payload's memory alive until then. Datagrams sent this way land in the normal queue.
asio::awaitable<void> FakeP2PQuicConnection::SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) {
  ThrowIfClosed();
  CheckSize(payload);
  co_await normal_queue_.WriteAsync(Bytes(payload.begin(), payload.end()), std::move(cancel));
}

asio::awaitable<quic::QuicDatagram> FakeP2PQuicConnection::ReceiveDatagramAsync(runtime::CancellationToken cancel) {
  Bytes datagram = co_await received_.ReadAsync(std::move(cancel));
  co_return quic::QuicDatagram(quic::PooledSegment::CopyFrom(datagram));
}

asio::awaitable<void> FakeP2PQuicConnection::CloseAsync(std::uint64_t error_code, std::string_view,
                                                        runtime::CancellationToken) {
  {
    std::lock_guard lock(mutex_);
    // Tells a close through CloseAsync from the others: CloseAsync(7) on an open connection sets
    // both codes to 7, but after Close(0) it changes neither. The scope ends before Close, which
    // takes mutex_ itself.
    if (IsConnected()) notice_code_ = error_code;
  }
  Close(error_code);
  co_return;
}

asio::awaitable<void> FakeP2PQuicConnection::DisposeAsync() {
  dispose_calls_.fetch_add(1, std::memory_order_acq_rel);
  Close(0);
  co_return;
}

void FakeP2PQuicConnection::Close(std::uint64_t error_code) {
  {
    std::lock_guard lock(mutex_);
    // The first close wins; later ones keep its code and do not complete the queues again.
    if (close_code_) return;
    close_code_ = error_code;
    closed_flag_.store(true, std::memory_order_release);
  }
  // Done after mutex_ is released, so a waiter woken from here can call CloseCode without blocking
  // on this thread.
  priority_queue_.CompleteWriting();
  normal_queue_.CompleteWriting();
  received_.CompleteWriting();
  closed_.TrySetResult();
}

// Writes straight to the queue, so neither the attempt count nor the hook is involved. TakeQueued
// makes room again.
void FakeP2PQuicConnection::FillPriorityQueue() {
  const std::uint8_t one = 1;
  while (priority_queue_.TryWrite(Bytes{one})) {
  }
}

std::optional<Bytes> FakeP2PQuicConnection::TakeQueued(quic::QuicDatagramPriority priority) {
  return (priority == quic::QuicDatagramPriority::High ? priority_queue_ : normal_queue_).TryRead();
}

// A datagram that the queue refuses is dropped without telling the caller.
void FakeP2PQuicConnection::Deliver(ByteSpan datagram) { received_.TryWrite(Bytes(datagram.begin(), datagram.end())); }

std::size_t FakeP2PQuicConnection::QueuedCount(quic::QuicDatagramPriority priority) const {
  return (priority == quic::QuicDatagramPriority::High ? priority_queue_ : normal_queue_).Count();
}

std::optional<std::uint64_t> FakeP2PQuicConnection::CloseCode() const {
  std::lock_guard lock(mutex_);
  return close_code_;
}

std::optional<std::uint64_t> FakeP2PQuicConnection::NoticeCode() const {
  std::lock_guard lock(mutex_);
  return notice_code_;
}

}  // namespace morvane::p2p::testing
