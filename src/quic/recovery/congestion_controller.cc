#include "quic/recovery/congestion_controller.h"

#include <algorithm>

namespace morvane::quic {

CongestionController::CongestionController(std::int32_t max_datagram_size, const Clock& clock)
    : clock_(clock),
      max_datagram_size_(max_datagram_size),
      congestion_window_(std::min<std::int64_t>(10 * std::int64_t{max_datagram_size},
                                                std::max<std::int64_t>(2 * std::int64_t{max_datagram_size}, 14720))) {}

void CongestionController::OnPacketAcknowledged(std::int32_t bytes, std::int64_t sent_time, std::int64_t now,
                                                std::int64_t ack_delay, bool has_rtt_sample) {
  bytes_in_flight_ = std::max<std::int64_t>(0, bytes_in_flight_ - bytes);
  if (has_rtt_sample) UpdateRtt(now - sent_time, ack_delay);
  probe_count_ = 0;
  // Packets sent before or at the start of the current recovery period do
  // not grow the window.
  if (sent_time <= recovery_start_time_) return;
  if (congestion_window_ < slow_start_threshold_) {
    congestion_window_ += bytes;
  } else {
    congestion_window_ += std::max<std::int64_t>(1, std::int64_t{bytes} * max_datagram_size_ / congestion_window_);
  }
}

void CongestionController::OnPacketsLost(std::int32_t bytes, std::int64_t sent_time) {
  OnPacketsLost(bytes, sent_time, clock_.GetTimestamp());
}

void CongestionController::OnPacketsLost(std::int32_t bytes, std::int64_t sent_time, std::int64_t now) {
  bytes_in_flight_ = std::max<std::int64_t>(0, bytes_in_flight_ - bytes);
  // Only a loss of a packet sent after the current recovery period began
  // opens a new one: the window is halved at most once per period.
  if (sent_time <= recovery_start_time_) return;
  recovery_start_time_ = now;
  congestion_window_ = std::max(congestion_window_ / 2, kMinimumWindow);
  slow_start_threshold_ = congestion_window_;
}

void CongestionController::OnProbeTimeout(std::int32_t bytes) noexcept {
  const std::int64_t left = std::min<std::int64_t>(bytes, bytes_in_flight_);
  bytes_in_flight_ -= left;
  // The probe count includes this time-out: 2 means the probe sent at the
  // last one went unanswered too, so the time since the oldest packet is
  // at least 1 + 2 probe time-outs.
  congestion_window_ = probe_count_ >= 2 ? kMinimumWindow : std::max(congestion_window_ - left, kMinimumWindow);
}

void CongestionController::UpdateRtt(std::int64_t sample, std::int64_t ack_delay) {
  if (sample <= 0) return;
  latest_rtt_ = sample;
  min_rtt_ = std::min(min_rtt_, sample);
  std::int64_t adjusted = sample - min_rtt_ > ack_delay ? sample - ack_delay : sample;
  if (smoothed_rtt_ == 0) {
    smoothed_rtt_ = adjusted;
    rtt_variation_ = adjusted / 2;
    return;
  }
  std::int64_t deviation = smoothed_rtt_ > adjusted ? smoothed_rtt_ - adjusted : adjusted - smoothed_rtt_;
  rtt_variation_ = (3 * rtt_variation_ + deviation) / 4;
  smoothed_rtt_ = (7 * smoothed_rtt_ + adjusted) / 8;
}

std::int64_t CongestionController::ProbeTimeoutTicks() const noexcept {
  std::int64_t base =
      smoothed_rtt_ == 0 ? kInitialRtt : smoothed_rtt_ + std::max(4 * rtt_variation_, kMillisecond) + kGranularity;
  base = std::max(base, kMinProbeTimeout);
  int shift = std::clamp(probe_count_, 0, 6);
  // Compared before shifting, so a huge estimate cannot overflow.
  if (base > (kMaxProbeTimeout >> shift)) return kMaxProbeTimeout;
  return std::min(base << shift, kMaxProbeTimeout);
}

std::int64_t CongestionController::LossDelayTicks() const noexcept {
  std::int64_t rtt = std::max(latest_rtt_, smoothed_rtt_);
  if (rtt == 0) rtt = kInitialRtt;
  return std::max(rtt + rtt / 8, kMinLossDelay);
}

}  // namespace morvane::quic
