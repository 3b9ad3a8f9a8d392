// One byte array rented from the shared pool, with the length in use.
// Whoever holds the object owns the array; Dispose (or destruction) returns
// it to the pool uncleared, exactly once: the array is taken out with an
// atomic exchange, so concurrent disposals act once. Moving is for handing
// the buffer along and must not race with another use of either object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

class P2POwnedBuffer {
 public:
  // An empty owner, as after disposal.
  P2POwnedBuffer() noexcept = default;
  ~P2POwnedBuffer() { Dispose(); }

  P2POwnedBuffer(P2POwnedBuffer&& other) noexcept;
  P2POwnedBuffer& operator=(P2POwnedBuffer&& other) noexcept;
  P2POwnedBuffer(const P2POwnedBuffer&) = delete;
  P2POwnedBuffer& operator=(const P2POwnedBuffer&) = delete;

  // A buffer of `length` bytes in use, backed by an array of at least
  // max(1, length) bytes (stale bytes: write before reading).
  // ArgumentOutOfRangeError naming "length" when `length` is negative.
  static P2POwnedBuffer Rent(std::int32_t length);
  // A buffer holding a copy of `bytes`.
  static P2POwnedBuffer CopyFrom(ByteSpan bytes);

  // The first Length bytes. ObjectDisposedError naming "P2POwnedBuffer"
  // after disposal.
  MutableByteSpan Memory() const;
  std::int32_t Length() const noexcept { return length_.load(std::memory_order_acquire); }
  // The size of the whole rented array (0 after disposal).
  std::size_t Capacity() const noexcept;
  bool IsDisposed() const noexcept { return array_.load(std::memory_order_acquire) == nullptr; }

  // Returns the array uncleared; the length becomes 0. Later calls do nothing.
  void Dispose() noexcept { Release(false); }
  // The same, zeroing the whole array first: for buffers that held a secret.
  void DisposeCleared() noexcept { Release(true); }

 private:
  void Release(bool clear) noexcept;

  std::atomic<std::uint8_t*> array_{nullptr};
  std::size_t capacity_ = 0;
  std::atomic<std::int32_t> length_{0};
};

}  // namespace morvane::p2p
