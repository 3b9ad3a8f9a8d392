/*
 * Keeps an ID in use only in the map; releasing it stores an expiry there and in a queue, whose
 * front later calls trim.
 */
#include "quic/quic_initial_id_history.h"

#include <algorithm>

namespace morvane::quic {

QuicInitialIdHistory::QuicInitialIdHistory(std::int64_t retention_ticks, std::size_t capacity)
    : retention_(std::max<std::int64_t>(retention_ticks, 0)), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool QuicInitialIdHistory::TryAccept(const QuicConnectionId& id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  TrimLocked(now, capacity_);
  return expiry_.emplace(id, kInUse).second;
}

void QuicInitialIdHistory::Release(const QuicConnectionId& id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto it = expiry_.find(id);
  // A second release changes nothing, so it neither extends the expiry nor queues the ID twice.
  if (it == expiry_.end() || it->second != kInUse) return;
  // Compares before adding so the sum cannot overflow; with retention 100, a release at 50 expires
  // at 150.
  const std::int64_t expires = now > kInUse - retention_ ? kInUse - 1 : now + retention_;
  it->second = expires;
  released_.push_back(Entry{id, expires});
  TrimLocked(now, capacity_);
}

bool QuicInitialIdHistory::Contains(const QuicConnectionId& id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  TrimLocked(now, capacity_);
  return expiry_.count(id) != 0;
}

std::size_t QuicInitialIdHistory::Count() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

void QuicInitialIdHistory::TrimLocked(std::int64_t now, std::size_t keep) {
  // An entry expiring at 150 already goes when now is 150. IDs in use are not queued, so capacity
  // never evicts them.
  while (!released_.empty() && (released_.front().expires <= now || released_.size() > keep)) {
    const Entry& oldest = released_.front();
    auto it = expiry_.find(oldest.id);
    if (it != expiry_.end() && it->second == oldest.expires) expiry_.erase(it);
    released_.pop_front();
  }
}

}  // namespace morvane::quic
