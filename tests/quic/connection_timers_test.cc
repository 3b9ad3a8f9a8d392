/*
 * Drives the connection timers with hand-picked tick values, so no test waits for real time. The
 * first tests check the due times and the deadline chosen from them; the rest check the handshake
 * with the loop that sleeps on that deadline. BeginWait registers a deadline and an alarm, and
 * EndWait removes them. A due time arriving in between wakes the alarm if it is earlier than the
 * armed one; arriving while the loop is awake, it makes the next BeginWait return false once, so
 * that the loop computes its deadline afresh.
 */
#include "quic/connection_timers.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/alarm.h"

namespace morvane::quic {
namespace {

using Dues = ConnectionTimers::Dues;

constexpr std::int64_t kNever = ConnectionTimers::kNever;
constexpr std::int64_t kIdle = 30000;
constexpr std::int64_t kKeepAlive = 15000;
constexpr std::int64_t kStart = 1000;

// Records wake-ups; the timers never wait on it themselves.
class RecordingAlarm final : public runtime::Alarm {
 public:
  asio::awaitable<bool> WaitUntilAsync(std::int64_t /*deadline*/) override { co_return true; }
  void Wake() noexcept override { ++wakes_; }
  bool Woken() const noexcept { return wakes_ != 0; }
  // A count and not just a flag, so that a test can tell a second wake-up from the first.
  int Wakes() const noexcept { return wakes_; }

 private:
  int wakes_ = 0;
};

TEST(ConnectionTimersTest, IdleAndKeepAliveFallDueOneTickAfterTheirInterval) {
  struct Row {
    std::string name;
    std::int64_t received;
    std::int64_t sent;
    std::int64_t idle_due;
    std::int64_t keep_alive_due;
  };
  // A due time is the last event plus the interval plus one tick: creation at 1000 gives 31001 for
  // idle and 16001 for keep-alive. A reception at 5000 moves only the idle time, to 35001, and a
  // send at 9000 only the keep-alive, to 24001.
  const std::vector<Row> rows = {
      {"from creation", kStart, kStart, kStart + kIdle + 1, kStart + kKeepAlive + 1},
      {"after a reception", 5000, kStart, 5000 + kIdle + 1, kStart + kKeepAlive + 1},
      {"after a send", kStart, 9000, kStart + kIdle + 1, 9000 + kKeepAlive + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionTimers timers(kIdle, kKeepAlive, kStart);
    if (row.received != kStart) timers.OnReceived(row.received);
    if (row.sent != kStart) timers.OnSent(row.sent);
    EXPECT_EQ(timers.LastReceiveTime(), row.received);
    EXPECT_EQ(timers.LastSendTime(), row.sent);
    EXPECT_EQ(timers.IdleDueTime(), row.idle_due);
    EXPECT_EQ(timers.KeepAliveDueTime(), row.keep_alive_due);
    // One tick before the due time exactly the interval has passed, which does not count as
    // expired yet.
    EXPECT_FALSE(timers.IsIdle(row.idle_due - 1));
    EXPECT_TRUE(timers.IsIdle(row.idle_due));
    EXPECT_FALSE(timers.IsKeepAliveDue(row.keep_alive_due - 1));
    EXPECT_TRUE(timers.IsKeepAliveDue(row.keep_alive_due));
  }
}

TEST(ConnectionTimersTest, NextDeadlineIsTheEarliestOfAllTimes) {
  const std::int64_t idle = kStart + kIdle + 1;
  const std::int64_t keep_alive = kStart + kKeepAlive + 1;
  struct Row {
    std::string name;
    Dues dues;
    // 0 when no packet waits at the gate.
    std::int64_t gate;
    std::int64_t expected;
  };
  // The keep-alive at 16001 caps every row, as the idle time-out comes only at 31001. Dues left
  // unset must not win, and a due time in the past, such as 5, is returned as it is and not raised
  // to the start time.
  const std::vector<Row> rows = {
      {"keep-alive when nothing else is set", {}, 0, keep_alive},
      {"loss or probe", {.LossOrProbe = 4000}, 0, 4000},
      {"acknowledgement delay", {.LossOrProbe = 4000, .Ack = 1010}, 0, 1010},
      {"writer stall", {.LossOrProbe = 4000, .WriterStall = 3000}, 0, 3000},
      {"gate stall", {.LossOrProbe = 4000, .WriterStall = 3000}, 2500, 2500},
      {"due times past the keep-alive", {.LossOrProbe = 20000, .Ack = 21000, .WriterStall = 22000}, 23000, keep_alive},
      {"a due time already passed", {.LossOrProbe = 5, .Ack = 1010}, 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionTimers timers(kIdle, kKeepAlive, kStart);
    if (row.gate != 0) timers.OnGateWait(row.gate);
    EXPECT_EQ(timers.NextDeadline(row.dues), row.expected);
  }
  // With a keep-alive longer than the idle time-out, the idle time-out.
  ConnectionTimers long_keep_alive(kIdle, 2 * kIdle, kStart);
  // Idle falls due at 31001 here, the keep-alive only at 61001.
  EXPECT_EQ(long_keep_alive.NextDeadline({}), idle);
}

TEST(ConnectionTimersTest, GateStallIsTakenOnceWhenItsTimeComes) {
  ConnectionTimers timers(kIdle, kKeepAlive, kStart);
  EXPECT_EQ(timers.GateStallDueTime(), kNever);
  // With no packet at the gate, even the tick just before kNever finds nothing to take.
  EXPECT_FALSE(timers.TakeGateStall(kNever - 1));
  timers.OnGateWait(8000);
  EXPECT_EQ(timers.GateStallDueTime(), 8000);
  EXPECT_FALSE(timers.TakeGateStall(7999));
  // The stall is due at exactly 8000, with no extra tick as for idle. Taking it resets the due
  // time to kNever, so the same stall is not reported twice.
  EXPECT_TRUE(timers.TakeGateStall(8000));
  EXPECT_EQ(timers.GateStallDueTime(), kNever);
  EXPECT_FALSE(timers.TakeGateStall(8000));
  // A packet that leaves the gate takes its due time with it.
  timers.OnGateWait(9000);
  timers.OnGateLeft();
  // A leftover 9000 would be taken here, and would also pull the next deadline below the
  // keep-alive's 16001.
  EXPECT_FALSE(timers.TakeGateStall(9000));
  EXPECT_EQ(timers.NextDeadline({}), kStart + kKeepAlive + 1);
}

// The loop sleeping until `armed` when a due time comes.
TEST(ConnectionTimersTest, AnEarlierDueTimeWakesTheSleepingLoop) {
  struct Row {
    std::string name;
    std::int64_t armed;
    std::int64_t due;
    bool woken;
  };
  // Only a due time strictly before the armed 5000 needs a wake-up. At 5000 the loop gets up by
  // itself, and for anything later it computes a new deadline after that.
  const std::vector<Row> rows = {
      {"earlier", 5000, 4999, true},   {"much earlier, already passed", 5000, 10, true},
      {"the same", 5000, 5000, false}, {"later", 5000, 6000, false},
      {"never", 5000, kNever, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionTimers timers(kIdle, kKeepAlive, kStart);
    RecordingAlarm wait;
    ASSERT_TRUE(timers.BeginWait(row.armed, wait));
    EXPECT_EQ(timers.ArmedDeadline(), row.armed);
    timers.Rearm(row.due);
    EXPECT_EQ(wait.Woken(), row.woken);
    // A wake-up also lowers the armed deadline, so that further due times are compared with the
    // new value.
    EXPECT_EQ(timers.ArmedDeadline(), row.woken ? row.due : row.armed);
    timers.EndWait();
    EXPECT_EQ(timers.ArmedDeadline(), kNever);
    // A wake-up while sleeping leaves nothing behind for the next wait.
    RecordingAlarm next;
    EXPECT_TRUE(timers.BeginWait(row.armed, next));
    timers.EndWait();
  }
}

TEST(ConnectionTimersTest, AnEarlierDueTimeOnceWokenWakesOnlyForEarlierStill) {
  ConnectionTimers timers(kIdle, kKeepAlive, kStart);
  RecordingAlarm wait;
  ASSERT_TRUE(timers.BeginWait(5000, wait));
  timers.Rearm(4000);
  EXPECT_EQ(timers.ArmedDeadline(), 4000);
  EXPECT_EQ(wait.Wakes(), 1);
  // 4500 lies before the 5000 first armed but after the 4000 the loop was already woken for, so a
  // second wake-up would gain nothing. The 3000 below is earlier than both and wakes again.
  timers.Rearm(4500);
  EXPECT_EQ(timers.ArmedDeadline(), 4000);
  EXPECT_EQ(wait.Wakes(), 1);
  timers.Rearm(3000);
  EXPECT_EQ(timers.ArmedDeadline(), 3000);
  EXPECT_EQ(wait.Wakes(), 2);
  timers.EndWait();
}

TEST(ConnectionTimersTest, WakeLoopWakesASleepingLoopOrMakesAnAwakeOneLookAgain) {
  ConnectionTimers timers(kIdle, kKeepAlive, kStart);
  RecordingAlarm wait;
  ASSERT_TRUE(timers.BeginWait(kStart, wait));
  // Even a sleep for a deadline that has already come is woken.
  timers.WakeLoop();
  EXPECT_EQ(wait.Wakes(), 1);
  timers.EndWait();

  // Nobody sleeps now, so the call has to be remembered: the next BeginWait is refused, and the
  // one after it registers normally.
  timers.WakeLoop();
  RecordingAlarm next;
  EXPECT_FALSE(timers.BeginWait(5000, next));
  EXPECT_TRUE(timers.BeginWait(5000, next));
  EXPECT_FALSE(next.Woken());
  timers.EndWait();
}

TEST(ConnectionTimersTest, ADueTimeWhileTheLoopIsAwakeMakesItLookAgainOnce) {
  struct Row {
    std::string name;
    std::int64_t due;
    bool look_again;
  };
  const std::vector<Row> rows = {
      // The loop may have read its deadline before this came.
      {"any due time", 90000, true},
      {"never", kNever, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionTimers timers(kIdle, kKeepAlive, kStart);
    // Rearm runs before BeginWait, as when the loop has picked a deadline but is not asleep yet.
    // Without an armed deadline to compare with, even 90000 causes a refusal, although the wait is
    // only until 5000.
    timers.Rearm(row.due);
    RecordingAlarm wait;
    EXPECT_EQ(timers.BeginWait(5000, wait), !row.look_again);
    if (row.look_again) {
      EXPECT_EQ(timers.ArmedDeadline(), kNever) << "nothing registered";
      EXPECT_TRUE(timers.BeginWait(5000, wait));
    }
    EXPECT_EQ(timers.ArmedDeadline(), 5000);
    EXPECT_FALSE(wait.Woken());
    timers.EndWait();
  }
}

TEST(ConnectionTimersTest, GateWaitRearmsOnlyForANewDueTime) {
  ConnectionTimers timers(kIdle, kKeepAlive, kStart);
  // The loop awake: the first wait at the gate makes it look again.
  timers.OnGateWait(7000);
  RecordingAlarm first;
  EXPECT_FALSE(timers.BeginWait(8000, first));
  // The same packet waiting again with the same due time: nothing new.
  timers.OnGateWait(7000);
  // Had the repeated 7000 counted as new, this wait would be refused like the one before.
  ASSERT_TRUE(timers.BeginWait(7000, first));
  timers.EndWait();
  // The gate's due time outlives a finished wait, so the same value is still nothing new and the
  // next wait is accepted.
  timers.OnGateWait(7000);
  RecordingAlarm second;
  EXPECT_TRUE(timers.BeginWait(7000, second));
  // Another packet's earlier due time wakes the sleeping loop.
  timers.OnGateWait(6000);
  EXPECT_TRUE(second.Woken());
  EXPECT_EQ(timers.ArmedDeadline(), 6000);
  timers.EndWait();
}

}  // namespace
}  // namespace morvane::quic
