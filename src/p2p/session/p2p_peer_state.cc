/*
 * Takes in reliable messages in any order and releases them in sequence, while separately tracking
 * sent frames that await acknowledgement. A received message goes through AcceptReliable into the
 * reorder buffer, moves to the ready list once no gap precedes it, and leaves through TakeReady.
 * The byte count follows a message from acceptance until it is taken, abandoned, reset or
 * disposed.
 */
#include "p2p/session/p2p_peer_state.h"

namespace morvane::p2p {

std::int32_t P2PPeerState::LinkCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::int32_t>(links_.size());
}

std::vector<std::shared_ptr<P2PLinkState>> P2PPeerState::SnapshotLinks() {
  std::lock_guard lock(mutex_);
  return links_;
}

void P2PPeerState::SnapshotLinks(std::vector<std::shared_ptr<P2PLinkState>>& links) {
  std::lock_guard lock(mutex_);
  links.assign(links_.begin(), links_.end());
}

P2PPeerState::Acceptance P2PPeerState::AcceptReliable(P2PMessage message, std::uint64_t sequence, std::int32_t window,
                                                      std::size_t window_bytes) {
  std::lock_guard lock(mutex_);
  const std::uint64_t next = next_expected_sequence_;
  // With next 5 and window 4, sequences 5 to 8 pass the range check and 9 is refused. The earlier
  // test for old sequences keeps the unsigned subtraction from wrapping.
  const auto width = static_cast<std::uint64_t>(window);
  // Already delivered: the acknowledgement was lost, so acknowledge again.
  if (sequence < next) return {true, false};
  // Too far ahead, or no room: the sender retransmits once the window moves.
  if (sequence - next >= width) return {false, false};
  if (reorder_buffer_.size() + ready_.size() >= width) return {false, false};
  // Read before the move into the buffer below, which gives the message away.
  const auto length = static_cast<std::size_t>(message.Length());
  // Memory is bounded too, or a peer that opens a gap could pin a window
  // of full-size messages; the next expected one always fits, as it
  // releases itself at once.
  if (sequence != next && (held_bytes_ > window_bytes || length > window_bytes - held_bytes_)) {
    // A copy already buffered is still acknowledged, since the first one is held and will be
    // delivered.
    return {reorder_buffer_.contains(sequence), false};
  }
  // A duplicate of a buffered message is dropped with `message`.
  if (!reorder_buffer_.try_emplace(sequence, std::move(message)).second) return {true, false};
  held_bytes_ += length;
  const std::size_t ready_before = ready_.size();
  // If 6 and 7 are buffered and 5 arrives, all three move to the ready list and the next expected
  // becomes 8. Held bytes stay the same because the messages only change container.
  for (auto first = reorder_buffer_.begin(); first != reorder_buffer_.end() && first->first == next_expected_sequence_;
       first = reorder_buffer_.begin()) {
    ready_.push_back(std::move(first->second));
    reorder_buffer_.erase(first);
    ++next_expected_sequence_;
  }
  // Only one caller gets the delivery turn. The flag is cleared under the same lock that sees the
  // ready list empty, so a message released later either reaches the running drain or starts a new
  // turn.
  const bool deliver = ready_.size() > ready_before && !delivering_;
  if (deliver) delivering_ = true;
  return {true, deliver};
}

bool P2PPeerState::TakeReady(P2PMessage& message) {
  std::lock_guard lock(mutex_);
  if (ready_.empty()) {
    delivering_ = false;
    return false;
  }
  message = std::move(ready_.front());
  ready_.pop_front();
  held_bytes_ -= static_cast<std::size_t>(message.Length());
  return true;
}

std::size_t P2PPeerState::HeldBytes() {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

void P2PPeerState::AbandonReady() {
  // Declared outside the locked block so the messages are destroyed after the mutex is released.
  std::deque<P2PMessage> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned.swap(ready_);
    for (const P2PMessage& message : abandoned) held_bytes_ -= static_cast<std::size_t>(message.Length());
    delivering_ = false;
  }
}

void P2PPeerState::ResetReceiveLocked() noexcept {
  // Messages already in the ready list stay there, so only the buffered lengths are subtracted.
  for (const auto& [sequence, message] : reorder_buffer_) held_bytes_ -= static_cast<std::size_t>(message.Length());
  reorder_buffer_.clear();
  next_expected_sequence_ = 1;
}

std::uint64_t P2PPeerState::NextExpectedSequence() {
  std::lock_guard lock(mutex_);
  return next_expected_sequence_;
}

bool P2PPeerState::TryAddPending(std::uint64_t sequence, std::shared_ptr<P2PPendingFrame> frame) {
  std::lock_guard lock(pending_mutex_);
  return pending_.try_emplace(sequence, std::move(frame)).second;
}

std::shared_ptr<P2PPendingFrame> P2PPeerState::TryRemovePending(std::uint64_t sequence) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(sequence);
  if (found == pending_.end()) return nullptr;
  auto frame = std::move(found->second);
  pending_.erase(found);
  return frame;
}

bool P2PPeerState::TryRemovePending(std::uint64_t sequence, const P2PPendingFrame& frame) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(sequence);
  // Comparing the pointer keeps a caller with an old frame from removing another one stored under
  // the same sequence.
  if (found == pending_.end() || found->second.get() != &frame) return false;
  pending_.erase(found);
  return true;
}

bool P2PPeerState::NextPending(std::uint64_t sequence, PendingEntry& entry) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.lower_bound(sequence);
  if (found == pending_.end()) return false;
  // The copied shared pointer keeps the frame alive even if another thread removes the entry.
  // Passing the returned sequence plus one continues the walk.
  entry = *found;
  return true;
}

bool P2PPeerState::PendingEmpty() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.empty();
}

std::size_t P2PPeerState::PendingCount() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void P2PPeerState::Dispose() {
  std::map<std::uint64_t, std::shared_ptr<P2PPendingFrame>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping first lets each frame be failed without holding the map lock, and makes later
    // removals find nothing.
    pending.swap(pending_);
  }
  for (auto& [sequence, frame] : pending) frame->FailAndDispose();
  std::map<std::uint64_t, P2PMessage> buffered;
  std::deque<P2PMessage> ready;
  {
    std::lock_guard lock(mutex_);
    buffered.swap(reorder_buffer_);
    ready.swap(ready_);
    held_bytes_ = 0;
  }
  InFlightSlots.Dispose();
}

}  // namespace morvane::p2p
