/*
 * Turns packet arrivals and clock ticks into ACK requests, and requests into ACK frames. A caller
 * records a packet with OnPacketReceived first and then, if it is ack-eliciting, calls
 * OnAckElicitingReceived, which uses the order verdict left by the first call. Both that call and
 * RequestIfDue raise one shared flag, which TakeAck lowers before writing.
 */
#include "quic/recovery/ack_tracker.h"

#include <utility>

namespace morvane::quic {

std::int64_t AckTracker::LargestReceived() const {
  std::lock_guard lock(mutex_);
  return received_.Largest();
}

AckTracker::Received AckTracker::OnPacketReceived(std::int64_t packet_number) {
  std::lock_guard lock(mutex_);
  // Read before Add, which may raise the largest. After 5, packet 8 is out of order since 8 > 5 +
  // 1; a first packet 0 is in order, since before is -1.
  const std::int64_t before = received_.Largest();
  Received result;
  result.Fresh = received_.Add(packet_number);
  result.Highest = result.Fresh && packet_number > before;
  result.OutOfOrder = result.Fresh && (!result.Highest || packet_number > before + 1);
  last_out_of_order_ = result.OutOfOrder;
  return result;
}

AckTracker::AckEliciting AckTracker::OnAckElicitingReceived(std::int64_t now) {
  std::lock_guard lock(mutex_);
  const bool first = pending_ack_eliciting_++ == 0;
  if (first) first_pending_time_ = now;
  last_ack_eliciting_time_ = now;
  // A new packet cancels the repeat, even one already requested; that request then serves this
  // packet.
  repeat_due_ = kNever;
  repeating_ = false;
  const bool out_of_order = std::exchange(last_out_of_order_, false);
  if (pending_ack_eliciting_ >= 2 || out_of_order) {
    return RequestAckUnsafe() ? AckEliciting::kRequested : AckEliciting::kNone;
  }
  return first ? AckEliciting::kDelayStarted : AckEliciting::kNone;
}

bool AckTracker::RequestIfDue(std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (pending_ack_eliciting_ == 0 && repeat_due_ != kNever && now >= repeat_due_) {
    // The due time stays set until TakeAck; further calls return false because the flag is already
    // up.
    repeating_ = true;
    return RequestAckUnsafe();
  }
  if (pending_ack_eliciting_ == 0 || first_pending_time_ == 0) return false;
  if (now - first_pending_time_ < kAckDelayTicks) return false;
  return RequestAckUnsafe();
}

std::int64_t AckTracker::AckDueTime() const {
  if (AckRequested()) return kNever;
  std::lock_guard lock(mutex_);
  if (pending_ack_eliciting_ == 0 || first_pending_time_ == 0) return kNever;
  return first_pending_time_ + kAckDelayTicks;
}

std::int64_t AckTracker::RepeatDueTime() const {
  if (AckRequested()) return kNever;
  std::lock_guard lock(mutex_);
  return pending_ack_eliciting_ == 0 ? repeat_due_ : kNever;
}

std::int64_t AckTracker::PendingAckEliciting() const {
  std::lock_guard lock(mutex_);
  return pending_ack_eliciting_;
}

bool AckTracker::TakeAck(QuicFrameWriter& writer) {
  // Lowered before locking, so a packet counted from here on can raise it again and its request is
  // not lost.
  if (!requested_.exchange(false, std::memory_order_acq_rel)) return false;
  std::lock_guard lock(mutex_);
  if (pending_ack_eliciting_ == 0) {
    // Only the repeat is sent without a packet waiting, and only once.
    const bool repeat = std::exchange(repeating_, false);
    repeat_due_ = kNever;
    return repeat && WriteAckFrameLocked(writer);
  }
  // On failure the count and first pending time stay, so RequestIfDue can ask again.
  if (!WriteAckFrameLocked(writer)) return false;
  repeat_due_ = pending_ack_eliciting_ >= kRepeatedBurst ? last_ack_eliciting_time_ + kAckDelayTicks : kNever;
  pending_ack_eliciting_ = 0;
  first_pending_time_ = 0;
  return true;
}

bool AckTracker::WriteAckFrame(QuicFrameWriter& writer) const {
  std::lock_guard lock(mutex_);
  return WriteAckFrameLocked(writer);
}

bool AckTracker::WriteAckFrameLocked(QuicFrameWriter& writer) const {
  if (received_.Empty()) return false;
  // A write that does not fit writes nothing, so the single range goes
  // where the whole set would have.
  return writer.WriteAck(received_) || writer.WriteAck(static_cast<std::uint64_t>(received_.Largest()), 0);
}

}  // namespace morvane::quic
