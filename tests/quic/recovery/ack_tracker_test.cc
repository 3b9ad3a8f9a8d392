/*
 * Drives an AckTracker by hand, with small packet numbers and made-up tick times in place of a
 * clock, and checks when it asks for an ACK and what frame it then writes. A packet goes in with
 * OnPacketReceived and, if it is ack-eliciting, with OnAckElicitingReceived straight after. That
 * second call either starts a delay or sets a request; RequestIfDue turns a passed delay into a
 * request. TakeAck writes the frame for a standing request and uses that request up. The frames
 * are parsed back from the written bytes, so the tests compare packet number ranges, not raw
 * bytes.
 */
#include "quic/recovery/ack_tracker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_view.h"
#include "quic/protocol/quic_frame_writer.h"
#include "tests/quic/protocol/frame_test_support.h"

namespace morvane::quic {
namespace {

using Range = AckRangeSet::Range;
using testing::AckedRanges;
using Action = AckTracker::AckEliciting;

constexpr std::int64_t kDelay = AckTracker::kAckDelayTicks;
// What the due-time getters return when there is nothing to time: no packet waits, or the request
// is already made.
constexpr std::int64_t kNever = AckTracker::kNever;

// The one ACK frame `writer` holds; nullopt when it holds anything else.
std::optional<QuicFrameView> OnlyAck(const QuicFrameWriter& writer) {
  QuicFrameReader reader(writer.Written());
  QuicFrameView frame;
  if (!reader.TryRead(frame) || frame.Type != QuicFrameType::Ack) return std::nullopt;
  QuicFrameView rest;
  // A second successful read means more than one frame was written; nullopt then fails the
  // has_value check in the calling test.
  if (reader.TryRead(rest)) return std::nullopt;
  return frame;
}

TEST(AckTrackerTest, RecordingTellsNewAndHighestPacketNumbers) {
  struct Row {
    std::string name;
    std::vector<std::int64_t> numbers;
    // Fresh and Highest for each number in turn.
    std::vector<std::pair<bool, bool>> results;
    // -1 while no packet is recorded. In the last row the negative number leaves it there, so
    // packet 0 still counts as fresh and highest afterwards.
    std::int64_t largest;
  };
  const std::vector<Row> rows = {
      {"nothing yet", {}, {}, -1},
      {"in order", {0, 1, 2}, {{true, true}, {true, true}, {true, true}}, 2},
      {"late packet is new but not highest", {5, 3}, {{true, true}, {true, false}}, 5},
      {"duplicate of the largest", {4, 4}, {{true, true}, {false, false}}, 4},
      {"duplicate below the largest", {1, 7, 1}, {{true, true}, {true, true}, {false, false}}, 7},
      {"negative number", {-1, 0}, {{false, false}, {true, true}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    for (std::size_t i = 0; i < row.numbers.size(); ++i) {
      // Fresh is judged against every number recorded, not just the largest: in {1, 7, 1} the last
      // 1 lies below 7 yet is known, while in {5, 3} the 3 is below 5 and new. Highest needs a
      // number above the largest so far, so LargestReceived stays 5 after the 3.
      const AckTracker::Received got = tracker.OnPacketReceived(row.numbers[i]);
      EXPECT_EQ(std::make_pair(got.Fresh, got.Highest), row.results[i]) << "packet " << row.numbers[i];
    }
    EXPECT_EQ(tracker.LargestReceived(), row.largest);
    // Recording alone asks for nothing.
    EXPECT_EQ(tracker.PendingAckEliciting(), 0);
    EXPECT_EQ(tracker.AckDueTime(), kNever);
    EXPECT_FALSE(tracker.AckRequested());
  }
}

// Two waiting ack-eliciting packets are enough for a request. The packet at 1000 starts the delay,
// due at 1000 + kDelay. The one at 1004 sets the request, and the due time goes back to kNever
// because no timer is needed any more. The one at 1009 changes neither.
TEST(AckTrackerTest, SecondAckElicitingPacketAsksAtOnceAndALoneOneAfterTheDelay) {
  struct Row {
    std::string name;
    // Arrival times of ack-eliciting packets.
    std::vector<std::int64_t> arrivals;
    std::vector<Action> actions;
    bool requested;
    std::int64_t due;
  };
  const std::vector<Row> rows = {
      {"lone packet", {1000}, {Action::kDelayStarted}, false, 1000 + kDelay},
      {"second packet", {1000, 1004}, {Action::kDelayStarted, Action::kRequested}, true, kNever},
      {"third packet finds the request made",
       {1000, 1004, 1009},
       {Action::kDelayStarted, Action::kRequested, Action::kNone},
       true,
       kNever},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
      // The index serves as the packet number, so the packets arrive in order and only the count
      // can cause a request, not the out-of-order rule.
      tracker.OnPacketReceived(static_cast<std::int64_t>(i));
      EXPECT_EQ(tracker.OnAckElicitingReceived(row.arrivals[i]), row.actions[i]) << "packet " << i;
    }
    // Packets that arrive after the request are still counted until an ACK is taken.
    EXPECT_EQ(tracker.PendingAckEliciting(), static_cast<std::int64_t>(row.arrivals.size()));
    EXPECT_EQ(tracker.AckRequested(), row.requested);
    EXPECT_EQ(tracker.AckDueTime(), row.due);
  }
}

// A packet is in order only when its number is one above the largest before it. With nothing
// received the largest is -1, so a first packet 0 is in order and a first packet 2 is not. After
// 0, 1, 2, 5, packet 3 is below the largest and out of order too.
TEST(AckTrackerTest, AnOutOfOrderPacketAsksAtOnce) {
  struct Row {
    std::string name;
    // Ack-eliciting packets received before the one looked at, all taken
    // by an ACK-only packet already.
    std::vector<std::int64_t> before;
    std::int64_t number;
    bool out_of_order;
    bool ack_eliciting;
    Action action;
    bool requested;
  };
  const std::vector<Row> rows = {
      {"next in order waits for the delay", {0, 1, 2}, 3, false, true, Action::kDelayStarted, false},
      {"above a gap", {0, 1, 2}, 5, true, true, Action::kRequested, true},
      {"below the largest (fills a gap)", {0, 1, 2, 5}, 3, true, true, Action::kRequested, true},
      {"first packet above missing ones", {}, 2, true, true, Action::kRequested, true},
      {"first packet 0 is in order", {}, 0, false, true, Action::kDelayStarted, false},
      {"above a gap but not ack-eliciting: nothing asked", {0, 1}, 4, true, false, Action::kNone, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    for (std::int64_t n : row.before) {
      tracker.OnPacketReceived(n);
      tracker.OnAckElicitingReceived(1000 + n);
    }
    // Takes an ACK for the earlier packets so that none is left waiting. Otherwise the packet
    // looked at would be the second or later one, and the count would hide what its number alone
    // causes.
    if (!row.before.empty()) {
      // A lone earlier packet would only have started its delay. This turns that into a request,
      // without which TakeAck writes nothing.
      tracker.RequestIfDue(1000 + kDelay);
      Bytes buffer(100);
      QuicFrameWriter writer(buffer);
      ASSERT_TRUE(tracker.TakeAck(writer));
    }
    const AckTracker::Received received = tracker.OnPacketReceived(row.number);
    EXPECT_TRUE(received.Fresh);
    EXPECT_EQ(received.OutOfOrder, row.out_of_order);
    // OutOfOrder is reported for any fresh packet, but only this call can act on it. Packet 4
    // after 0 and 1 is out of order and still asks for nothing.
    if (row.ack_eliciting) {
      EXPECT_EQ(tracker.OnAckElicitingReceived(5000), row.action);
    }
    EXPECT_EQ(tracker.AckRequested(), row.requested);
    EXPECT_EQ(tracker.AckDueTime(), row.action == Action::kDelayStarted ? 5000 + kDelay : kNever);
  }
}

// OnAckElicitingReceived is given a time but no packet number, so it goes by the packet recorded
// last. The two calls for one packet must therefore stay together, with no other packet recorded
// between them.
TEST(AckTrackerTest, OnlyThePacketRecordedLastCountsAsOutOfOrder) {
  AckTracker tracker;
  // 2 comes above a gap but is not ack-eliciting; 3 after it is in order
  // and waits for the delay as usual.
  tracker.OnPacketReceived(0);
  tracker.OnPacketReceived(2);
  // In order means one above the largest, 2, even though packet 1 is still missing.
  tracker.OnPacketReceived(3);
  EXPECT_EQ(tracker.OnAckElicitingReceived(7000), Action::kDelayStarted);
  EXPECT_FALSE(tracker.AckRequested());
  // A duplicate is not fresh and not out of order.
  const AckTracker::Received duplicate = tracker.OnPacketReceived(2);
  EXPECT_FALSE(duplicate.Fresh);
  EXPECT_FALSE(duplicate.OutOfOrder);
}

// An ACK that answered three or more ack-eliciting packets is armed to be sent a second time; one
// that answered two is not. The repeat has its own due time but goes out the same way, through
// RequestIfDue and TakeAck.
TEST(AckTrackerTest, AnAckOfABurstIsRepeatedOnceWhenTheSenderGoesQuiet) {
  struct Row {
    std::string name;
    std::int64_t burst;  // ack-eliciting packets the ACK answered
    bool repeated;
  };
  const std::vector<Row> rows = {
      {"two packets: not repeated", 2, false},
      {"three packets: repeated", 3, true},
      {"twenty packets: repeated", 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    for (std::int64_t n = 0; n < row.burst; ++n) {
      tracker.OnPacketReceived(n);
      tracker.OnAckElicitingReceived(1000 + n);
    }
    // Arrival time of the last packet in the burst: three packets arrive at 1000, 1001 and 1002,
    // so the repeat is due at 1002 + kDelay.
    const std::int64_t last = 1000 + row.burst - 1;
    Bytes buffer(100);
    QuicFrameWriter first(buffer);
    ASSERT_TRUE(tracker.TakeAck(first));
    // The repeat does not show here, since no packet is waiting. A caller that sets a timer has to
    // look at RepeatDueTime as well.
    EXPECT_EQ(tracker.AckDueTime(), kNever);
    if (!row.repeated) {
      EXPECT_EQ(tracker.RepeatDueTime(), kNever);
      EXPECT_FALSE(tracker.RequestIfDue(last + 100 * kDelay));
      continue;
    }
    // Due the delay after the last packet it answered, not before.
    EXPECT_EQ(tracker.RepeatDueTime(), last + kDelay);
    EXPECT_FALSE(tracker.RequestIfDue(last + kDelay - 1));
    EXPECT_FALSE(tracker.AckRequested());
    ASSERT_TRUE(tracker.RequestIfDue(last + kDelay));
    EXPECT_EQ(tracker.RepeatDueTime(), kNever) << "asked for already";
    QuicFrameWriter again(buffer);
    ASSERT_TRUE(tracker.TakeAck(again));
    const std::optional<QuicFrameView> ack = OnlyAck(again);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(AckedRanges(*ack), (std::vector<Range>{{0, row.burst - 1}}));
    // Once only.
    EXPECT_EQ(tracker.RepeatDueTime(), kNever);
    // The repeat answered no new packets, so it arms no further one.
    EXPECT_FALSE(tracker.RequestIfDue(last + 100 * kDelay));
  }
}

TEST(AckTrackerTest, APacketAfterTheBurstCancelsTheRepeat) {
  AckTracker tracker;
  for (std::int64_t n = 0; n < 4; ++n) {
    tracker.OnPacketReceived(n);
    tracker.OnAckElicitingReceived(2000 + n);
  }
  Bytes buffer(100);
  QuicFrameWriter first(buffer);
  ASSERT_TRUE(tracker.TakeAck(first));
  ASSERT_EQ(tracker.RepeatDueTime(), 2003 + kDelay);
  // The sender goes on: the next packet takes the usual course instead.
  tracker.OnPacketReceived(4);
  // TakeAck cleared the count, so packet 4 is the first one waiting and starts a delay instead of
  // making a request.
  EXPECT_EQ(tracker.OnAckElicitingReceived(2005), Action::kDelayStarted);
  EXPECT_EQ(tracker.RepeatDueTime(), kNever);
  EXPECT_EQ(tracker.AckDueTime(), 2005 + kDelay);
  // A packet that is not ack-eliciting changes nothing about a repeat.
  AckTracker other;
  for (std::int64_t n = 0; n < 3; ++n) {
    other.OnPacketReceived(n);
    other.OnAckElicitingReceived(3000 + n);
  }
  QuicFrameWriter taken(buffer);
  ASSERT_TRUE(other.TakeAck(taken));
  other.OnPacketReceived(3);
  EXPECT_EQ(other.RepeatDueTime(), 3002 + kDelay);
  // True with no packet waiting: the armed repeat alone is enough for a request.
  EXPECT_TRUE(other.RequestIfDue(3002 + kDelay));
}

TEST(AckTrackerTest, DelayedAckIsAskedForOnceItsDelayHasPassed) {
  struct Row {
    std::string name;
    std::int64_t first;
    std::int64_t now;
    bool asked;
  };
  const std::vector<Row> rows = {
      {"just before", 500, 500 + kDelay - 1, false},
      {"exactly at the delay", 500, 500 + kDelay, true},
      {"long after", 500, 500 + 100 * kDelay, true},
      // A first pending time of 0 is the unset time.
      {"first pending at time 0", 0, 100 * kDelay, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    tracker.OnPacketReceived(0);
    tracker.OnAckElicitingReceived(row.first);
    // RequestIfDue does not just answer; when it returns true it has also set the request, which
    // the next check sees.
    EXPECT_EQ(tracker.RequestIfDue(row.now), row.asked);
    EXPECT_EQ(tracker.AckRequested(), row.asked);
    if (row.asked) {
      // Asked once: the flag is set, so there is nothing left to time.
      EXPECT_FALSE(tracker.RequestIfDue(row.now + kDelay));
      EXPECT_EQ(tracker.AckDueTime(), kNever);
    }
  }
}

// The delay runs from the first packet waiting. If later packets restarted it, a steady flow of
// them could put the ACK off again and again.
TEST(AckTrackerTest, LaterPacketsDoNotMoveTheDelayOn) {
  AckTracker tracker;
  tracker.OnPacketReceived(0);
  ASSERT_EQ(tracker.OnAckElicitingReceived(2000), Action::kDelayStarted);
  // Not ack-eliciting: recorded for the ACK, not counted.
  tracker.OnPacketReceived(1);
  EXPECT_EQ(tracker.PendingAckEliciting(), 1);
  EXPECT_EQ(tracker.AckDueTime(), 2000 + kDelay);
  EXPECT_FALSE(tracker.RequestIfDue(2000 + kDelay - 1));
  EXPECT_TRUE(tracker.RequestIfDue(2000 + kDelay));
}

TEST(AckTrackerTest, NoAckIsDueForPacketsThatAreNotAckEliciting) {
  AckTracker tracker;
  for (std::int64_t n = 0; n < 5; ++n) tracker.OnPacketReceived(n);
  EXPECT_FALSE(tracker.RequestIfDue(100 * kDelay));
  EXPECT_EQ(tracker.AckDueTime(), kNever);
  Bytes buffer(100);
  QuicFrameWriter writer(buffer);
  EXPECT_FALSE(tracker.TakeAck(writer));
  EXPECT_EQ(writer.BytesWritten(), 0u);
}

TEST(AckTrackerTest, TakingTheAckWritesEveryRangeAndClearsWhatWaited) {
  AckTracker tracker;
  // Ranges 8..10, 5..6 and 0..2; 4 is not ack-eliciting but acknowledged.
  for (std::int64_t n : {0, 1, 2, 5, 6, 8, 9, 10}) {
    tracker.OnPacketReceived(n);
    tracker.OnAckElicitingReceived(3000 + n);
  }
  ASSERT_TRUE(tracker.AckRequested());
  // Arrives after the request and joins 5..6 into 4..6. Being recorded is enough to be in the
  // frame, because the ranges are read when the ACK is written.
  tracker.OnPacketReceived(4);

  Bytes buffer(100);
  QuicFrameWriter writer(buffer);
  ASSERT_TRUE(tracker.TakeAck(writer));
  const std::optional<QuicFrameView> ack = OnlyAck(writer);
  ASSERT_TRUE(ack.has_value());
  // Value1 is the largest packet number acknowledged; the ranges follow from the highest down.
  EXPECT_EQ(ack->Value1, 10u);
  EXPECT_EQ(ack->Value2, 0u) << "ACK delay";
  EXPECT_EQ(AckedRanges(*ack), (std::vector<Range>{{8, 10}, {4, 6}, {0, 2}}));

  EXPECT_EQ(tracker.PendingAckEliciting(), 0);
  EXPECT_FALSE(tracker.AckRequested());
  EXPECT_EQ(tracker.AckDueTime(), kNever);
  // The request is used up: a second ACK-only packet needs a new one.
  QuicFrameWriter again(buffer);
  // Eight packets were answered, so a repeat is armed, but TakeAck goes by the request alone and
  // none is set yet.
  EXPECT_FALSE(tracker.TakeAck(again));
  EXPECT_EQ(again.BytesWritten(), 0u);
  // The ranges stay: the next ACK repeats them.
  tracker.OnPacketReceived(11);
  EXPECT_EQ(tracker.OnAckElicitingReceived(5000), Action::kDelayStarted);
  ASSERT_TRUE(tracker.RequestIfDue(5000 + kDelay));
  QuicFrameWriter next(buffer);
  ASSERT_TRUE(tracker.TakeAck(next));
  const std::optional<QuicFrameView> later = OnlyAck(next);
  ASSERT_TRUE(later.has_value());
  // Packet 11 extends 8..10 to 8..11. Taking an ACK forgets no range.
  EXPECT_EQ(AckedRanges(*later), (std::vector<Range>{{8, 11}, {4, 6}, {0, 2}}));
}

TEST(AckTrackerTest, AckIsTrimmedToTheRoomGiven) {
  // Ranges {40}, {30}, {20}, {10}: one byte each for gap and length, so
  // each range after the first takes two bytes; the first frame with one
  // range is type, largest, delay, count and first range: five bytes.
  struct Row {
    std::string name;
    std::size_t room;
    std::vector<Range> ranges;
  };
  // The lowest ranges are dropped first. All four take 5 + 3 * 2 = 11 bytes; room for 9 leaves 5 +
  // 2 * 2, so {10} goes, and room for 5 keeps {40} alone.
  const std::vector<Row> rows = {
      {"all fit", 64, {{40, 40}, {30, 30}, {20, 20}, {10, 10}}},
      {"room for two more", 9, {{40, 40}, {30, 30}, {20, 20}}},
      {"room for the first alone", 5, {{40, 40}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AckTracker tracker;
    for (std::int64_t n : {10, 20, 30, 40}) tracker.OnPacketReceived(n);
    tracker.OnAckElicitingReceived(100);
    tracker.OnAckElicitingReceived(101);
    Bytes buffer(row.room);
    QuicFrameWriter writer(buffer);
    ASSERT_TRUE(tracker.TakeAck(writer));
    const std::optional<QuicFrameView> ack = OnlyAck(writer);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(AckedRanges(*ack), row.ranges);
  }
}

TEST(AckTrackerTest, LargestAloneWhenItsWholeFirstRangeDoesNotFit) {
  // One range 0..1000: its first range length takes two bytes, the single
  // range with a first range of 0 one byte less.
  AckTracker tracker;
  for (std::int64_t n = 0; n <= 1000; ++n) tracker.OnPacketReceived(n);
  tracker.OnAckElicitingReceived(100);
  tracker.OnAckElicitingReceived(101);
  Bytes whole(64);
  QuicFrameWriter roomy(whole);
  // Measures the full frame. WriteAckFrame leaves the request standing, so the TakeAck below still
  // has one to use.
  ASSERT_TRUE(tracker.WriteAckFrame(roomy));
  const std::size_t needed = roomy.BytesWritten();

  // The full frame is type 1, largest 2, delay 1, count 1 and first range 2, so 7 bytes. In 6
  // bytes only the form with a one-byte first range of 0 fits, which acknowledges 1000 alone.
  Bytes buffer(needed - 1);
  QuicFrameWriter writer(buffer);
  ASSERT_TRUE(tracker.TakeAck(writer));
  const std::optional<QuicFrameView> ack = OnlyAck(writer);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(AckedRanges(*ack), (std::vector<Range>{{1000, 1000}}));
  // A shortened ACK still counts as taken: the count is cleared although 0..999 were left out.
  EXPECT_EQ(tracker.PendingAckEliciting(), 0);
}

TEST(AckTrackerTest, AnAckThatDoesNotFitUsesTheRequestUpAndKeepsTheDelay) {
  AckTracker tracker;
  tracker.OnPacketReceived(0);
  tracker.OnAckElicitingReceived(700);
  ASSERT_TRUE(tracker.RequestIfDue(700 + kDelay));
  // Less than the five bytes of the smallest ACK frame, so not even the largest number alone can
  // be written.
  Bytes buffer(3);
  QuicFrameWriter writer(buffer);
  EXPECT_FALSE(tracker.TakeAck(writer));
  EXPECT_EQ(writer.BytesWritten(), 0u);
  // Had the failed attempt also cleared the count and the start of the delay, nothing would ask
  // again for packet 0 until another packet came.
  EXPECT_FALSE(tracker.AckRequested());
  // Still waiting: the delay, long passed, asks again.
  EXPECT_EQ(tracker.PendingAckEliciting(), 1);
  EXPECT_EQ(tracker.AckDueTime(), 700 + kDelay);
  EXPECT_TRUE(tracker.RequestIfDue(700 + kDelay));
}

TEST(AckTrackerTest, WritingTheFrameForACommandClearsNothing) {
  AckTracker tracker;
  Bytes buffer(64);
  QuicFrameWriter empty(buffer);
  EXPECT_FALSE(tracker.WriteAckFrame(empty)) << "nothing received";
  tracker.OnPacketReceived(3);
  tracker.OnAckElicitingReceived(100);
  tracker.OnAckElicitingReceived(101);
  QuicFrameWriter writer(buffer);
  ASSERT_TRUE(tracker.WriteAckFrame(writer));
  const std::optional<QuicFrameView> ack = OnlyAck(writer);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(AckedRanges(*ack), (std::vector<Range>{{3, 3}}));
  // Both packets still wait and the request stands, so a later TakeAck can send its own ACK for
  // them.
  EXPECT_EQ(tracker.PendingAckEliciting(), 2);
  EXPECT_TRUE(tracker.AckRequested());
}

}  // namespace
}  // namespace morvane::quic
