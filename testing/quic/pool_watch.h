// Watches the shared byte-array pool while it lives: counts the arrays rented
// and not yet returned since it started, and catches an array returned twice.
//
//   PoolWatch watch;
//   ... run the code under test, dispose it ...
//   EXPECT_EQ(watch.Outstanding(), 0u);
//   EXPECT_EQ(watch.DoubleReturns(), 0u);
//
// Arrays rented before the watch started are not counted when they come back.
// One watch at a time; other threads' traffic counts too, so tests use it
// only around code whose threads they control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "quic/memory/byte_array_pool_observer.h"

namespace morvane::test {

class PoolWatch final : private quic::ByteArrayPoolObserver {
 public:
  PoolWatch();
  ~PoolWatch();
  PoolWatch(const PoolWatch&) = delete;
  PoolWatch& operator=(const PoolWatch&) = delete;

  std::size_t Outstanding() const;
  std::uint64_t DoubleReturns() const;
  std::uint64_t Rentals() const;

 private:
  void OnRent(const std::uint8_t* array, std::size_t capacity) noexcept override;
  void OnReturn(const std::uint8_t* array, std::size_t capacity) noexcept override;

  mutable std::mutex mutex_;
  std::unordered_set<const std::uint8_t*> outstanding_;
  std::unordered_set<const std::uint8_t*> returned_;
  std::uint64_t double_returns_ = 0;
  std::uint64_t rentals_ = 0;
  quic::ByteArrayPoolObserver* previous_;
};

}  // namespace morvane::test
