#include "quic/recovery/sent_packet_tracker.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "quic/protocol/quic_var_int.h"

namespace morvane::quic::sent_packet_tracker_test {
namespace {

constexpr std::int64_t F = Clock::kTimestampFrequency;
constexpr std::int64_t kMs = F / 1000;
constexpr std::int64_t kStart = 100 * F;
constexpr std::int64_t kThird = CongestionController::kInitialRtt;
constexpr std::int32_t kDatagramSize = 1200;

// The (Gap, ACK Range Length) pairs of an ACK frame, or any varints.
Bytes Varints(std::initializer_list<std::uint64_t> values) {
  Bytes out(8 * values.size());
  std::size_t n = 0;
  for (std::uint64_t v : values) QuicVarInt::TryWrite(MutableByteSpan(out), n, v);
  out.resize(n);
  return out;
}

// A record whose command carries its own packet number in Offset, so that
// the records handed back tell which packets they were.
SentPacket Packet(std::uint64_t number, std::int32_t bytes, std::int64_t sent_at) {
  SentPacket packet;
  packet.Bytes = bytes;
  packet.SentAt = sent_at;
  packet.Command.Kind = SendCommand::Stream{.Offset = number};
  return packet;
}

std::vector<std::uint64_t> Numbers(const std::vector<SentPacket>& packets) {
  std::vector<std::uint64_t> numbers;
  for (const SentPacket& p : packets) numbers.push_back(p.Command.As<SendCommand::Stream>()->Offset);
  return numbers;
}

class SentPacketTrackerTest : public ::testing::Test {
 protected:
  // Packets 0 .. count-1 of `bytes` each, packet n sent at
  // sent_at + n * step.
  void SendPackets(std::uint64_t count, std::int32_t bytes, std::int64_t sent_at, std::int64_t step = 0) {
    for (std::uint64_t n = 0; n < count; ++n) {
      tracker_.OnPacketSent(n, Packet(n, bytes, sent_at + static_cast<std::int64_t>(n) * step));
    }
    first_unsent_ = count;
  }

  // One ACK frame at `now`; the numbers it acknowledged, in the order the
  // visitor saw them.
  std::vector<std::uint64_t> Ack(std::uint64_t largest, std::uint64_t first_range, const Bytes& pairs, std::int64_t now,
                                 SentPacketTracker::AckResult* result = nullptr) {
    std::vector<std::uint64_t> seen;
    const SentPacketTracker::AckResult r = tracker_.OnAckFrame(
        largest, first_range, pairs, first_unsent_, now, [&](std::uint64_t number, const SentPacket& packet) {
          EXPECT_EQ(packet.Command.As<SendCommand::Stream>()->Offset, number);
          seen.push_back(number);
        });
    if (result != nullptr) *result = r;
    return seen;
  }

  std::vector<SentPacket> DetectLost(std::int64_t now, bool* probe = nullptr) {
    std::vector<SentPacket> lost;
    const bool fired = tracker_.DetectLostPackets(now, lost);
    if (probe != nullptr) *probe = fired;
    return lost;
  }

  SentPacketTracker tracker_{kDatagramSize};
  std::uint64_t first_unsent_ = 0;
};

TEST_F(SentPacketTrackerTest, AckFramesAcknowledgeTheRangesTheyName) {
  struct Case {
    const char* name;
    std::uint64_t largest;
    std::uint64_t first_range;
    Bytes pairs;
    // Numbered packets above 10 were ACK-only: numbered, never recorded.
    std::uint64_t first_unsent;
    bool accepted;
    std::vector<std::uint64_t> acknowledged;  // in the order reported
    std::int64_t largest_acknowledged;
  };
  const std::vector<Case> cases = {
      {"largest only", 10, 0, {}, 11, true, {10}, 10},
      {"first range", 10, 3, {}, 11, true, {7, 8, 9, 10}, 10},
      // Gap 1 skips 6 and 7: ranges 8..10 and 3..5, highest range first.
      {"two ranges", 10, 2, Varints({1, 2}), 11, true, {8, 9, 10, 3, 4, 5}, 10},
      {"three ranges", 10, 0, Varints({0, 1, 1, 0}), 11, true, {10, 7, 8, 4}, 10},
      {"range down to zero", 10, 0, Varints({0, 8}), 11, true, {10, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
      // What decodes before a bad pair stands.
      {"gap past zero", 10, 2, Varints({7, 0}), 11, true, {8, 9, 10}, 10},
      {"length past zero", 10, 2, Varints({0, 7}), 11, true, {8, 9, 10}, 10},
      {"half a pair", 10, 2, Varints({1}), 11, true, {8, 9, 10}, 10},
      {"truncated varint", 10, 2, Bytes{0x40}, 11, true, {8, 9, 10}, 10},
      {"lower largest", 4, 1, {}, 11, true, {3, 4}, 4},
      // The largest was an ACK-only packet: accepted, nothing of it in flight.
      {"largest not in flight", 12, 3, {}, 13, true, {9, 10}, 12},
      {"first range above largest", 5, 6, {}, 11, false, {}, -1},
      {"largest of 2^62", std::uint64_t{1} << 62, 0, {}, std::uint64_t{1} << 62, false, {}, -1},
      // Packet 11 was never sent: the frame is not believed at all.
      {"largest never sent", 11, 11, {}, 11, false, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentPacketTracker tracker(kDatagramSize);
    for (std::uint64_t n = 0; n <= 10; ++n) tracker.OnPacketSent(n, Packet(n, 1000, kStart + n * kMs));
    std::vector<std::uint64_t> seen;
    const SentPacketTracker::AckResult result =
        tracker.OnAckFrame(c.largest, c.first_range, c.pairs, c.first_unsent, kStart + 100 * kMs,
                           [&](std::uint64_t number, const SentPacket&) { seen.push_back(number); });
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.acknowledged, !c.acknowledged.empty());
    EXPECT_EQ(seen, c.acknowledged);
    std::vector<std::uint64_t> left;
    for (std::uint64_t n = 0; n <= 10; ++n) {
      if (std::find(c.acknowledged.begin(), c.acknowledged.end(), n) == c.acknowledged.end()) left.push_back(n);
    }
    EXPECT_EQ(tracker.PacketNumbers(), left);
    EXPECT_EQ(tracker.Congestion().BytesInFlight(), static_cast<std::int64_t>(left.size()) * 1000);
    EXPECT_EQ(tracker.LargestAcknowledged(), c.largest_acknowledged);
  }
}

TEST_F(SentPacketTrackerTest, AcknowledgingAgainChangesNothingAndTheLargestNeverFalls) {
  SendPackets(5, 1000, kStart);
  EXPECT_EQ(Ack(4, 1, {}, kStart + kMs), (std::vector<std::uint64_t>{3, 4}));
  SentPacketTracker::AckResult again;
  EXPECT_TRUE(Ack(4, 1, {}, kStart + 2 * kMs, &again).empty());
  EXPECT_TRUE(again.accepted);
  EXPECT_FALSE(again.acknowledged);
  EXPECT_EQ(Ack(2, 0, {}, kStart + 3 * kMs), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(tracker_.LargestAcknowledged(), 4);
  EXPECT_EQ(tracker_.PacketNumbers(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 2000);
}

TEST_F(SentPacketTrackerTest, VisitorSeesTheRecordBeforeItIsReleased) {
  SentPacket packet = Packet(0, 1000, kStart);
  packet.Retransmit = true;
  packet.Command.Kind = SendCommand::Handshake{PooledSegment::CopyFrom(Bytes{7, 8, 9})};
  tracker_.OnPacketSent(0, std::move(packet));
  first_unsent_ = 1;
  int visits = 0;
  tracker_.OnAckFrame(0, 0, {}, first_unsent_, kStart + kMs, [&](std::uint64_t number, const SentPacket& seen) {
    ++visits;
    EXPECT_EQ(number, 0u);
    EXPECT_TRUE(seen.Retransmit);
    const SendCommand::Handshake* const hello = seen.Command.As<SendCommand::Handshake>();
    ASSERT_NE(hello, nullptr);
    ASSERT_FALSE(hello->Payload.IsDisposed());
    EXPECT_EQ(Bytes(hello->Payload.Memory().begin(), hello->Payload.Memory().end()), (Bytes{7, 8, 9}));
  });
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(tracker_.Empty());
}

TEST_F(SentPacketTrackerTest, RoundTripSampleComesOnlyFromANewLargestInFlight) {
  // Packet n sent at kStart + n ms.
  SendPackets(5, 1000, kStart, kMs);
  // Packet 2 is the frame's largest: sampled; 0 and 1 in the same range are not.
  Ack(2, 2, {}, kStart + 100 * kMs);
  EXPECT_EQ(tracker_.Congestion().LatestRtt(), 98 * kMs);
  EXPECT_EQ(tracker_.Congestion().SmoothedRtt(), 98 * kMs);
  // A new largest (4) alone: sampled.
  Ack(4, 0, {}, kStart + 150 * kMs);
  EXPECT_EQ(tracker_.Congestion().LatestRtt(), 146 * kMs);
  // Largest 4 already acknowledged: 3 goes without a sample.
  Ack(4, 1, {}, kStart + 500 * kMs);
  EXPECT_EQ(tracker_.Congestion().LatestRtt(), 146 * kMs);
  EXPECT_TRUE(tracker_.Empty());

  // A largest that was an ACK-only packet gives no sample from what it
  // covers below it.
  tracker_.OnPacketSent(5, Packet(5, 1000, kStart + 600 * kMs));
  first_unsent_ = 7;
  EXPECT_EQ(Ack(6, 1, {}, kStart + 900 * kMs), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(tracker_.Congestion().LatestRtt(), 146 * kMs);
  EXPECT_EQ(tracker_.LargestAcknowledged(), 6);
}

TEST_F(SentPacketTrackerTest, LossByPacketThresholdOrLossDelay) {
  // Packets 0 .. 5 of 1000 bytes, packet n sent at kStart + n ms; one ACK
  // frame 100 ms after kStart, which (from a sample of 100 - largest ms)
  // sets the loss delay to 9/8 of that.
  struct Case {
    const char* name;
    std::uint64_t largest;
    std::uint64_t first_range;
    std::int64_t detect_at;  // after kStart
    std::vector<std::uint64_t> lost;
    std::vector<std::uint64_t> left;
  };
  // Largest 5: sample 95 ms, loss delay 106.875 ms.
  const std::int64_t delay5 = 95 * kMs + 95 * kMs / 8;
  // Largest 2: sample 98 ms, loss delay 110.25 ms.
  const std::int64_t delay2 = 98 * kMs + 98 * kMs / 8;
  const std::vector<Case> cases = {
      // 0 + 3 <= 5, 1 + 3 <= 5, 2 + 3 <= 5: lost at once; 3 and 4 are not yet.
      {"threshold", 5, 0, 100 * kMs, {0, 1, 2}, {3, 4}},
      {"just before the delay", 5, 0, 3 * kMs + delay5 - 1, {0, 1, 2}, {3, 4}},
      {"delay of the older", 5, 0, 3 * kMs + delay5, {0, 1, 2, 3}, {4}},
      {"delay of both", 5, 0, 4 * kMs + delay5, {0, 1, 2, 3, 4}, {}},
      // Largest 2: nothing is three below it; 0 and 1 go by time; 3 and 4,
      // above the largest, never do.
      {"below threshold", 2, 0, 100 * kMs, {}, {0, 1, 3, 4, 5}},
      {"by time only", 2, 0, 1 * kMs + delay2, {0, 1}, {3, 4, 5}},
      {"above the largest kept", 2, 0, 50 * delay2, {0, 1}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentPacketTracker tracker(kDatagramSize);
    for (std::uint64_t n = 0; n <= 5; ++n) tracker.OnPacketSent(n, Packet(n, 1000, kStart + n * kMs));
    tracker.OnAckFrame(c.largest, c.first_range, {}, 6, kStart + 100 * kMs, [](std::uint64_t, const SentPacket&) {});
    std::vector<SentPacket> lost;
    const bool probe = tracker.DetectLostPackets(kStart + c.detect_at, lost);
    EXPECT_EQ(Numbers(lost), c.lost);
    EXPECT_EQ(tracker.PacketNumbers(), c.left);
    EXPECT_EQ(tracker.Congestion().BytesInFlight(), static_cast<std::int64_t>(c.left.size()) * 1000);
    // The probe time-out (over 300 ms here) fires only when nothing was
    // lost otherwise.
    EXPECT_FALSE(probe);
  }
}

TEST_F(SentPacketTrackerTest, NextLossOrProbeTime) {
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), SentPacketTracker::kNever);
  // Nothing acknowledged yet: only the probe time-out, from the oldest.
  SendPackets(5, 1000, kStart, kMs);
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), kStart + kThird);

  // Largest 1 at +100 ms: packet 0 is due after the loss delay (sample
  // 99 ms), sooner than the probe time-out of the new estimate.
  Ack(1, 0, {}, kStart + 100 * kMs);
  const std::int64_t delay = 99 * kMs + 99 * kMs / 8;
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), kStart + delay);

  // Largest 4: packet 0 is lost by threshold already, due at its send time.
  Ack(4, 0, {}, kStart + 101 * kMs);
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), kStart);
  DetectLost(kStart + 101 * kMs);
  // 2 and 3 remain below the largest: the earlier one's loss delay.
  const std::int64_t delay_after = tracker_.Congestion().LossDelayTicks();
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), kStart + 2 * kMs + delay_after);
}

TEST_F(SentPacketTrackerTest, ProbeTimeOutGivesUpTheOldestAndBacksOffToItsCap) {
  tracker_.OnPacketSent(0, Packet(0, 1000, kStart));
  tracker_.OnPacketSent(1, Packet(1, 1000, kStart + 5 * kMs));
  first_unsent_ = 2;
  bool probe = true;
  EXPECT_TRUE(DetectLost(kStart + kThird - 1, &probe).empty());
  EXPECT_FALSE(probe);
  // Only the oldest goes.
  EXPECT_EQ(Numbers(DetectLost(kStart + kThird, &probe)), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(probe);
  EXPECT_EQ(tracker_.Congestion().ProbeCount(), 1);
  EXPECT_EQ(tracker_.LastProbeTime(), kStart + kThird);
  EXPECT_EQ(tracker_.PacketNumbers(), (std::vector<std::uint64_t>{1}));
  // The next counts from the probe, not from packet 1's send time, and is
  // twice as long.
  std::int64_t base = kStart + kThird;
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), base + 2 * kThird);

  // Each round: the probe leaves at once, the time-out fires and doubles.
  std::vector<std::int64_t> intervals = {kThird};
  for (std::uint64_t round = 2; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tracker_.OnPacketSent(round, Packet(round, 40, base));
    const std::int64_t interval = tracker_.Congestion().ProbeTimeoutTicks();
    EXPECT_EQ(tracker_.NextLossOrProbeTime(), base + interval);
    EXPECT_TRUE(DetectLost(base + interval - 1, &probe).empty());
    EXPECT_FALSE(probe);
    EXPECT_EQ(DetectLost(base + interval, &probe).size(), 1u);
    EXPECT_TRUE(probe);
    EXPECT_EQ(tracker_.Congestion().ProbeCount(), static_cast<std::int32_t>(round));
    intervals.push_back(interval);
    base += interval;
  }
  EXPECT_EQ(intervals, (std::vector<std::int64_t>{kThird, 2 * kThird, 4 * kThird, 8 * kThird, 16 * kThird, 10 * F,
                                                  10 * F, 10 * F}));

  // An acknowledgement ends the probing: count and probe time start over.
  tracker_.OnPacketSent(9, Packet(9, 40, base));
  first_unsent_ = 10;
  EXPECT_EQ(Ack(9, 1, {}, base + 5 * kMs), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_EQ(tracker_.Congestion().ProbeCount(), 0);
  EXPECT_EQ(tracker_.LastProbeTime(), 0);
  EXPECT_LT(tracker_.Congestion().ProbeTimeoutTicks(), kThird);
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), SentPacketTracker::kNever);
}

TEST_F(SentPacketTrackerTest, ProbeTimeOutsCutTheWindowOnlyWhenTheyRepeat) {
  const std::int64_t window = tracker_.Congestion().CongestionWindow();
  SendPackets(3, 1000, kStart);
  // The first time-out gives up packet 0: out of the flight, and out of
  // the window too, so the room stays; not halved, no recovery period.
  bool probe = false;
  EXPECT_EQ(Numbers(DetectLost(kStart + kThird, &probe)), (std::vector<std::uint64_t>{0}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), window - 1000);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 2000);
  EXPECT_EQ(tracker_.Congestion().RecoveryStartTime(), 0);

  // The probe is not answered either: the next time-out, twice as long,
  // finds nothing acknowledged for three time-outs and drops the window
  // to the minimum.
  const std::int64_t second = kStart + 3 * kThird;
  EXPECT_EQ(tracker_.NextLossOrProbeTime(), second);
  EXPECT_EQ(Numbers(DetectLost(second, &probe)), (std::vector<std::uint64_t>{1}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), CongestionController::kMinimumWindow);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 1000);

  // An acknowledgement ends the probing; the window grows from there in
  // slow start (no loss has set a threshold).
  tracker_.OnPacketSent(3, Packet(3, 1000, second + kMs));
  first_unsent_ = 4;
  EXPECT_EQ(Ack(3, 1, {}, second + 2 * kMs), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), CongestionController::kMinimumWindow + 2000);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 0);
}

TEST_F(SentPacketTrackerTest, NoProbeWhenPacketsWereLostOrNoneIsInFlight) {
  bool probe = true;
  EXPECT_TRUE(DetectLost(kStart + 100 * F, &probe).empty());
  EXPECT_FALSE(probe);
  // Past the probe time-out too, but 0 is lost by threshold: no probe.
  SendPackets(5, 1000, kStart);
  Ack(4, 0, {}, kStart + 10 * kMs);
  EXPECT_EQ(Numbers(DetectLost(kStart + 10 * F, &probe)), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(probe);
  EXPECT_EQ(tracker_.Congestion().ProbeCount(), 0);
}

TEST_F(SentPacketTrackerTest, OnlyTheFirstPacketInFlightStartsTheProbeTimer) {
  EXPECT_TRUE(tracker_.OnPacketSent(0, Packet(0, 1000, kStart)));
  EXPECT_FALSE(tracker_.OnPacketSent(1, Packet(1, 1000, kStart)));
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 2000);
  first_unsent_ = 2;
  Ack(1, 1, {}, kStart + kMs);
  EXPECT_TRUE(tracker_.OnPacketSent(2, Packet(2, 1000, kStart + 2 * kMs)));
}

TEST_F(SentPacketTrackerTest, CongestionFollowsAcknowledgementsAndLosses) {
  const std::int64_t window = tracker_.Congestion().CongestionWindow();
  ASSERT_EQ(window, 12000);
  SendPackets(8, 1000, kStart, kMs);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 8000);

  // Slow start: the window grows by what is acknowledged.
  Ack(7, 1, {}, kStart + 50 * kMs);
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), window + 2000);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 6000);

  // 0 .. 4 lost by threshold at one detection (5, 46 ms old, is within
  // the 48.375 ms loss delay): one halving, with the recovery period
  // starting at the time given, not at any clock's.
  const std::int64_t now = kStart + 51 * kMs;
  EXPECT_EQ(Numbers(DetectLost(now)), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), (window + 2000) / 2);
  EXPECT_EQ(tracker_.Congestion().SlowStartThreshold(), (window + 2000) / 2);
  EXPECT_EQ(tracker_.Congestion().RecoveryStartTime(), now);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 1000);

  // Packets sent before the period began neither halve nor grow it again.
  EXPECT_EQ(Numbers(DetectLost(now + F)), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), (window + 2000) / 2);
  tracker_.OnPacketSent(8, Packet(8, 1000, now - 1));
  tracker_.OnPacketSent(9, Packet(9, 1000, now + 1));
  first_unsent_ = 10;
  Ack(9, 1, {}, now + 20 * kMs);
  // Only packet 9 counts; in avoidance it adds 1000 * 1200 / window.
  const std::int64_t halved = (window + 2000) / 2;
  EXPECT_EQ(tracker_.Congestion().CongestionWindow(), halved + 1000 * kDatagramSize / halved);
  EXPECT_EQ(tracker_.Congestion().BytesInFlight(), 0);
}

}  // namespace
}  // namespace morvane::quic::sent_packet_tracker_test
