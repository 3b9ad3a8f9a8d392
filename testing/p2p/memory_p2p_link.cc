/*
 * Joins two link ends through a shared Path that holds one bounded queue for each direction. A
 * send copies the frame, stamps it and puts it in the queue the other end receives from. Each end
 * can be disposed or dropped alone, or both can be cut at once; the error that completes a queue
 * tells its reader which of these happened. Closing the other end goes through the raw pointers in
 * Path, which are used only under its mutex.
 */
#include "testing/p2p/memory_p2p_link.h"

#include <exception>
#include <mutex>

#include "common/errors.h"
#include "p2p/protocol/p2p_owned_buffer.h"

namespace morvane::p2p::testing {

// What both ends share: one queue per direction, and the two ends (not
// owned) so that one end can close the other while both live.
struct MemoryP2PLink::Path {
  // Each capacity bounds what its end has yet to receive: a's QueueCapacity limits the frames b
  // can have outstanding, not a's own sends.
  Path(std::size_t to_a_capacity, std::size_t to_b_capacity) : to_a(to_a_capacity), to_b(to_b_capacity) {}

  runtime::AsyncQueue<P2PReceiveResult> to_a;
  runtime::AsyncQueue<P2PReceiveResult> to_b;
  // Guards the two pointers below. An end clears its pointer under this lock before its members go
  // away, so a non-null pointer read under the lock stays valid until the lock is released.
  std::mutex mutex;
  MemoryP2PLink* a = nullptr;
  MemoryP2PLink* b = nullptr;
  std::atomic<bool> severed{false};
};

std::pair<std::shared_ptr<MemoryP2PLink>, std::shared_ptr<MemoryP2PLink>> MemoryP2PLink::CreatePair(
    Options a, std::optional<Options> b) {
  if (!b) {
    // Seen from the other end, the local and remote end points trade places; the other options are
    // shared as they are, the clock pointer included.
    b = a;
    std::swap(b->LocalEndPoint, b->RemoteEndPoint);
  }
  auto path = std::make_shared<Path>(a.QueueCapacity, b->QueueCapacity);
  std::shared_ptr<MemoryP2PLink> end_a(new MemoryP2PLink(std::move(a), path, true));
  std::shared_ptr<MemoryP2PLink> end_b(new MemoryP2PLink(std::move(*b), path, false));
  {
    std::lock_guard lock(path->mutex);
    path->a = end_a.get();
    path->b = end_b.get();
  }
  return {std::move(end_a), std::move(end_b)};
}

MemoryP2PLink::MemoryP2PLink(Options options, std::shared_ptr<Path> path, bool is_a)
    : options_(std::move(options)), path_(std::move(path)), is_a_(is_a) {}

MemoryP2PLink::~MemoryP2PLink() {
  // A dropped end behaves as a disposed one towards its peer.
  std::lock_guard lock(path_->mutex);
  (is_a_ ? path_->a : path_->b) = nullptr;
  // Still under the lock, so the peer cannot finish its own destructor while its closed_ is being
  // completed.
  if (MemoryP2PLink* peer = is_a_ ? path_->b : path_->a) peer->closed_.TrySetResult();
  Outbound().CompleteWriting(std::make_exception_ptr(EndOfStreamError()));
}

// The only two places that map an end to its queues; the same Path is read in mirror image by each
// end.
runtime::AsyncQueue<P2PReceiveResult>& MemoryP2PLink::Inbound() const { return is_a_ ? path_->to_a : path_->to_b; }
runtime::AsyncQueue<P2PReceiveResult>& MemoryP2PLink::Outbound() const { return is_a_ ? path_->to_b : path_->to_a; }

bool MemoryP2PLink::IsConnected() const noexcept {
  // The last test also covers a peer that was disposed or dropped, since that completes closed_
  // here without setting either flag.
  return !disposed_.load(std::memory_order_acquire) && !path_->severed.load(std::memory_order_acquire) &&
         !closed_.IsCompleted();
}

asio::awaitable<void> MemoryP2PLink::SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                               runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("MemoryP2PLink");
  // The limit itself is allowed: with the default of 65592 bytes, a frame of 65592 passes and one
  // of 65593 throws.
  if (frame.size() > static_cast<std::size_t>(options_.MaximumPacketSize)) {
    throw ArgumentOutOfRangeError("The frame exceeds the link's maximum packet size.", "frame");
  }
  P2POwnedBuffer copy = P2POwnedBuffer::CopyFrom(frame);
  // Read before the move below; the order in which call arguments are evaluated is not fixed, so
  // the two cannot share one expression.
  const auto length = copy.Length();
  // Stamped before the wait for room, so time spent held up by a full queue counts towards the
  // frame's age.
  P2PReceiveResult result(std::move(copy), length, options_.TimeSource->GetTimestamp());
  try {
    co_await Outbound().WriteAsync(std::move(result), cancel);
  } catch (const ChannelClosedError&) {
    throw IoError("The memory link is closed.");
  }
  // The class is stored before the count goes up, so a test that sees the new count does not read
  // an older class.
  last_class_.store(static_cast<std::uint8_t>(traffic_class), std::memory_order_release);
  sent_frames_.fetch_add(1, std::memory_order_acq_rel);
}

// Disposal, an oversized frame and a queue that refuses the frame all give false, and none of them
// touches the counters.
bool MemoryP2PLink::TrySend(ByteSpan frame, P2PTrafficClass traffic_class) {
  if (disposed_.load(std::memory_order_acquire)) return false;
  if (frame.size() > static_cast<std::size_t>(options_.MaximumPacketSize)) return false;
  P2POwnedBuffer copy = P2POwnedBuffer::CopyFrom(frame);
  const auto length = copy.Length();
  if (!Outbound().TryWrite(P2PReceiveResult(std::move(copy), length, options_.TimeSource->GetTimestamp()))) {
    return false;
  }
  last_class_.store(static_cast<std::uint8_t>(traffic_class), std::memory_order_release);
  sent_frames_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

namespace {

// A disposed link's receive: it fails when awaited, as a wait would.
asio::awaitable<P2PReceiveResult> DisposedReceiveAsync() {
  throw ObjectDisposedError("MemoryP2PLink");
  // Never reached, but it makes this function a coroutine; without it the error would be thrown at
  // the call and not at the await.
  co_return P2PReceiveResult();
}

}  // namespace

// The queue's own wait, handed on: a coroutine around it would cost a frame
// for every frame received.
asio::awaitable<P2PReceiveResult> MemoryP2PLink::ReceiveAsync(runtime::CancellationToken cancel) {
  // Checked when called, not when awaited. A disposal after this point reaches the receive through
  // the error that completes the inbound queue.
  if (disposed_.load(std::memory_order_acquire)) return DisposedReceiveAsync();
  return Inbound().ReadAsync(std::move(cancel));
}

asio::awaitable<void> MemoryP2PLink::DisposeAsync() {
  // Only the first call does the work; later ones return at once.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  // The two queues end with different errors: this end's receives report its own disposal, the
  // peer's report the end of the stream.
  Inbound().CompleteWriting(std::make_exception_ptr(ObjectDisposedError("MemoryP2PLink")));
  Outbound().CompleteWriting(std::make_exception_ptr(EndOfStreamError()));
  closed_.TrySetResult();
  std::lock_guard lock(path_->mutex);
  if (MemoryP2PLink* peer = is_a_ ? path_->b : path_->a) peer->closed_.TrySetResult();
}

void MemoryP2PLink::Sever() {
  // Set before the queues are completed, so a receive that fails because of the cut already finds
  // IsConnected false.
  path_->severed.store(true, std::memory_order_release);
  const auto error = std::make_exception_ptr(IoError("The memory link was severed."));
  path_->to_a.CompleteWriting(error);
  path_->to_b.CompleteWriting(error);
  std::lock_guard lock(path_->mutex);
  // A null pointer means that end was already destroyed.
  if (path_->a != nullptr) path_->a->closed_.TrySetResult();
  if (path_->b != nullptr) path_->b->closed_.TrySetResult();
}

}  // namespace morvane::p2p::testing
