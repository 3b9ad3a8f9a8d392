/*
 * Hands out sending credit for stream bytes against two running totals, one for the connection and
 * one per stream, all under one mutex. A reservation either adds its count to both totals or waits
 * on the current credit signal. A limit update raises the limit, swaps in a fresh signal if the
 * old one was taken, and completes the old one after unlocking; the woken reservations then loop
 * back and try again. No method gives credit back, so the totals only grow.
 */
#include "quic/recovery/send_flow_controller.h"

#include <algorithm>
#include <utility>

namespace morvane::quic {

SendFlowController::SendFlowController(std::uint64_t initial_connection_limit,
                                       std::uint64_t initial_default_stream_limit)
    : connection_limit_(initial_connection_limit),
      default_stream_limit_(initial_default_stream_limit),
      credit_signal_(std::make_shared<runtime::OneShot<void>>()) {}

asio::awaitable<void> SendFlowController::ReserveAsync(std::uint64_t stream_id, std::int32_t count,
                                                       runtime::CancellationToken cancel) {
  if (count <= 0) co_return;
  for (;;) {
    std::shared_ptr<runtime::OneShot<void>> signal;
    {
      std::lock_guard lock(mutex_);
      // Tried afresh after each wake-up: the signal says only that some limit grew, perhaps
      // another stream's, and other waiters may have used the credit first.
      if (TryReserveLocked(stream_id, static_cast<std::uint64_t>(count))) co_return;
      signal = credit_signal_;
      // Set under the same lock as the failed attempt. Without it ReplaceSignalLocked would return
      // null at the next increase and this waiter would sleep on.
      signal_taken_ = true;
    }
    // An increase after the lock was released completes this very signal,
    // so no wake-up is lost.
    co_await signal->WaitAsync(cancel);
  }
}

bool SendFlowController::TryReserve(std::uint64_t stream_id, std::int32_t count) {
  if (count <= 0) return true;
  std::lock_guard lock(mutex_);
  return TryReserveLocked(stream_id, static_cast<std::uint64_t>(count));
}

std::shared_ptr<runtime::OneShot<void>> SendFlowController::ReplaceSignalLocked() {
  // Nobody has waited on the current signal since it was put in place: it
  // stays, so that a limit raised on every acknowledgement costs nothing.
  if (!signal_taken_) return nullptr;
  signal_taken_ = false;
  return std::exchange(credit_signal_, std::make_shared<runtime::OneShot<void>>());
}

std::uint64_t SendFlowController::StreamLimitLocked(std::uint64_t stream_id) const {
  auto it = stream_limits_.find(stream_id);
  // A stream without an entry follows the default as it rises; one with an entry no longer does.
  return it == stream_limits_.end() ? default_stream_limit_ : it->second;
}

bool SendFlowController::TryReserveLocked(std::uint64_t stream_id, std::uint64_t count) {
  auto sent_it = stream_sent_.find(stream_id);
  const std::uint64_t stream_sent = sent_it == stream_sent_.end() ? 0 : sent_it->second;
  const std::uint64_t stream_limit = StreamLimitLocked(stream_id);
  // Subtracting the smaller value gives 0 where a plain unsigned subtraction could wrap. With a
  // limit of 1000 and 900 sent the credit is 100, so a count of 101 is refused.
  const std::uint64_t connection_credit = connection_limit_ - std::min(connection_limit_, connection_sent_);
  const std::uint64_t stream_credit = stream_limit - std::min(stream_limit, stream_sent);
  // Both levels are checked before either total changes, which makes the reservation all or
  // nothing.
  if (connection_credit < count || stream_credit < count) return false;
  connection_sent_ += count;
  stream_sent_[stream_id] = stream_sent + count;
  return true;
}

void SendFlowController::UpdateConnectionLimit(std::uint64_t limit) {
  std::shared_ptr<runtime::OneShot<void>> woken;
  {
    std::lock_guard lock(mutex_);
    if (limit <= connection_limit_) return;
    connection_limit_ = limit;
    woken = ReplaceSignalLocked();
  }
  // Completed outside the lock, because a woken reservation takes mutex_ again.
  if (woken != nullptr) woken->TrySetResult();
}

void SendFlowController::UpdateStreamLimit(std::uint64_t stream_id, std::uint64_t limit) {
  std::shared_ptr<runtime::OneShot<void>> woken;
  {
    std::lock_guard lock(mutex_);
    // Compared with the limit in force, which may be the default: with a default of 500, a first
    // limit of 400 stores no entry.
    if (limit <= StreamLimitLocked(stream_id)) return;
    stream_limits_[stream_id] = limit;
    woken = ReplaceSignalLocked();
  }
  if (woken != nullptr) woken->TrySetResult();
}

void SendFlowController::UpdateDefaultStreamLimit(std::uint64_t limit) {
  std::shared_ptr<runtime::OneShot<void>> woken;
  {
    std::lock_guard lock(mutex_);
    if (limit <= default_stream_limit_) return;
    default_stream_limit_ = limit;
    woken = ReplaceSignalLocked();
  }
  if (woken != nullptr) woken->TrySetResult();
}

std::uint64_t SendFlowController::ConnectionLimit() const {
  std::lock_guard lock(mutex_);
  return connection_limit_;
}

std::uint64_t SendFlowController::DefaultStreamLimit() const {
  std::lock_guard lock(mutex_);
  return default_stream_limit_;
}

std::uint64_t SendFlowController::StreamLimit(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  return StreamLimitLocked(stream_id);
}

std::uint64_t SendFlowController::ConnectionSent() const {
  std::lock_guard lock(mutex_);
  return connection_sent_;
}

std::uint64_t SendFlowController::StreamSent(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = stream_sent_.find(stream_id);
  return it == stream_sent_.end() ? 0 : it->second;
}

}  // namespace morvane::quic
