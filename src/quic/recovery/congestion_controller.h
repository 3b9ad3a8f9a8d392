// NewReno congestion control with the round-trip estimator and the probe
// and loss-delay formulas of RFC 9002. Times are timestamp ticks of the
// injected clock. No lock of its own: the connection serialises every call.
#pragma once

#include <cstdint>
#include <limits>

#include "common/clock.h"

namespace morvane::quic {

class CongestionController {
 public:
  static constexpr std::int64_t kFrequency = Clock::kTimestampFrequency;
  static constexpr std::int64_t kMillisecond = kFrequency / 1000;
  static constexpr std::int64_t kGranularity = kFrequency / 100;
  static constexpr std::int64_t kMinProbeTimeout = kFrequency / 20;
  static constexpr std::int64_t kMinLossDelay = kFrequency / 100;
  static constexpr std::int64_t kInitialRtt = kFrequency / 3;
  static constexpr std::int64_t kMaxProbeTimeout = 10 * kFrequency;
  static constexpr std::int64_t kMinimumWindow = 2400;

  // `clock` must outlive the controller.
  explicit CongestionController(std::int32_t max_datagram_size, const Clock& clock = Clock::System());

  void OnPacketAcknowledged(std::int32_t bytes, std::int64_t sent_time, std::int64_t now, std::int64_t ack_delay,
                            bool has_rtt_sample);
  // A loss that opens a recovery period starts it at the clock's now.
  void OnPacketsLost(std::int32_t bytes, std::int64_t sent_time);
  // The same, with the caller's `now` in place of the clock's.
  void OnPacketsLost(std::int32_t bytes, std::int64_t sent_time, std::int64_t now);
  // The packet a probe time-out gives up leaves the flight. A probe
  // time-out says only that acknowledgements stopped, not that the path is
  // congested, so the first one neither halves the window nor opens a
  // recovery period; the window shrinks by the packet's bytes, so the room
  // in it stays as it was (as if the packet were still in flight) and only
  // the probe leaves. The second in a row without an acknowledgement (the
  // caller counts them: ProbeCount) means nothing was acknowledged for at
  // least three probe time-outs, which is persistent congestion: the window
  // falls to the minimum.
  void OnProbeTimeout(std::int32_t bytes) noexcept;
  void UpdateRtt(std::int64_t sample, std::int64_t ack_delay);

  std::int64_t ProbeTimeoutTicks() const noexcept;
  std::int64_t LossDelayTicks() const noexcept;

  std::int32_t MaxDatagramSize() const noexcept { return max_datagram_size_; }
  std::int64_t CongestionWindow() const noexcept { return congestion_window_; }
  std::int64_t SlowStartThreshold() const noexcept { return slow_start_threshold_; }
  std::int64_t BytesInFlight() const noexcept { return bytes_in_flight_; }
  std::int64_t RecoveryStartTime() const noexcept { return recovery_start_time_; }
  std::int64_t SmoothedRtt() const noexcept { return smoothed_rtt_; }
  std::int64_t RttVariation() const noexcept { return rtt_variation_; }
  std::int64_t MinRtt() const noexcept { return min_rtt_; }
  std::int64_t LatestRtt() const noexcept { return latest_rtt_; }
  std::int32_t ProbeCount() const noexcept { return probe_count_; }

  // The sender adds each ack-eliciting packet's size when it sends it.
  void AddBytesInFlight(std::int64_t bytes) noexcept { bytes_in_flight_ += bytes; }
  // The recovery loop counts each probe time-out.
  void IncrementProbeCount() noexcept { ++probe_count_; }

 private:
  const Clock& clock_;
  std::int32_t max_datagram_size_;
  std::int64_t congestion_window_;
  std::int64_t slow_start_threshold_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t bytes_in_flight_ = 0;
  std::int64_t recovery_start_time_ = 0;
  std::int64_t smoothed_rtt_ = 0;
  std::int64_t rtt_variation_ = 0;
  std::int64_t min_rtt_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t latest_rtt_ = 0;
  std::int32_t probe_count_ = 0;
};

}  // namespace morvane::quic
