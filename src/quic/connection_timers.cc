/*
 * Derives a connection's due times from atomics and coordinates the deadline loop's sleep through
 * a small state under a mutex. A new gate time is stored before Rearm is called, so a loop that is
 * woken or marked finds it when it looks again. BeginWait uses up that mark.
 */
#include "quic/connection_timers.h"

#include <algorithm>

namespace morvane::quic {

ConnectionTimers::ConnectionTimers(std::int64_t idle_timeout, std::int64_t keep_alive_interval,
                                   std::int64_t now) noexcept
    : idle_timeout_(idle_timeout), keep_alive_interval_(keep_alive_interval), last_receive_(now), last_send_(now) {}

std::int64_t ConnectionTimers::IdleDueTime() const noexcept { return LastReceiveTime() + idle_timeout_ + 1; }

std::int64_t ConnectionTimers::KeepAliveDueTime() const noexcept { return LastSendTime() + keep_alive_interval_ + 1; }

void ConnectionTimers::OnGateWait(std::int64_t due) {
  // Repeating the same due time skips the mutex.
  if (gate_due_.exchange(due, std::memory_order_acq_rel) != due) Rearm(due);
}

bool ConnectionTimers::TakeGateStall(std::int64_t now) noexcept {
  std::int64_t due = gate_due_.load(std::memory_order_acquire);
  // The exchange fails if the gate's time changed since the load, so a stall is claimed once.
  return now >= due && gate_due_.compare_exchange_strong(due, kNever, std::memory_order_acq_rel);
}

std::int64_t ConnectionTimers::NextDeadline(const Dues& dues) const noexcept {
  return std::min(
      {IdleDueTime(), KeepAliveDueTime(), dues.Ack, dues.LossOrProbe, dues.WriterStall, GateStallDueTime()});
}

bool ConnectionTimers::BeginWait(std::int64_t due, runtime::Alarm& alarm) {
  std::lock_guard lock(mutex_);
  if (dirty_) {
    dirty_ = false;
    return false;
  }
  armed_ = due;
  wait_ = &alarm;
  return true;
}

void ConnectionTimers::EndWait() noexcept {
  std::lock_guard lock(mutex_);
  wait_ = nullptr;
  armed_ = kNever;
  dirty_ = false;
}

void ConnectionTimers::Rearm(std::int64_t due) {
  if (due == kNever) return;
  std::lock_guard lock(mutex_);
  if (wait_ == nullptr) {
    dirty_ = true;
    return;
  }
  if (due >= armed_) return;
  // With a sleep set for 500, Rearm(300) stores 300; a later 400 then does nothing, while 200
  // wakes again.
  armed_ = due;
  // Called under the mutex so that EndWait cannot deregister the alarm meanwhile.
  wait_->Wake();
}

std::int64_t ConnectionTimers::ArmedDeadline() const {
  std::lock_guard lock(mutex_);
  return armed_;
}

}  // namespace morvane::quic
