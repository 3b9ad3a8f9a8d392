// A connection's deadline bookkeeping: when its peer counts as gone (idle
// time-out), when a quiet connection sends a keep-alive PING, when a packet
// held at the congestion gate gives up, which of all its times comes first,
// and whether a new due time must wake the deadline loop early.
//
// How it works
// ------------
// The connection has one deadline: the earliest of the loss or probe time,
// the delayed acknowledgement, the idle time-out, the keep-alive and the
// send-stall time-outs of a waiting stream writer or of a packet at the
// gate. The first three of those other units keep; they come in as values
// (Dues). The deadline loop (in the connection, on its timer source) takes
// NextDeadline, registers the wait it is about to start (BeginWait), sleeps
// and deregisters it (EndWait). Whoever brings a due time forward calls
// Rearm: while the loop sleeps for a later time its alarm is woken, so it
// looks again; while it is not sleeping (it is acting on what
// was due) Rearm leaves a mark, and its next BeginWait refuses once so that
// it looks again before it sleeps. A due time no earlier than the one the
// timer is set for changes nothing: the loop finds it when it wakes.
//
// Times are clock ticks passed in; nothing here reads a clock. The idle
// time-out and the keep-alive fall due one tick after their interval has
// passed, as the connection's checks have always counted them.
//
// Threads. The process loop records receptions, the send loop records
// sends and the gate's wait, producers on any thread rearm. The last
// receive and send times and the gate's due time are atomics; the timer's
// state (the deadline it is set for, the mark, the alarm to wake) is
// under one mutex, held only inside these calls. The alarm registered is
// not owned; it stays alive from BeginWait to EndWait, and a woken waiter
// resumes on its own executor, never inside Rearm.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "runtime/alarm.h"

namespace morvane::quic {

class ConnectionTimers {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // The due times other units keep; kNever when one is not set.
  struct Dues {
    std::int64_t LossOrProbe = kNever;
    std::int64_t Ack = kNever;
    std::int64_t WriterStall = kNever;
  };

  // `idle_timeout` and `keep_alive_interval` in ticks; the connection was
  // made at `now`, which counts as its last reception and send.
  ConnectionTimers(std::int64_t idle_timeout, std::int64_t keep_alive_interval, std::int64_t now) noexcept;
  ConnectionTimers(const ConnectionTimers&) = delete;
  ConnectionTimers& operator=(const ConnectionTimers&) = delete;

  // Idle time-out and keep-alive.
  // A new packet from the peer at `now`.
  void OnReceived(std::int64_t now) noexcept { last_receive_.store(now, std::memory_order_release); }
  // Packets handed to the socket (or a keep-alive queued) at `now`.
  void OnSent(std::int64_t now) noexcept { last_send_.store(now, std::memory_order_release); }
  std::int64_t LastReceiveTime() const noexcept { return last_receive_.load(std::memory_order_acquire); }
  std::int64_t LastSendTime() const noexcept { return last_send_.load(std::memory_order_acquire); }
  std::int64_t IdleDueTime() const noexcept;
  std::int64_t KeepAliveDueTime() const noexcept;
  bool IsIdle(std::int64_t now) const noexcept { return now >= IdleDueTime(); }
  bool IsKeepAliveDue(std::int64_t now) const noexcept { return now >= KeepAliveDueTime(); }

  // The congestion gate's send-stall time-out.
  // A packet waits at the gate until `due` at most; a due time not set
  // before rearms the timer.
  void OnGateWait(std::int64_t due);
  // The packet left the gate, or gave up.
  void OnGateLeft() noexcept { gate_due_.store(kNever, std::memory_order_release); }
  // True once, when the gate's due time has come at `now`; the caller then
  // wakes the waiting packet so that it gives up.
  bool TakeGateStall(std::int64_t now) noexcept;
  std::int64_t GateStallDueTime() const noexcept { return gate_due_.load(std::memory_order_acquire); }

  // The earliest of `dues`, the idle time-out, the keep-alive and the gate.
  std::int64_t NextDeadline(const Dues& dues) const noexcept;

  // The deadline loop's timer.
  // Registers `alarm` as the sleep until `due`; false, with nothing
  // registered, when a due time was brought forward since the last wait
  // ended: the loop looks again first.
  bool BeginWait(std::int64_t due, runtime::Alarm& alarm);
  // The sleep ended (elapsed, woken or failed).
  void EndWait() noexcept;
  // Wakes the sleeping loop when `due` comes before the deadline it sleeps
  // for. Safe from any thread; kNever does nothing.
  void Rearm(std::int64_t due);
  // Wakes the loop whatever it sleeps for (it is to look at the connection's
  // state, which has changed), or makes it look again before its next sleep.
  void WakeLoop() { Rearm(std::numeric_limits<std::int64_t>::min()); }
  // The deadline the loop sleeps for; kNever while it does not sleep.
  std::int64_t ArmedDeadline() const;

 private:
  const std::int64_t idle_timeout_;
  const std::int64_t keep_alive_interval_;
  std::atomic<std::int64_t> last_receive_;
  std::atomic<std::int64_t> last_send_;
  // kNever while no packet waits at the gate.
  std::atomic<std::int64_t> gate_due_{kNever};

  mutable std::mutex mutex_;
  std::int64_t armed_ = kNever;
  // Not owned: the loop's alarm, between BeginWait and EndWait.
  runtime::Alarm* wait_ = nullptr;
  bool dirty_ = false;
};

}  // namespace morvane::quic
