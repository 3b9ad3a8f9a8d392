// The connection's send queues and the order in which the send loop takes
// from them: probes first, then the control queue, then priority
// datagrams, at most 8 in a row while normal traffic waits, then the normal
// queue when the congestion window has room for a full packet, and else
// priority datagrams again.
//
// Producers on any thread post commands; the send loop alone takes them.
// Close refuses new commands and leaves queued ones to Clear, which drops
// them (their completions are cancelled). The probe deque is under a small
// lock of its own; the three queues are AsyncQueues.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "quic/send_command.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"
#include "runtime/detail/ring_buffer.h"

namespace morvane::quic {

class SendScheduler {
 public:
  // Priority commands taken in a row before a normal one gets its turn.
  static constexpr int kPriorityRunLimit = 8;
  // Normal commands the send loop takes from their queue under one lock.
  static constexpr std::size_t kNormalTakeBatch = 32;

  enum class Source { Probe, Control, Priority, Normal };

  SendScheduler(std::size_t normal_capacity, std::size_t priority_capacity);

  // A probe, or what a probe time-out sends again: marked as a probe of
  // priority and taken before everything else. False once closed.
  bool PostProbe(SendCommand command);
  // The control queue is never full: false only once closed. A refused
  // command is left as it was, here and below.
  bool TryPostControl(SendCommand&& command);
  // False when the queue is full or closed.
  bool TryPostPriority(SendCommand&& command);
  bool TryPostNormal(SendCommand&& command);
  // Waits for room in the normal queue; fails with ChannelClosedError once
  // closed and OperationCanceledError when `cancel` fires (the command is
  // not queued then).
  asio::awaitable<void> PostNormalAsync(SendCommand command, runtime::CancellationToken cancel);
  std::size_t NormalCount() const { return normal_.Count(); }

  // The next command to send, and in `from` the queue it came from; `room`
  // tells whether the congestion window has room for a full-size packet.
  // Nothing when every queue the window allows is empty. Send loop only.
  std::optional<SendCommand> TakeNext(bool room, Source& from);
  std::optional<SendCommand> TakeProbe();
  std::optional<SendCommand> TakeControl() { return control_.TryRead(); }

  void Close();
  // Drops what the queues hold; commands already taken in a batch belong to
  // the send loop, which drops them as it ends (DropTaken).
  void Clear();
  // Send loop only, as it ends.
  void DropTaken() noexcept;

 private:
  runtime::AsyncQueue<SendCommand> normal_;
  runtime::AsyncQueue<SendCommand> priority_;
  runtime::AsyncQueue<SendCommand> control_;
  std::mutex probe_mutex_;
  std::deque<SendCommand> probes_;
  bool probes_closed_ = false;
  // Priority commands taken in a row (send loop only).
  int priority_run_ = 0;
  // Normal commands taken from their queue in one go and not yet handed out
  // (send loop only). A producer queueing a packet at a time and a loop
  // taking one at a time would trade the queue's lock per packet.
  runtime::detail::RingBuffer<SendCommand> taken_normal_;
};

}  // namespace morvane::quic
