// The sender's view of the peer's flow-control limits on stream data, for
// the connection and per stream. Limits only grow; a reservation takes
// credit from the connection and the stream at once, all or nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace morvane::quic {

class SendFlowController {
 public:
  SendFlowController(std::uint64_t initial_connection_limit, std::uint64_t initial_default_stream_limit);

  SendFlowController(const SendFlowController&) = delete;
  SendFlowController& operator=(const SendFlowController&) = delete;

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

  mutable std::mutex mutex_;
  std::uint64_t connection_limit_;
  std::uint64_t default_stream_limit_;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_limits_;
  std::uint64_t connection_sent_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_sent_;
};

}  // namespace morvane::quic
