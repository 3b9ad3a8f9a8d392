#include "quic/recovery/congestion_controller.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/clock.h"

namespace morvane::quic {
namespace {

constexpr std::int64_t F = Clock::kTimestampFrequency;
constexpr std::int64_t kMs = F / 1000;

class CongestionControllerTest : public ::testing::Test {
 protected:
  ManualClock clock_{100 * F};
};

TEST_F(CongestionControllerTest, InitialWindowFollowsTheDatagramSize) {
  struct Row {
    std::int32_t size;
    std::int64_t window;
  };
  const Row rows[] = {{1200, 12000}, {1400, 14000}, {1472, 14720}, {1500, 14720}, {65527, 2 * 65527}, {400, 4000}};
  for (const Row& row : rows) {
    CongestionController cc(row.size, clock_);
    EXPECT_EQ(cc.CongestionWindow(), row.window) << row.size;
    EXPECT_EQ(cc.MaxDatagramSize(), row.size);
  }
  CongestionController cc(1200, clock_);
  EXPECT_EQ(cc.SlowStartThreshold(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cc.MinRtt(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cc.BytesInFlight(), 0);
  EXPECT_EQ(cc.SmoothedRtt(), 0);
  EXPECT_EQ(cc.RecoveryStartTime(), 0);
  EXPECT_EQ(cc.ProbeCount(), 0);
}

TEST_F(CongestionControllerTest, SlowStartThenAvoidance) {
  CongestionController cc(1200, clock_);
  cc.AddBytesInFlight(3600);
  cc.OnPacketAcknowledged(1200, clock_.GetTimestamp(), clock_.GetTimestamp() + 20 * kMs, 0, false);
  EXPECT_EQ(cc.CongestionWindow(), 13200);  // slow start: grows by the bytes
  EXPECT_EQ(cc.BytesInFlight(), 2400);

  // A loss ends slow start: 13200 / 2 = 6600, threshold = window.
  clock_.Advance(std::chrono::milliseconds(5));
  cc.OnPacketsLost(1200, clock_.GetTimestamp() - 1);
  EXPECT_EQ(cc.CongestionWindow(), 6600);
  EXPECT_EQ(cc.SlowStartThreshold(), 6600);
  EXPECT_EQ(cc.RecoveryStartTime(), clock_.GetTimestamp());
  EXPECT_EQ(cc.BytesInFlight(), 1200);

  // Avoidance: bytes * size / window = 1200 * 1200 / 6600 = 218.
  std::int64_t later = clock_.GetTimestamp() + 1;
  cc.OnPacketAcknowledged(1200, later, later + 30 * kMs, 0, false);
  EXPECT_EQ(cc.CongestionWindow(), 6818);
  // A tiny packet still grows the window by at least one byte.
  cc.OnPacketAcknowledged(1, later, later + 30 * kMs, 0, false);
  EXPECT_EQ(cc.CongestionWindow(), 6819);
  // Bytes in flight never fall below zero.
  cc.OnPacketAcknowledged(5000, later, later, 0, false);
  EXPECT_EQ(cc.BytesInFlight(), 0);
}

TEST_F(CongestionControllerTest, OneHalvingPerRecoveryPeriodWithA2400ByteFloor) {
  CongestionController cc(400, clock_);
  ASSERT_EQ(cc.CongestionWindow(), 4000);
  std::int64_t before_loss = clock_.GetTimestamp() - 10 * kMs;
  clock_.Advance(std::chrono::milliseconds(1));
  cc.OnPacketsLost(400, before_loss);
  EXPECT_EQ(cc.CongestionWindow(), 2400);  // the floor, not 2000
  EXPECT_EQ(cc.SlowStartThreshold(), 2400);
  const std::int64_t recovery_start = cc.RecoveryStartTime();

  // Another packet sent before the period began: no change.
  clock_.Advance(std::chrono::milliseconds(1));
  cc.OnPacketsLost(400, before_loss + 1);
  EXPECT_EQ(cc.CongestionWindow(), 2400);
  EXPECT_EQ(cc.RecoveryStartTime(), recovery_start);

  // Acknowledgements of packets sent before or at the start of the period
  // do not grow the window.
  cc.OnPacketAcknowledged(400, recovery_start, recovery_start + 5 * kMs, 0, false);
  cc.OnPacketAcknowledged(400, before_loss, recovery_start + 5 * kMs, 0, false);
  EXPECT_EQ(cc.CongestionWindow(), 2400);
  cc.OnPacketAcknowledged(400, recovery_start + 1, recovery_start + 5 * kMs, 0, false);
  EXPECT_EQ(cc.CongestionWindow(), 2400 + 400 * 400 / 2400);

  // A packet sent after the period began opens a new one.
  clock_.Advance(std::chrono::milliseconds(1));
  cc.OnPacketsLost(400, recovery_start + 1);
  EXPECT_EQ(cc.CongestionWindow(), 2400);
  EXPECT_EQ(cc.RecoveryStartTime(), clock_.GetTimestamp());
}

TEST_F(CongestionControllerTest, LossGivenItsOwnTimeStartsRecoveryThereNotAtTheClock) {
  CongestionController cc(1200, clock_);
  const std::int64_t at = clock_.GetTimestamp() + 7 * kMs;
  cc.AddBytesInFlight(2400);
  cc.OnPacketsLost(1200, at - 1, at);
  EXPECT_EQ(cc.RecoveryStartTime(), at);
  EXPECT_EQ(cc.CongestionWindow(), 6000);
  EXPECT_EQ(cc.BytesInFlight(), 1200);
  // Sent after the clock's now but not after `at`: within the same period.
  cc.OnPacketsLost(1200, at, at + kMs);
  EXPECT_EQ(cc.CongestionWindow(), 6000);
  EXPECT_EQ(cc.RecoveryStartTime(), at);
  EXPECT_EQ(cc.BytesInFlight(), 0);
}

TEST_F(CongestionControllerTest, AProbeTimeOutKeepsTheWindowUntilTheSecondInARow) {
  struct Row {
    const char* what;
    int probes;  // counted before the time-out is reported, as the tracker does
    std::int64_t window;
  };
  // The window after a loss that halved it to 6000, then a probe time-out.
  const Row rows[] = {
      {"first time-out: the room stays, the window is not halved", 1, 6000 - 1200},
      {"second in a row: persistent congestion", 2, CongestionController::kMinimumWindow},
      {"later ones stay at the minimum", 5, CongestionController::kMinimumWindow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CongestionController cc(1200, clock_);
    const std::int64_t at = clock_.GetTimestamp() + 7 * kMs;
    cc.AddBytesInFlight(3600);
    cc.OnPacketsLost(1200, at - 1, at);
    ASSERT_EQ(cc.CongestionWindow(), 6000);
    for (int i = 0; i < row.probes; ++i) cc.IncrementProbeCount();
    cc.OnProbeTimeout(1200);
    EXPECT_EQ(cc.CongestionWindow(), row.window);
    EXPECT_EQ(cc.BytesInFlight(), 1200);
    // Neither opens a recovery period nor moves the threshold.
    EXPECT_EQ(cc.RecoveryStartTime(), at);
    EXPECT_EQ(cc.SlowStartThreshold(), 6000);
  }
  // Bytes in flight never fall below zero, and the window shrinks only by
  // what left the flight, never below the minimum.
  CongestionController cc(1200, clock_);
  cc.AddBytesInFlight(500);
  cc.IncrementProbeCount();
  cc.OnProbeTimeout(1200);
  EXPECT_EQ(cc.BytesInFlight(), 0);
  EXPECT_EQ(cc.CongestionWindow(), 12000 - 500);
  CongestionController small(400, clock_);
  small.AddBytesInFlight(3000);
  small.IncrementProbeCount();
  small.OnProbeTimeout(2000);
  EXPECT_EQ(small.CongestionWindow(), CongestionController::kMinimumWindow);
}

TEST_F(CongestionControllerTest, RttEstimator) {
  CongestionController cc(1200, clock_);
  cc.UpdateRtt(0, 0);
  cc.UpdateRtt(-5, 0);
  EXPECT_EQ(cc.SmoothedRtt(), 0);
  EXPECT_EQ(cc.LatestRtt(), 0);

  // First sample: srtt = sample, rttvar = sample / 2 (rounded down).
  cc.UpdateRtt(101, 0);
  EXPECT_EQ(cc.SmoothedRtt(), 101);
  EXPECT_EQ(cc.RttVariation(), 50);
  EXPECT_EQ(cc.MinRtt(), 101);

  // Later: rttvar = (3*50 + |101-141|)/4 = 47, srtt = (7*101 + 141)/8 = 106.
  cc.UpdateRtt(141, 0);
  EXPECT_EQ(cc.RttVariation(), 47);
  EXPECT_EQ(cc.SmoothedRtt(), 106);
  EXPECT_EQ(cc.LatestRtt(), 141);
  EXPECT_EQ(cc.MinRtt(), 101);

  // sample - min (40) > delay (30): the delay is taken off (adjusted 111).
  cc.UpdateRtt(141, 30);
  EXPECT_EQ(cc.RttVariation(), (3 * 47 + 5) / 4);
  EXPECT_EQ(cc.SmoothedRtt(), (7 * 106 + 111) / 8);
  // sample - min (40) not > delay (40): the sample is used as it is.
  CongestionController other(1200, clock_);
  other.UpdateRtt(100, 0);
  other.UpdateRtt(140, 40);
  EXPECT_EQ(other.SmoothedRtt(), (7 * 100 + 140) / 8);

  // An acknowledgement with a sample measures now - sent time.
  CongestionController acked(1200, clock_);
  acked.IncrementProbeCount();
  acked.OnPacketAcknowledged(1200, 5 * F, 5 * F + 42 * kMs, 0, true);
  EXPECT_EQ(acked.LatestRtt(), 42 * kMs);
  EXPECT_EQ(acked.SmoothedRtt(), 42 * kMs);
  EXPECT_EQ(acked.ProbeCount(), 0);
  acked.OnPacketAcknowledged(1200, 5 * F, 5 * F + 99 * kMs, 0, false);
  EXPECT_EQ(acked.LatestRtt(), 42 * kMs);
}

// Brings the estimator to exactly `rtt` with no variation.
void SettleAt(CongestionController& cc, std::int64_t rtt) {
  for (int i = 0; i < 200 && !(cc.SmoothedRtt() == rtt && cc.RttVariation() == 0); ++i) cc.UpdateRtt(rtt, 0);
  ASSERT_EQ(cc.SmoothedRtt(), rtt);
  ASSERT_EQ(cc.RttVariation(), 0);
}

TEST_F(CongestionControllerTest, ProbeTimeoutTable) {
  struct Row {
    const char* what;
    std::int64_t settle_rtt;  // 0: no sample
    int probes;
    std::int64_t expected;
  };
  const Row rows[] = {
      {"no sample", 0, 0, F / 3},
      {"no sample, one probe", 0, 1, 2 * (F / 3)},
      {"no sample, four probes", 0, 4, 16 * (F / 3)},
      {"no sample, five probes: capped", 0, 5, 10 * F},
      {"no sample, nine probes: capped", 0, 9, 10 * F},
      {"100 ms, no variation", 100 * kMs, 0, 111 * kMs},
      {"100 ms, two probes", 100 * kMs, 2, 444 * kMs},
      {"100 ms, seven probes: doubling stops at six", 100 * kMs, 7, 64 * 111 * kMs},
      {"1 ms: the 50 ms floor", 1 * kMs, 0, 50 * kMs},
      {"39 ms: just under the floor", 39 * kMs, 0, 50 * kMs},
      {"40 ms: 40 + 1 + 10", 40 * kMs, 0, 51 * kMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CongestionController cc(1200, clock_);
    if (row.settle_rtt) SettleAt(cc, row.settle_rtt);
    for (int i = 0; i < row.probes; ++i) cc.IncrementProbeCount();
    EXPECT_EQ(cc.ProbeTimeoutTicks(), row.expected);
  }

  // With variation: 4 x rttvar dominates the 1 ms term.
  CongestionController cc(1200, clock_);
  cc.UpdateRtt(80 * kMs, 0);  // srtt 80, rttvar 40
  EXPECT_EQ(cc.ProbeTimeoutTicks(), 80 * kMs + 160 * kMs + 10 * kMs);
}

TEST_F(CongestionControllerTest, LossDelayTable) {
  struct Row {
    std::int64_t sample;  // 0: none
    std::int64_t expected;
  };
  const Row rows[] = {
      {0, F / 3 + F / 3 / 8},
      {8 * kMs, 10 * kMs},  // 9 ms is below the 10 ms floor
      {80 * kMs, 90 * kMs},
      {9 * kMs, 10 * kMs + kMs / 8},
  };
  for (const Row& row : rows) {
    CongestionController cc(1200, clock_);
    if (row.sample) cc.UpdateRtt(row.sample, 0);
    EXPECT_EQ(cc.LossDelayTicks(), row.expected) << row.sample;
  }
  // The larger of the latest and the smoothed RTT counts.
  CongestionController cc(1200, clock_);
  cc.UpdateRtt(80 * kMs, 0);
  cc.UpdateRtt(16 * kMs, 0);  // srtt (7*80+16)/8 = 72 ms, latest 16 ms
  EXPECT_EQ(cc.LossDelayTicks(), 72 * kMs + 9 * kMs);
}

}  // namespace
}  // namespace morvane::quic
