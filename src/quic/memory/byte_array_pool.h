// The process-wide pool of reusable byte arrays that carries every packet
// and payload of the transport and of the peer-to-peer layer.
//
// Arrays come in power-of-two size classes from 16 bytes to 1 MiB; a larger
// request is served by a plain allocation that is freed on return. Each
// thread keeps a small cache per class, so steady rent/return traffic on one
// thread touches no shared state; caches exchange arrays with a per-class
// free list under a mutex in batches. Nothing is allocated once the pool
// holds enough arrays for the traffic.
//
// Arrays go back uncleared unless the caller asks for the cleared path:
// a renter sees stale bytes and must only read what it wrote.
//
// Most code should hold arrays through PooledArray rather than call
// Rent/Return directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane::quic {

class ByteArrayPool {
 public:
  static constexpr std::size_t kMinimumArraySize = 16;
  static constexpr std::size_t kMaximumPooledArraySize = std::size_t{1} << 20;
  static constexpr int kClassCount = 17;  // 16 B .. 1 MiB

  struct Statistics {
    // Arrays created by the pool, and arrays it gave back to the heap
    // (beyond a class's limit, or larger than the biggest class).
    std::uint64_t arrays_allocated = 0;
    std::uint64_t arrays_freed = 0;
  };

  static ByteArrayPool& Shared() noexcept;

  ByteArrayPool(const ByteArrayPool&) = delete;
  ByteArrayPool& operator=(const ByteArrayPool&) = delete;

  // An array of at least `minimum_size` bytes (at least 16); `capacity`
  // receives its real size, which Return needs back. Throws std::bad_alloc
  // only when the heap is exhausted.
  std::uint8_t* Rent(std::size_t minimum_size, std::size_t& capacity);

  // Gives an array back; `clear` zeroes it first (for buffers that held
  // something worth wiping). A null array is ignored.
  void Return(std::uint8_t* array, std::size_t capacity, bool clear) noexcept;

  // The capacity a rental of `minimum_size` bytes gets.
  static std::size_t CapacityFor(std::size_t minimum_size) noexcept;

  Statistics GetStatistics() const noexcept;

 private:
  struct ClassList;

  ByteArrayPool();
  ~ByteArrayPool() = default;  // never runs: the pool lives for the whole process

  std::uint8_t* Allocate(std::size_t size);
  void Free(std::uint8_t* array, std::size_t capacity) noexcept;
  void Refill(int size_class) noexcept;
  void Spill(int size_class) noexcept;

  ClassList* classes_;
  std::atomic<std::uint64_t> allocated_{0};
  std::atomic<std::uint64_t> freed_{0};
};

}  // namespace morvane::quic
