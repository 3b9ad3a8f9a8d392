// A move-only owner of one array rented from the shared ByteArrayPool.
// Destruction gives the array back uncleared; ReturnCleared() wipes it
// first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/bytes.h"
#include "quic/memory/byte_array_pool.h"

namespace morvane::quic {

class PooledArray {
 public:
  PooledArray() noexcept = default;

  // An array of at least `minimum_size` bytes (the capacity may be larger).
  static PooledArray Rent(std::size_t minimum_size) {
    PooledArray a;
    a.data_ = ByteArrayPool::Shared().Rent(minimum_size, a.capacity_);
    return a;
  }

  ~PooledArray() { Return(); }

  PooledArray(PooledArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  PooledArray& operator=(PooledArray&& other) noexcept {
    if (this != &other) {
      Return();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;

  explicit operator bool() const noexcept { return data_ != nullptr; }
  std::uint8_t* data() const noexcept { return data_; }
  // The whole array; at least the size asked for.
  std::size_t size() const noexcept { return capacity_; }
  MutableByteSpan span() const noexcept { return {data_, capacity_}; }

  // Gives the array back now (uncleared); the owner is empty afterwards.
  void Return() noexcept { Give(false); }
  // Zeroes the whole array, then gives it back.
  void ReturnCleared() noexcept { Give(true); }

 private:
  void Give(bool clear) noexcept {
    if (data_ == nullptr) return;
    ByteArrayPool::Shared().Return(std::exchange(data_, nullptr), std::exchange(capacity_, 0), clear);
  }

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace morvane::quic
