/*
 * Manages one array rented from the shared pool, where a null array_ means empty or disposed. Rent
 * publishes the array, CopyFrom fills a rented one, and both disposal methods end in Release,
 * which takes the pointer out before giving the array back. Moves transfer pointer, capacity and
 * length together and leave the source empty.
 */
#include "p2p/protocol/p2p_owned_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "quic/memory/byte_array_pool.h"

namespace morvane::p2p {

P2POwnedBuffer::P2POwnedBuffer(P2POwnedBuffer&& other) noexcept
    : array_(other.array_.exchange(nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(other.length_.exchange(0)) {}

P2POwnedBuffer& P2POwnedBuffer::operator=(P2POwnedBuffer&& other) noexcept {
  if (this != &other) {
    // The array held so far goes back to the pool first; overwriting the pointer would lose it.
    Dispose();
    capacity_ = std::exchange(other.capacity_, 0);
    length_.store(other.length_.exchange(0));
    array_.store(other.array_.exchange(nullptr));
  }
  return *this;
}

P2POwnedBuffer P2POwnedBuffer::Rent(std::int32_t length) {
  if (length < 0) throw ArgumentOutOfRangeError("Non-negative number required.", "length");
  P2POwnedBuffer buffer;
  std::size_t capacity = 0;
  // A length of 0 still rents at least one byte, so an empty buffer has a non-null array and does
  // not look disposed.
  std::uint8_t* array =
      quic::ByteArrayPool::Shared().Rent(std::max<std::size_t>(1, static_cast<std::size_t>(length)), capacity);
  buffer.capacity_ = capacity;
  buffer.length_.store(length, std::memory_order_relaxed);
  buffer.array_.store(array, std::memory_order_release);
  return buffer;
}

P2POwnedBuffer P2POwnedBuffer::CopyFrom(ByteSpan bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw ArgumentOutOfRangeError("The buffer is too large.", "bytes");
  }
  P2POwnedBuffer buffer = Rent(static_cast<std::int32_t>(bytes.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer.array_.load(std::memory_order_relaxed), bytes.data(), bytes.size());
  return buffer;
}

MutableByteSpan P2POwnedBuffer::Memory() const {
  std::uint8_t* array = array_.load(std::memory_order_acquire);
  if (array == nullptr) throw ObjectDisposedError("P2POwnedBuffer");
  return {array, static_cast<std::size_t>(length_.load(std::memory_order_acquire))};
}

std::size_t P2POwnedBuffer::Capacity() const noexcept { return IsDisposed() ? 0 : capacity_; }

void P2POwnedBuffer::Release(bool clear) noexcept {
  // Of several racing callers one gets the pointer; the others see null and leave, so the pool
  // gets the array back once.
  std::uint8_t* array = array_.exchange(nullptr, std::memory_order_acq_rel);
  if (array == nullptr) return;
  length_.store(0, std::memory_order_release);
  quic::ByteArrayPool::Shared().Return(array, capacity_, clear);
}

}  // namespace morvane::p2p
