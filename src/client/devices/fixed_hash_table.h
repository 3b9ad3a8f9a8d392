// A hash table from small keys to 64-bit values with a fixed maximum number
// of entries, allocated once: lookups, insertions and removals never touch
// the heap. Open addressing with linear probing at a load of at most one
// half; removal shifts the following entries back, so there are no
// tombstones. Not thread-safe: the owner locks. Probes() counts the slots
// examined, so that the owner's tests can check the work an operation does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::client {

template <typename Key, typename Hash>
class FixedHashTable {
 public:
  FixedHashTable(std::size_t max_entries, Hash hash) : max_entries_(max_entries), hash_(hash) {
    std::size_t capacity = 2;
    while (capacity < 2 * max_entries) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  std::size_t Size() const noexcept { return size_; }
  std::size_t MaxEntries() const noexcept { return max_entries_; }
  std::uint64_t Probes() const noexcept { return probes_; }

  // The value of `key`, or null.
  std::int64_t* Find(const Key& key) noexcept {
    const std::size_t i = IndexOf(key);
    return slots_[i].used ? &slots_[i].value : nullptr;
  }

  // Removes `key`; false when it is absent.
  bool Erase(const Key& key) noexcept {
    const std::size_t i = IndexOf(key);
    if (!slots_[i].used) return false;
    EraseAt(i);
    return true;
  }

  // Sets the value of `key`, adding it when there is room. False when the
  // key is absent and the table already holds MaxEntries entries.
  bool Set(const Key& key, std::int64_t value) noexcept {
    Slot& slot = slots_[IndexOf(key)];
    if (!slot.used) {
      if (size_ >= max_entries_) return false;
      slot.key = key;
      slot.used = true;
      ++size_;
    }
    slot.value = value;
    return true;
  }

  // Removes every entry for which pred(key, value) holds; returns how many.
  template <typename Pred>
  std::size_t RemoveIf(Pred&& pred) {
    if (size_ == 0) return 0;
    // Sweep once around from just after an empty slot. Removal only moves
    // entries of the same run back into the gap, never past an empty slot
    // and never behind the sweep, so every entry is seen.
    std::size_t start = 0;
    while (slots_[start].used) ++start;
    std::size_t removed = 0;
    for (std::size_t i = (start + 1) & mask_; i != start;) {
      ++probes_;
      Slot& slot = slots_[i];
      if (slot.used && pred(static_cast<const Key&>(slot.key), slot.value)) {
        EraseAt(i);
        ++removed;  // look at slot i again: a later entry may have moved into it
      } else {
        i = (i + 1) & mask_;
      }
    }
    return removed;
  }

 private:
  struct Slot {
    Key key{};
    std::int64_t value = 0;
    bool used = false;
  };

  std::size_t Home(const Key& key) const noexcept { return static_cast<std::size_t>(hash_(key)) & mask_; }

  // The slot holding `key`, or the empty slot that ends its run.
  std::size_t IndexOf(const Key& key) noexcept {
    std::size_t i = Home(key);
    for (;; i = (i + 1) & mask_) {
      ++probes_;
      if (!slots_[i].used || slots_[i].key == key) return i;
    }
  }

  void EraseAt(std::size_t hole) noexcept {
    slots_[hole].used = false;
    --size_;
    for (std::size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      ++probes_;
      const std::size_t home = Home(slots_[j].key);
      // The entry stays when its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j].used = false;
      hole = j;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t max_entries_;
  Hash hash_;
  std::uint64_t probes_ = 0;
};

}  // namespace morvane::client
