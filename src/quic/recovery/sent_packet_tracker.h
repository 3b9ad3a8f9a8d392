// The connection's record of its ack-eliciting packets in flight: which are
// acknowledged, which are lost, when the next loss or probe time-out is due,
// and the congestion controller those events feed.
//
// How it works. Every ack-eliciting packet sent is kept under its number,
// with what it carried, until an ACK frame covers it or it is declared lost.
// Packets are numbered in the order they leave, so the first record is the
// oldest. A packet below the largest acknowledged is lost once
// kPacketThreshold later packets were acknowledged, or once it is older
// than the loss delay; when acknowledgements stop altogether, the probe
// time-out gives up the oldest packet and doubles the next time-out (the
// controller counts the probes; an acknowledgement resets the count). A
// loss found by threshold or delay halves the window once per recovery
// period; a probe time-out does not halve it (the second in a row drops it
// to the minimum: CongestionController::OnProbeTimeout).
//
// The tracker reads no clock, does no I/O and knows nothing of streams:
// every time is passed in, acknowledged records are shown to a visitor of
// the caller's before they are released, and lost records are handed back.
//
// Threads. None of its own and no lock: the connection calls it under its
// sent-packet lock. The records' map nodes come back to a pool of its own
// when packets are acknowledged or lost, so the steady state allocates
// nothing per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory_resource>
#include <type_traits>
#include <vector>

#include "common/bytes.h"
#include "quic/recovery/congestion_controller.h"
#include "quic/send_command.h"

namespace morvane::quic {

class SentPacketTracker {
 public:
  // Acknowledged later packets that make an earlier one lost (RFC 9002
  // §6.1.1).
  static constexpr std::uint64_t kPacketThreshold = 3;
  // Packet numbers are 62-bit; an ACK frame claiming more is not believed.
  static constexpr std::uint64_t kMaxPacketNumber = std::uint64_t{1} << 62;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // Shown each acknowledged record before it is released. Not owned: it
  // refers to a callable that outlives the call it is passed to (a lambda
  // written in the call's argument list does).
  class AckVisitor {
   public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AckVisitor>>>
    AckVisitor(F&& visit) noexcept  // NOLINT(google-explicit-constructor)
        : target_(const_cast<void*>(static_cast<const void*>(&visit))),
          call_([](void* target, std::uint64_t number, const SentPacket& packet) {
            (*static_cast<std::remove_reference_t<F>*>(target))(number, packet);
          }) {}

    void operator()(std::uint64_t number, const SentPacket& packet) const { call_(target_, number, packet); }

   private:
    void* target_;
    void (*call_)(void*, std::uint64_t, const SentPacket&);
  };

  struct AckResult {
    // False when the frame was ignored as a whole (its largest was never
    // sent, or its first range reaches below zero).
    bool accepted = false;
    // True when at least one packet in flight was acknowledged.
    bool acknowledged = false;
  };

  explicit SentPacketTracker(std::int32_t max_datagram_size);
  SentPacketTracker(const SentPacketTracker&) = delete;
  SentPacketTracker& operator=(const SentPacketTracker&) = delete;

  // Records an ack-eliciting packet and adds its bytes to those in flight.
  // True when no other packet was in flight: the probe time-out starts now.
  bool OnPacketSent(std::uint64_t packet_number, SentPacket packet);

  // One ACK frame: `largest_acknowledged`, `first_ack_range` and the
  // (Gap, ACK Range Length) varint pairs that follow them. Packet numbers at
  // or above `first_unsent` were never sent, and a frame whose largest is
  // one of them is ignored. Each acknowledged packet in flight updates the
  // controller (a round-trip sample only from the frame's largest, when it
  // is still in flight) and is shown to `acknowledged` before it is
  // released. Pairs that do not decode or reach below zero end the frame
  // there; what came before them stands.
  AckResult OnAckFrame(std::uint64_t largest_acknowledged, std::uint64_t first_ack_range, ByteSpan pairs,
                       std::uint64_t first_unsent, std::int64_t now, AckVisitor acknowledged);

  // Removes the packets lost at `now` and appends them to `lost` in packet
  // number order: by packet threshold or loss delay, never at or above the
  // largest acknowledged. When none is lost that way and the probe
  // time-out has come, the oldest packet is given up in its place and the
  // result is true.
  bool DetectLostPackets(std::int64_t now, std::vector<SentPacket>& lost);

  // When the next packet may be declared lost or the probe time-out fires;
  // kNever with nothing in flight. A packet already lost by the packet
  // threshold is due at once (its send time).
  std::int64_t NextLossOrProbeTime() const noexcept;

  // Releases every record (disposal). Bytes in flight stay as they were.
  void Clear() noexcept { packets_.clear(); }

  bool Empty() const noexcept { return packets_.empty(); }
  std::size_t Count() const noexcept { return packets_.size(); }
  std::vector<std::uint64_t> PacketNumbers() const;
  // The largest packet number acknowledged so far; -1 before the first.
  std::int64_t LargestAcknowledged() const noexcept { return largest_acknowledged_; }
  // When the last probe time-out fired; 0 when none has since the last
  // acknowledgement.
  std::int64_t LastProbeTime() const noexcept { return last_probe_time_; }
  const CongestionController& Congestion() const noexcept { return congestion_; }

 private:
  // Acknowledges the packets in flight numbered `low` to `high`; true when
  // there were any. `first` marks the frame's first range, which holds its
  // largest.
  bool AcknowledgeRange(std::uint64_t low, std::uint64_t high, bool first, std::uint64_t largest_acknowledged,
                        std::int64_t now, const AckVisitor& acknowledged);

  // The map's nodes come back to this pool when packets are acknowledged
  // or lost. Only touched under the caller's lock, so the unsynchronised
  // pool is enough.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<std::uint64_t, SentPacket> packets_{&pool_};
  CongestionController congestion_;
  std::int64_t largest_acknowledged_ = -1;
  std::int64_t last_probe_time_ = 0;
};

}  // namespace morvane::quic
