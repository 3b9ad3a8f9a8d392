/*
 * Keeps one deadline per peer under a single lock: a request is granted when the peer has no
 * deadline or has reached it, and the grant itself writes the next one.
 */
#include "p2p/signaling/peer_request_limiter.h"

#include <algorithm>
#include <limits>

namespace morvane::p2p {

bool PeerRequestLimiter::TryAcquire(std::uint64_t peer_id, std::int64_t now_ms, std::int64_t interval_ms) {
  std::lock_guard lock(mutex_);
  const auto it = not_before_.find(peer_id);
  if (it != not_before_.end() && now_ms < it->second) return false;
  // Only a peer without an entry can grow the map, so known peers never pay for the sweep.
  if (it == not_before_.end() && not_before_.size() >= kMaxEntries) {
    std::erase_if(not_before_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
    if (not_before_.size() >= kMaxEntries) return false;
  }
  const std::int64_t step = std::max<std::int64_t>(interval_ms, 1);
  // Tested by subtraction because the sum itself could overflow; a huge interval saturates.
  const std::int64_t until = now_ms > std::numeric_limits<std::int64_t>::max() - step
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now_ms + step;
  not_before_[peer_id] = until;
  return true;
}

void PeerRequestLimiter::Forget(std::uint64_t peer_id) {
  std::lock_guard lock(mutex_);
  not_before_.erase(peer_id);
}

std::size_t PeerRequestLimiter::Count() const {
  std::lock_guard lock(mutex_);
  return not_before_.size();
}

}  // namespace morvane::p2p
