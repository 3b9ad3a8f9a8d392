// Throttles the punch requests a signalling client sends: per peer, the
// monotonic millisecond time until which no further request may go out.
// Never more than kMaxEntries peers: when it is full, expired entries make
// room; a new peer is refused while every entry is still running.
//
// Thread-safe (one lock); times are passed in, so tests step them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace morvane::p2p {

class PeerRequestLimiter {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  // True when a request for `peer_id` may be sent at `now_ms`, and records
  // it: the next one may follow max(interval_ms, 1) later.
  bool TryAcquire(std::uint64_t peer_id, std::int64_t now_ms, std::int64_t interval_ms);
  void Forget(std::uint64_t peer_id);
  std::size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::int64_t> not_before_;
};

}  // namespace morvane::p2p
