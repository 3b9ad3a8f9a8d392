/*
 * Guards one frame's buffer through alternating sends and waits. Construction or a Retry outcome
 * opens a send and CompleteSend closes it, setting the next due time. Acknowledge and
 * FailAndDispose may come at any point between, and whichever call finds the frame finished with
 * no send open moves the buffer out.
 */
#include "p2p/session/p2p_pending_frame.h"

#include <limits>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"

namespace morvane::p2p {
namespace {

std::int64_t SaturatingAdd(std::int64_t now, std::chrono::nanoseconds delay) noexcept {
  const std::int64_t ticks = delay.count() <= 0 ? 0 : Clock::ToTicks(delay);
  // Subtracting from the maximum avoids overflow: with now 5 below the maximum and 10 ticks to
  // add, the result is the maximum. A zero or negative delay adds nothing.
  if (now > std::numeric_limits<std::int64_t>::max() - ticks) return std::numeric_limits<std::int64_t>::max();
  return now + ticks;
}

}  // namespace

P2PPendingFrame::P2PPendingFrame(std::uint64_t sequence, P2POwnedBuffer buffer, std::int64_t now) noexcept
    : buffer_(std::move(buffer)), next_retry_time_(now), sequence_(sequence) {}

ByteSpan P2PPendingFrame::Memory() const {
  std::lock_guard lock(mutex_);
  if (released_ || buffer_.IsDisposed()) throw ObjectDisposedError("PendingFrame");
  return buffer_.Memory();
}

P2PPendingFrame::RetryOutcome P2PPendingFrame::TryBeginRetry(std::int64_t now, std::int32_t maximum_retries,
                                                             std::int32_t& retry_count) {
  std::lock_guard lock(mutex_);
  if (released_ || acknowledged_ || sending_ || now < next_retry_time_) return RetryOutcome::NotDue;
  // With a maximum of 3, three calls return Retry with counts 1, 2 and 3, and the next due call
  // returns Exhausted without changing the frame.
  if (retry_count_ >= maximum_retries) return RetryOutcome::Exhausted;
  ++retry_count_;
  sending_ = true;
  retry_count = retry_count_;
  return RetryOutcome::Retry;
}

void P2PPendingFrame::CompleteSend(std::int64_t now, std::chrono::nanoseconds delay) {
  P2POwnedBuffer to_return;
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
    next_retry_time_ = SaturatingAdd(now, delay);
    if ((acknowledged_ || released_) && !buffer_.IsDisposed()) {
      released_ = true;
      to_return = std::move(buffer_);
    }
  }
}

void P2PPendingFrame::Acknowledge() {
  P2POwnedBuffer to_return;
  {
    std::lock_guard lock(mutex_);
    acknowledged_ = true;
    // During a send only the acknowledged flag is set, so Memory() still works for the sender
    // until CompleteSend releases the buffer.
    if (!sending_ && !released_) {
      released_ = true;
      to_return = std::move(buffer_);
    }
  }
}

void P2PPendingFrame::FailAndDispose() {
  P2POwnedBuffer to_return;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    // Mid-send the buffer stays in place, so a span already obtained remains valid, though new
    // Memory() calls throw.
    if (!sending_) to_return = std::move(buffer_);
  }
}

bool P2PPendingFrame::IsReleased() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool P2PPendingFrame::IsAcknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

std::int32_t P2PPendingFrame::RetryCount() const {
  std::lock_guard lock(mutex_);
  return retry_count_;
}

std::int64_t P2PPendingFrame::NextRetryTime() const {
  std::lock_guard lock(mutex_);
  return next_retry_time_;
}

}  // namespace morvane::p2p
