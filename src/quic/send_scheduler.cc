/*
 * Queues send commands by urgency and hands them to the send loop one at a time. Posts land in
 * three AsyncQueues or, for probes, in a deque under probe_mutex_; TakeNext tries them in turn,
 * with priority_run_ limiting how long priority traffic can hold back normal traffic. Normal
 * commands pass through taken_normal_, which Clear does not touch, so emptying everything takes
 * Close, Clear and the send loop's DropTaken.
 */
#include "quic/send_scheduler.h"

#include <utility>

namespace morvane::quic {

SendScheduler::SendScheduler(std::size_t normal_capacity, std::size_t priority_capacity)
    : normal_(normal_capacity), priority_(priority_capacity) {}

bool SendScheduler::PostProbe(SendCommand command) {
  command.Probe = true;
  command.Priority = true;
  std::lock_guard lock(probe_mutex_);
  // Checked under the lock that Close takes to set the flag, so no probe can slip in behind a
  // Clear that follows Close.
  if (probes_closed_) return false;  // `command` and its payload go here
  probes_.push_back(std::move(command));
  return true;
}

bool SendScheduler::TryPostControl(SendCommand&& command) { return control_.TryWrite(std::move(command)); }

bool SendScheduler::TryPostPriority(SendCommand&& command) { return priority_.TryWrite(std::move(command)); }

bool SendScheduler::TryPostNormal(SendCommand&& command) { return normal_.TryWrite(std::move(command)); }

asio::awaitable<void> SendScheduler::PostNormalAsync(SendCommand command, runtime::CancellationToken cancel) {
  // The queue's own operation, without a coroutine frame of this one.
  return normal_.WriteAsync(std::move(command), std::move(cancel));
}

std::optional<SendCommand> SendScheduler::TakeProbe() {
  std::lock_guard lock(probe_mutex_);
  if (probes_.empty()) return std::nullopt;
  std::optional<SendCommand> command(std::move(probes_.front()));
  probes_.pop_front();
  return command;
}

std::optional<SendCommand> SendScheduler::TakeNext(bool room, Source& from) {
  from = Source::Probe;
  std::optional<SendCommand> command = TakeProbe();
  if (command) return command;
  // The control queue leaves the priority run as it is.
  from = Source::Control;
  command = control_.TryRead();
  if (command) return command;
  from = Source::Priority;
  // With both queues busy and room in the window, eight priority commands raise the run from 0 to
  // 8, the ninth call takes a normal one and resets it to 0.
  if (priority_run_ < kPriorityRunLimit) {
    command = priority_.TryRead();
    if (command) {
      ++priority_run_;
      return command;
    }
  }
  if (room) {
    // Refilled only when used up, which keeps the order and leaves at most kNormalTakeBatch
    // commands outside the queue.
    if (taken_normal_.Empty()) {
      normal_.TryReadMany(kNormalTakeBatch, [this](SendCommand&& next) { taken_normal_.PushBack(std::move(next)); });
    }
    if (!taken_normal_.Empty()) {
      command.emplace(taken_normal_.PopFront());
      from = Source::Normal;
      priority_run_ = 0;
      return command;
    }
  }
  // No normal command may go: the run starts again.
  command = priority_.TryRead();
  // `from` still says Priority here. This command counts as the first of the new run, so seven
  // more may follow before the limit applies again.
  if (command) priority_run_ = 1;
  return command;
}

void SendScheduler::Close() {
  normal_.CompleteWriting();
  priority_.CompleteWriting();
  control_.CompleteWriting();
  std::lock_guard lock(probe_mutex_);
  probes_closed_ = true;
}

void SendScheduler::DropTaken() noexcept {
  while (!taken_normal_.Empty()) (void)taken_normal_.PopFront();
}

void SendScheduler::Clear() {
  // Each command read is destroyed at once, which cancels its completion.
  while (normal_.TryRead()) {
  }
  while (priority_.TryRead()) {
  }
  while (control_.TryRead()) {
  }
  // Dropped outside the lock: a cancelled completion wakes its waiter.
  std::deque<SendCommand> probes;
  {
    std::lock_guard lock(probe_mutex_);
    probes.swap(probes_);
  }
}

}  // namespace morvane::quic
