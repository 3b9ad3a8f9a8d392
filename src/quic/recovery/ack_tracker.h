// What the receiving side of a connection owes its peer in acknowledgements:
// the packet numbers received (an AckRangeSet, which is also the receive
// path's duplicate check), how many ack-eliciting packets wait for an ACK
// and since when, and whether the send loop has been asked for one.
//
// How it works
// ------------
// Every packet that passes decryption is recorded, ack-eliciting or not, so
// that ACKs cover all of them; only ack-eliciting packets are counted as
// waiting. The second one waiting asks for an ACK at once; a lone one waits
// kAckDelayTicks from its arrival, and the deadline loop asks for it then
// (RequestIfDue). A packet that arrives out of order (below the largest
// received, or above it with numbers missing between) asks at once too, so
// the sender hears of a gap without waiting for a second packet or the
// delay. An ACK that answered a burst (kRepeatedBurst ack-eliciting packets
// or more) may be the only one its sender gets, and when it is lost the
// sender, its window full, waits for the probe time-out; so when no
// ack-eliciting packet follows within kAckDelayTicks of the last one it
// acknowledged, that ACK is sent once more (RepeatDueTime).
// The ACK-only packet takes the request (TakeAck): its frame carries
// the largest packet number, an ACK delay of 0 and the ranges newest first,
// as many as fit the room given, else the largest alone; the count and the
// first pending time are cleared then. A request taken when
// nothing waits, or when not even the largest fits, is used up all the same.
//
// Times are clock ticks passed in; the tracker reads no clock. A first
// pending time of 0 counts as unset, as it did in the connection.
//
// Threads. The process loop records packets, the deadline loop asks for
// delayed ACKs, the send loop builds them and anyone may read. One mutex
// guards the ranges, the count and the first pending time; it is held only
// inside these calls and never while calling out. The request flag is an
// atomic beside it, so a send pass sees at a glance that nothing was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "common/clock.h"
#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_frame_writer.h"

namespace morvane::quic {

class AckTracker {
 public:
  // How long a lone ack-eliciting packet waits for its ACK.
  static constexpr std::int64_t kAckDelayTicks = Clock::kTimestampFrequency / 100;
  // An ACK of at least this many ack-eliciting packets is repeated when the
  // sender goes quiet after it.
  static constexpr std::int64_t kRepeatedBurst = 3;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  struct Received {
    // Not seen before (nor at or below the floor of trimmed ranges).
    bool Fresh = false;
    // Fresh and above every packet number received before.
    bool Highest = false;
    // Fresh and either below the largest received or above it with packet
    // numbers missing in between.
    bool OutOfOrder = false;
  };

  // What counting an ack-eliciting packet asks of the caller.
  enum class AckEliciting {
    kNone,
    // The first packet waiting: the delayed ACK has a new due time
    // (AckDueTime) for the deadline loop.
    kDelayStarted,
    // The request flag was clear and is set now: wake the send loop.
    kRequested,
  };

  AckTracker() = default;
  AckTracker(const AckTracker&) = delete;
  AckTracker& operator=(const AckTracker&) = delete;

  // The largest packet number received; -1 before any.
  std::int64_t LargestReceived() const;
  // Records a received packet number.
  Received OnPacketReceived(std::int64_t packet_number);
  // Counts one ack-eliciting packet received at `now`: the packet recorded
  // last. When that one came out of order the ACK is asked for at once.
  AckEliciting OnAckElicitingReceived(std::int64_t now);
  // Sets the request flag when the delayed ACK is due at `now`; true when
  // it was clear, and the caller then wakes the send loop.
  bool RequestIfDue(std::int64_t now);
  // When the delayed ACK is due; kNever when nothing waits for one or it
  // has been asked for already.
  std::int64_t AckDueTime() const;
  // When the last ACK taken is sent once more, unless an ack-eliciting
  // packet comes first; kNever when none is to be repeated or it has been
  // asked for already. RequestIfDue asks for it.
  std::int64_t RepeatDueTime() const;
  // Ack-eliciting packets received since the last ACK-only packet.
  std::int64_t PendingAckEliciting() const;
  bool AckRequested() const noexcept { return requested_.load(std::memory_order_acquire); }

  // For the ACK-only packet: takes the request, and when packets wait for
  // it writes their ACK frame (as WriteAckFrame) and clears the count and
  // the first pending time. False, with nothing written, when none was
  // asked for, nothing waits or the frame does not fit.
  bool TakeAck(QuicFrameWriter& writer);
  // Writes the ACK frame of everything received into `writer`: the ranges
  // newest first as many as fit, else the largest alone with a first range
  // of 0. Clears nothing. False, with nothing written, when nothing was
  // received or not even that fits.
  bool WriteAckFrame(QuicFrameWriter& writer) const;

 private:
  bool WriteAckFrameLocked(QuicFrameWriter& writer) const;
  // Sets the request flag (mutex_ held); true when it was clear.
  bool RequestAckUnsafe() noexcept { return !requested_.exchange(true, std::memory_order_acq_rel); }

  mutable std::mutex mutex_;
  AckRangeSet received_;
  std::int64_t pending_ack_eliciting_ = 0;
  std::int64_t first_pending_time_ = 0;
  // The packet recorded last came out of order.
  bool last_out_of_order_ = false;
  // The arrival of the last ack-eliciting packet counted; when the ACK
  // taken is repeated (kNever: none), and whether a request is for that.
  std::int64_t last_ack_eliciting_time_ = 0;
  std::int64_t repeat_due_ = kNever;
  bool repeating_ = false;
  std::atomic<bool> requested_{false};
};

}  // namespace morvane::quic
