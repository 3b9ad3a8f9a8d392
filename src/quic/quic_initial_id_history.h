// The destination connection IDs of Initials an endpoint accepted, kept for
// a while after their connections ended, so that a captured handshake
// replayed later cannot open a new connection that delivers the captured
// data again: the keys depend only on the shared secret and the connection
// IDs, so a replayed Initial authenticates like the first. Real clients pick
// fresh random IDs for every connection and never meet this.
//
// An ID is remembered from its acceptance while its connection lives, and
// for the retention time after the connection ended (Release). At most
// `capacity` ended connections are kept; beyond that the one that ended
// first is forgotten first, so the history cannot grow without bound. IDs
// in use are bounded by the endpoint's connection table.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "quic/protocol/quic_connection_id.h"

namespace morvane::quic {

class QuicInitialIdHistory {
 public:
  QuicInitialIdHistory(std::int64_t retention_ticks, std::size_t capacity);

  // False when `id` is remembered (its Initial must be refused); otherwise
  // remembers it as in use and answers true.
  bool TryAccept(const QuicConnectionId& id, std::int64_t now);
  // The connection of `id` ended at `now`: it is remembered until now plus
  // the retention time.
  void Release(const QuicConnectionId& id, std::int64_t now);

  bool Contains(const QuicConnectionId& id, std::int64_t now);
  std::size_t Count() const;

 private:
  static constexpr std::int64_t kInUse = INT64_MAX;

  struct Entry {
    QuicConnectionId id;
    std::int64_t expires = 0;
  };

  // Forgets what expired by `now`, and the oldest ended connections while
  // more than `keep` are held. Caller holds mutex_.
  void TrimLocked(std::int64_t now, std::size_t keep);

  const std::int64_t retention_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // ID -> when it expires (kInUse while its connection lives).
  std::unordered_map<QuicConnectionId, std::int64_t> expiry_;
  // Released IDs in the order they expire (releases come in time order);
  // an entry whose expiry no longer matches the map is stale.
  std::deque<Entry> released_;
};

}  // namespace morvane::quic
