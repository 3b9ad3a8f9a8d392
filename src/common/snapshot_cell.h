// An immutable value that writers replace as a whole and readers use
// without taking any lock or waiting (read-copy-update).
//
// A reader registers in one of two counters, reads the current pointer and
// uses that snapshot until its Snapshot handle ends. A writer swaps in the
// new value and then waits until each counter has drained once, flipping
// new readers over to the other counter first so that a steady stream of
// readers cannot starve it; only then is the old value freed, so no reader
// ever sees freed memory. Writers wait for readers, never the other way.
//
// (libstdc++ 12's std::atomic<std::shared_ptr> would serve, but its load
// releases its internal lock with relaxed ordering, which is a data race
// by the memory model's rules and under ThreadSanitizer.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane {

template <typename T>
class SnapshotCell {
 public:
  // A reader's view of one published value. Keep it briefly: a writer
  // waits for it. Never publish to the same cell while holding one.
  class Snapshot {
   public:
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() { readers_->fetch_sub(1, std::memory_order_seq_cst); }

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class SnapshotCell;
    Snapshot(const T* value, std::atomic<std::int64_t>* readers) noexcept : value_(value), readers_(readers) {}

    const T* value_;
    std::atomic<std::int64_t>* readers_;
  };

  explicit SnapshotCell(std::unique_ptr<const T> initial) : current_(initial.release()) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() { delete current_.load(std::memory_order_relaxed); }

  Snapshot Read() const noexcept {
    std::atomic<std::int64_t>* readers = &readers_[epoch_.load(std::memory_order_seq_cst) & 1];
    readers->fetch_add(1, std::memory_order_seq_cst);
    return Snapshot(current_.load(std::memory_order_seq_cst), readers);
  }

  // For writers that serialise every writer of this cell by a lock of their
  // own: the current value, valid until their next Publish. (A writer must
  // not hold a Snapshot of the cell it publishes to.)
  const T& Current() const noexcept { return *current_.load(std::memory_order_seq_cst); }

  // Replaces the value and returns once no reader can still be using the
  // old one, which is then freed. Concurrent writers are serialised.
  void Publish(std::unique_ptr<const T> next) {
    std::lock_guard lock(publish_lock_);
    const T* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    // Every reader that may hold `old` registered before the exchange, in
    // one counter or the other; drain both.
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t drained = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1;
      while (readers_[drained].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    delete old;
  }

 private:
  std::atomic<const T*> current_;
  std::atomic<std::uint64_t> epoch_{0};
  mutable std::atomic<std::int64_t> readers_[2] = {};
  std::mutex publish_lock_;
};

}  // namespace morvane
