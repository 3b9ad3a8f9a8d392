/*
 * Keeps the packets in flight in a map ordered by number and turns ACK frames and the passing of
 * time into controller updates. OnAckFrame walks a frame's ranges from the highest down and
 * removes what they cover. DetectLostPackets then uses the largest number acknowledged and the
 * controller's round-trip estimate to remove overdue packets or, failing that, to give up the
 * oldest. NextLossOrProbeTime predicts that outcome from the same state and formulas, so the two
 * must change together.
 */
#include "quic/recovery/sent_packet_tracker.h"

#include <algorithm>
#include <utility>

#include "quic/protocol/quic_var_int.h"

namespace morvane::quic {

// Every time the controller needs comes in with the call, so the clock it
// would otherwise read is never used.
SentPacketTracker::SentPacketTracker(std::int32_t max_datagram_size) : congestion_(max_datagram_size) {}

bool SentPacketTracker::OnPacketSent(std::uint64_t packet_number, SentPacket packet) {
  congestion_.AddBytesInFlight(packet.Bytes);
  // Read before the insert, after which the map is never empty.
  const bool first = packets_.empty();
  packets_.insert_or_assign(packet_number, std::move(packet));
  return first;
}

SentPacketTracker::AckResult SentPacketTracker::OnAckFrame(std::uint64_t largest_acknowledged,
                                                           std::uint64_t first_ack_range, ByteSpan pairs,
                                                           std::uint64_t first_unsent, std::int64_t now,
                                                           AckVisitor acknowledged) {
  AckResult result;
  // The second test keeps the subtraction for `low` from wrapping. A largest of 10 with a first
  // range of 3 covers packets 7 to 10.
  if (largest_acknowledged >= kMaxPacketNumber || first_ack_range > largest_acknowledged) return result;
  // An acknowledgement of a packet number never sent is not believed.
  if (largest_acknowledged >= first_unsent) return result;
  result.accepted = true;
  // ACK frames can arrive out of order, so an older one must not lower the mark.
  largest_acknowledged_ = std::max(largest_acknowledged_, static_cast<std::int64_t>(largest_acknowledged));
  std::uint64_t high = largest_acknowledged;
  std::uint64_t low = high - first_ack_range;
  bool first = true;
  std::size_t position = 0;
  for (;;) {
    // The call stands to the left of || so that it runs for every range; the other way round,
    // ranges after the first hit would be skipped.
    result.acknowledged =
        AcknowledgeRange(low, high, first, largest_acknowledged, now, acknowledged) || result.acknowledged;
    if (position >= pairs.size()) break;
    std::uint64_t gap = 0;
    std::uint64_t length = 0;
    if (!QuicVarInt::TryRead(pairs, position, gap) || !QuicVarInt::TryRead(pairs, position, length)) break;
    // The next range ends gap + 2 below this one's low end.
    if (low < gap + 2) break;
    // With `low` at 7, a gap of 1 puts the next high at 4 and leaves 5 and 6 unacknowledged; a
    // length of 2 then gives the range 2 to 4.
    high = low - gap - 2;
    if (high < length) break;
    low = high - length;
    first = false;
  }
  return result;
}

bool SentPacketTracker::AcknowledgeRange(std::uint64_t low, std::uint64_t high, bool first,
                                         std::uint64_t largest_acknowledged, std::int64_t now,
                                         const AckVisitor& acknowledged) {
  bool any = false;
  // Visits only records held, so a very wide range costs no more than the packets it finds.
  for (auto it = packets_.lower_bound(low); it != packets_.end() && it->first <= high;) {
    const SentPacket& packet = it->second;
    // The acknowledgement delay is passed as 0, so the whole time since sending counts as the
    // round trip.
    congestion_.OnPacketAcknowledged(packet.Bytes, packet.SentAt, now, 0, first && it->first == largest_acknowledged);
    // Any acknowledgement ends the run of probes; the time-out is measured from the oldest
    // packet's send time again.
    last_probe_time_ = 0;
    acknowledged(it->first, packet);
    it = packets_.erase(it);  // releases the command's payload
    any = true;
  }
  return any;
}

bool SentPacketTracker::DetectLostPackets(std::int64_t now, std::vector<SentPacket>& lost) {
  const std::size_t before = lost.size();
  if (largest_acknowledged_ >= 0) {
    // Only packets below the largest acknowledged can be lost, and those
    // still in the map are the ones whose acknowledgement is missing.
    const std::int64_t loss_delay = congestion_.LossDelayTicks();
    const auto limit = static_cast<std::uint64_t>(largest_acknowledged_);
    for (auto it = packets_.begin(); it != packets_.end() && it->first < limit;) {
      const SentPacket& packet = it->second;
      // With 10 the largest acknowledged, packets up to 7 are lost at once (7 + 3 <= 10), while 8
      // and 9 wait until they are as old as the loss delay.
      if (it->first + kPacketThreshold <= limit || now - packet.SentAt >= loss_delay) {
        // Must precede the move, since `packet` refers to the record being moved from.
        congestion_.OnPacketsLost(packet.Bytes, packet.SentAt, now);
        lost.push_back(std::move(it->second));
        it = packets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (lost.size() != before || packets_.empty()) return false;

  auto oldest = packets_.begin();
  // Measured from the last probe when that is later, or old packets left in the map would each be
  // given up straight after the one before.
  const std::int64_t base = std::max(oldest->second.SentAt, last_probe_time_);
  if (now - base < congestion_.ProbeTimeoutTicks()) return false;
  // Counted first, so the next time-out is twice as long.
  congestion_.IncrementProbeCount();
  last_probe_time_ = now;
  // Relies on the count raised above: from 2 on, the controller drops the window to its minimum.
  congestion_.OnProbeTimeout(oldest->second.Bytes);
  lost.push_back(std::move(oldest->second));
  packets_.erase(oldest);
  return true;
}

std::int64_t SentPacketTracker::NextLossOrProbeTime() const noexcept {
  if (packets_.empty()) return kNever;
  std::int64_t due = kNever;
  if (largest_acknowledged_ >= 0) {
    const std::int64_t loss_delay = congestion_.LossDelayTicks();
    const auto limit = static_cast<std::uint64_t>(largest_acknowledged_);
    for (auto it = packets_.begin(); it != packets_.end() && it->first < limit; ++it) {
      if (it->first + kPacketThreshold <= limit) return it->second.SentAt;
      due = std::min(due, it->second.SentAt + loss_delay);
    }
  }
  const std::int64_t base = std::max(packets_.begin()->second.SentAt, last_probe_time_);
  // The probe time-out competes even when a loss delay is pending; the earlier one wins.
  return std::min(due, base + congestion_.ProbeTimeoutTicks());
}

std::vector<std::uint64_t> SentPacketTracker::PacketNumbers() const {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(packets_.size());
  for (const auto& [number, packet] : packets_) numbers.push_back(number);
  return numbers;
}

}  // namespace morvane::quic
