// What the session keeps per remote peer (P2PMultipathSession::PeerState):
// its links in attachment order, its reliable frames in flight, and the
// receive side of its reliable stream (the reorder buffer and the next
// sequence number to deliver).
//
// Reliable messages leave in sequence order even when consecutive frames
// arrive on different links: acceptance moves what it releases, in order, to
// a ready list under the lock, and one receive loop at a time (the one whose
// acceptance found nobody delivering) drains that list into the inbound
// queue. What is ready but not yet delivered counts against the window, so a
// full inbound queue bounds it as it bounds the reorder buffer.
//
// Locks: `Mutex()` guards the link list, the reorder buffer, the ready list
// and the next expected sequence number; the pending map has a small lock of its own, and
// each pending frame another. No code holds two of them at once, and none
// is held across a send or a wait. Removal from the pending map decides who
// releases the frame's in-flight slot: only the remover does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "p2p/protocol/p2p_message.h"
#include "p2p/session/p2p_link_state.h"
#include "p2p/session/p2p_pending_frame.h"
#include "runtime/async_semaphore.h"

namespace morvane::p2p {

class P2PPeerState {
 public:
  using PendingEntry = std::pair<std::uint64_t, std::shared_ptr<P2PPendingFrame>>;

  P2PPeerState(std::uint64_t peer_id, std::int32_t max_in_flight)
      : PeerId(peer_id), InFlightSlots(max_in_flight, max_in_flight) {}
  P2PPeerState(const P2PPeerState&) = delete;
  P2PPeerState& operator=(const P2PPeerState&) = delete;

  std::mutex& Mutex() noexcept { return mutex_; }
  // Under Mutex().
  std::vector<std::shared_ptr<P2PLinkState>>& LinksLocked() noexcept { return links_; }
  bool ReorderBufferEmptyLocked() const noexcept { return reorder_buffer_.empty() && ready_.empty(); }

  std::int32_t LinkCount();
  std::vector<std::shared_ptr<P2PLinkState>> SnapshotLinks();
  // The same into `links` (its memory reused).
  void SnapshotLinks(std::vector<std::shared_ptr<P2PLinkState>>& links);

  struct Acceptance {
    bool Acknowledge = false;  // the sender gets an acknowledgement
    bool Deliver = false;      // the caller delivers: TakeReady until it gives false
  };
  // In-order acceptance of reliable message `sequence` with a window of
  // `window` messages. A message that would have to wait is also refused
  // (not acknowledged, so the sender sends it again) when the messages held
  // (buffered and ready) and it would exceed `window_bytes` payload bytes;
  // the next expected message is always taken.
  Acceptance AcceptReliable(P2PMessage message, std::uint64_t sequence, std::int32_t window,
                            std::size_t window_bytes = SIZE_MAX);
  // Payload bytes of the messages held (buffered and ready).
  std::size_t HeldBytes();
  // The next ready message, in sequence order. False when there is none: the
  // caller's turn to deliver has ended.
  bool TakeReady(P2PMessage& message);
  // A delivery that failed: what is ready is disposed and the turn ends.
  void AbandonReady();
  // The generation reset of the receive side: the buffer is emptied and
  // delivery starts again at 1. Under Mutex().
  void ResetReceiveLocked() noexcept;
  std::uint64_t NextExpectedSequence();

  // The pending map.
  bool TryAddPending(std::uint64_t sequence, std::shared_ptr<P2PPendingFrame> frame);
  std::shared_ptr<P2PPendingFrame> TryRemovePending(std::uint64_t sequence);
  // Removes the entry only if it still holds `frame`.
  bool TryRemovePending(std::uint64_t sequence, const P2PPendingFrame& frame);
  // The first entry at or after `sequence`, left in place; none past the end.
  bool NextPending(std::uint64_t sequence, PendingEntry& entry);
  bool PendingEmpty() const;
  std::size_t PendingCount() const;

  // Fails every pending frame, disposes every buffered message and the
  // in-flight semaphore (waiters fail with ObjectDisposedError).
  void Dispose();

  const std::uint64_t PeerId;
  runtime::AsyncSemaphore InFlightSlots;
  // The last reliable sequence number taken; the first of a generation is 1.
  std::atomic<std::uint64_t> NextSendSequence{0};

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<P2PLinkState>> links_;
  std::map<std::uint64_t, P2PMessage> reorder_buffer_;
  std::deque<P2PMessage> ready_;
  std::size_t held_bytes_ = 0;  // payload lengths of reorder_buffer_ and ready_
  bool delivering_ = false;
  std::uint64_t next_expected_sequence_ = 1;

  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<P2PPendingFrame>> pending_;
};

}  // namespace morvane::p2p
