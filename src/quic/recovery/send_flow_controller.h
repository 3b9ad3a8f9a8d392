// The sender's view of the peer's flow-control limits on stream data, for
// the connection and per stream. Limits only grow; a reservation takes
// credit from the connection and the stream at once, all or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/one_shot.h"

namespace morvane::quic {

class SendFlowController {
 public:
  SendFlowController(std::uint64_t initial_connection_limit, std::uint64_t initial_default_stream_limit);

  SendFlowController(const SendFlowController&) = delete;
  SendFlowController& operator=(const SendFlowController&) = delete;

  // Completes once `count` bytes are reserved on both the connection and
  // the stream. A count of 0 or less completes at once and reserves
  // nothing. Without enough credit on either level it waits, without a
  // time limit of its own, for a limit to grow; a count larger than can
  // ever be granted waits until the limits grow. Cancellation ends the
  // wait with OperationCanceledError and reserves nothing.
  asio::awaitable<void> ReserveAsync(std::uint64_t stream_id, std::int32_t count,
                                     runtime::CancellationToken cancel = {});

  // Reserves `count` bytes on both levels at once when both have the
  // credit, without waiting; false (reserving nothing) otherwise. A count of
  // 0 or less reserves nothing and answers true.
  bool TryReserve(std::uint64_t stream_id, std::int32_t count);

  // Each raises its limit when `limit` is higher and wakes every waiting
  // reservation; a lower or equal value changes nothing.
  void UpdateConnectionLimit(std::uint64_t limit);
  void UpdateStreamLimit(std::uint64_t stream_id, std::uint64_t limit);
  void UpdateDefaultStreamLimit(std::uint64_t limit);

  std::uint64_t ConnectionLimit() const;
  std::uint64_t DefaultStreamLimit() const;
  // The stream's own limit, or the default when it has none.
  std::uint64_t StreamLimit(std::uint64_t stream_id) const;
  std::uint64_t ConnectionSent() const;
  std::uint64_t StreamSent(std::uint64_t stream_id) const;

 private:
  // Reserves `count` on both levels when both have the credit. Caller holds mutex_.
  bool TryReserveLocked(std::uint64_t stream_id, std::uint64_t count);
  std::uint64_t StreamLimitLocked(std::uint64_t stream_id) const;
  // Puts a fresh credit signal in place and returns the old one, for the
  // caller to complete once the lock is released; null when no reservation
  // took the current one to wait on. Caller holds mutex_.
  std::shared_ptr<runtime::OneShot<void>> ReplaceSignalLocked();

  mutable std::mutex mutex_;
  std::uint64_t connection_limit_;
  std::uint64_t default_stream_limit_;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_limits_;
  std::uint64_t connection_sent_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_sent_;
  // Completed, and replaced, on every limit increase: wakes every waiter,
  // which then competes again under the lock.
  std::shared_ptr<runtime::OneShot<void>> credit_signal_;
  // A reservation took credit_signal_ to wait on since it was put in place.
  bool signal_taken_ = false;
};

}  // namespace morvane::quic
