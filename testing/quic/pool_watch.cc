/*
 * Follows each rented array by address through two sets under one mutex: a rental puts it in
 * outstanding_, and its return moves it to returned_.
 */
#include "testing/quic/pool_watch.h"

#include "runtime/cleanup.h"

namespace morvane::test {

PoolWatch::PoolWatch() : previous_(quic::SetByteArrayPoolObserver(this)) {}

// Puts back the observer that the constructor displaced.
PoolWatch::~PoolWatch() { quic::SetByteArrayPoolObserver(previous_); }

std::size_t PoolWatch::Outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_.size();
}

std::uint64_t PoolWatch::DoubleReturns() const {
  std::lock_guard lock(mutex_);
  return double_returns_;
}

std::uint64_t PoolWatch::Rentals() const {
  std::lock_guard lock(mutex_);
  return rentals_;
}

void PoolWatch::OnRent(const std::uint8_t* array, std::size_t) noexcept {
  // Out of memory while watching: the count is then only a lower bound.
  runtime::RunQuietly([&] {
    std::lock_guard lock(mutex_);
    ++rentals_;
    // Erased before the insert, which may run out of memory: the array's later return is then
    // ignored, not counted as a double.
    returned_.erase(array);
    outstanding_.insert(array);
  });
}

void PoolWatch::OnReturn(const std::uint8_t* array, std::size_t) noexcept {
  // As above.
  runtime::RunQuietly([&] {
    std::lock_guard lock(mutex_);
    // Rent, return, return counts one double: the second return finds the address only in
    // returned_. An address in neither set is ignored.
    if (outstanding_.erase(array) != 0) {
      returned_.insert(array);
    } else if (returned_.count(array) != 0) {
      ++double_returns_;
    }
  });
}

}  // namespace morvane::test
