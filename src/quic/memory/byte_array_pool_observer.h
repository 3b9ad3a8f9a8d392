// A test seam on the shared byte-array pool: an observer told of every
// rental and return while it is installed (testing/quic/pool_watch.h uses
// it to count outstanding arrays and catch double returns). Nothing in the
// product installs one; the pool then only pays an atomic load per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::quic {

class ByteArrayPoolObserver {
 public:
  // Called on the renting or returning thread; must not use the pool.
  virtual void OnRent(const std::uint8_t* array, std::size_t capacity) noexcept = 0;
  virtual void OnReturn(const std::uint8_t* array, std::size_t capacity) noexcept = 0;

 protected:
  ~ByteArrayPoolObserver() = default;
};

// Installs `observer` (null removes it) and returns the one it replaces.
ByteArrayPoolObserver* SetByteArrayPoolObserver(ByteArrayPoolObserver* observer) noexcept;

}  // namespace morvane::quic
