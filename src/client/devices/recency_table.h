// A bounded set of keys, each with the time it was last recorded, that
// keeps its entries in the order they were last recorded. When it is full,
// a new key takes the place of the least recently recorded entry if that
// one has expired, and is refused otherwise; so recording costs a few hash
// probes and list steps whether the table is full or not, never a sweep.
// Expired entries that are not in the way stay until their place is needed;
// IsLive does not count them. Allocated once. Not thread-safe: the owner
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/devices/fixed_hash_table.h"

namespace morvane::client {

template <typename Key, typename Hash>
class RecencyTable {
 public:
  // Entries live `lifetime` (in the caller's time unit) after they were
  // last recorded.
  RecencyTable(std::size_t max_entries, std::int64_t lifetime, Hash hash)
      : index_(max_entries, hash), nodes_(max_entries), lifetime_(lifetime) {
    for (std::size_t i = 0; i < max_entries; ++i) nodes_[i].next = i + 1 < max_entries ? Link(i + 1) : kNone;
    free_ = max_entries == 0 ? kNone : 0;
  }

  std::size_t Size() const noexcept { return index_.Size(); }
  // Hash-table slots examined so far.
  std::uint64_t Probes() const noexcept { return index_.Probes(); }

  // Whether `key` was recorded less than the lifetime before `now`.
  bool IsLive(const Key& key, std::int64_t now) noexcept {
    const std::int64_t* node = index_.Find(key);
    return node != nullptr && now - nodes_[*node].recorded < lifetime_;
  }

  // Records `key` at `now`: refreshes it when present, otherwise adds it,
  // making room as MakeRoom does. False when there is no room for it.
  bool Record(const Key& key, std::int64_t now) noexcept {
    if (const std::int64_t* node = index_.Find(key)) {
      Unlink(static_cast<Link>(*node));
      nodes_[*node].recorded = now;
      Append(static_cast<Link>(*node));
      return true;
    }
    if (!MakeRoom(now)) return false;
    const Link node = free_;
    free_ = nodes_[node].next;
    nodes_[node].key = key;
    nodes_[node].recorded = now;
    index_.Set(key, node);
    Append(node);
    return true;
  }

  // Whether a new key fits: true when the table is not full, or when its
  // least recently recorded entry has expired (that entry is dropped).
  bool MakeRoom(std::int64_t now) noexcept {
    if (free_ != kNone) return true;
    if (oldest_ == kNone || now - nodes_[oldest_].recorded < lifetime_) return false;
    const Link node = oldest_;
    index_.Erase(nodes_[node].key);
    Unlink(node);
    nodes_[node].next = free_;
    free_ = node;
    return true;
  }

 private:
  using Link = std::uint32_t;
  static constexpr Link kNone = ~Link{0};

  struct Node {
    Key key{};
    std::int64_t recorded = 0;
    Link previous = kNone;
    Link next = kNone;
  };

  void Unlink(Link node) noexcept {
    Node& n = nodes_[node];
    (n.previous == kNone ? oldest_ : nodes_[n.previous].next) = n.next;
    (n.next == kNone ? newest_ : nodes_[n.next].previous) = n.previous;
    n.previous = n.next = kNone;
  }

  void Append(Link node) noexcept {
    nodes_[node].previous = newest_;
    nodes_[node].next = kNone;
    (newest_ == kNone ? oldest_ : nodes_[newest_].next) = node;
    newest_ = node;
  }

  // Key -> index of its node.
  FixedHashTable<Key, Hash> index_;
  std::vector<Node> nodes_;
  std::int64_t lifetime_;
  Link oldest_ = kNone;
  Link newest_ = kNone;
  Link free_ = kNone;
};

}  // namespace morvane::client
