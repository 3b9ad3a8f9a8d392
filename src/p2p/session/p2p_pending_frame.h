// One reliable frame sent to a peer and not yet acknowledged or given up,
// kept for retransmission (P2PMultipathSession::PendingFrame).
//
// The frame's buffer goes back to the pool exactly once, and never while a
// send of it is in progress: a frame acknowledged or failed during a send
// gives its buffer back when that send ends (CompleteSend). Every member
// takes the frame's own lock; the buffer is returned after the lock is
// released. Times are clock timestamps passed in by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/bytes.h"
#include "p2p/protocol/p2p_owned_buffer.h"

namespace morvane::p2p {

class P2PPendingFrame {
 public:
  enum class RetryOutcome {
    NotDue,     // released, acknowledged, being sent, or its time has not come
    Retry,      // marked as being sent: the caller sends it, then CompleteSend
    Exhausted,  // MaximumRetries reached: the caller gives it up
  };

  // Created as being sent (the first send), due at once.
  P2PPendingFrame(std::uint64_t sequence, P2POwnedBuffer buffer, std::int64_t now) noexcept;
  P2PPendingFrame(const P2PPendingFrame&) = delete;
  P2PPendingFrame& operator=(const P2PPendingFrame&) = delete;

  std::uint64_t Sequence() const noexcept { return sequence_; }

  // The encoded frame. ObjectDisposedError naming "PendingFrame" once the
  // buffer is released. Valid for as long as the caller's send of it is in
  // progress.
  ByteSpan Memory() const;

  // On Retry, `retry_count` receives the retransmissions so far, this one
  // included.
  RetryOutcome TryBeginRetry(std::int64_t now, std::int32_t maximum_retries, std::int32_t& retry_count);
  // Ends a send of the frame: the next retry is due `delay` after `now`
  // (saturating). Returns the buffer if the frame was acknowledged or
  // released meanwhile.
  void CompleteSend(std::int64_t now, std::chrono::nanoseconds delay);
  // The peer acknowledged the frame.
  void Acknowledge();
  // The frame is given up. A sender that fails its own send ends it first
  // (CompleteSend), so the buffer is returned at once.
  void FailAndDispose();

  // What tests look at.
  bool IsReleased() const;
  bool IsAcknowledged() const;
  std::int32_t RetryCount() const;
  std::int64_t NextRetryTime() const;

 private:
  mutable std::mutex mutex_;
  P2POwnedBuffer buffer_;
  std::int64_t next_retry_time_;
  const std::uint64_t sequence_;
  std::int32_t retry_count_ = 0;
  bool sending_ = true;
  bool acknowledged_ = false;
  bool released_ = false;
};

}  // namespace morvane::p2p
