// A pooled copy of some bytes (stream data, a datagram payload, a transport
// hello, a close reason). Move-only; disposing it gives the array back to
// the shared pool, uncleared.
#pragma once

#include <cstddef>
#include <utility>

#include "common/bytes.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {

class PooledSegment {
 public:
  // An empty owner: Memory reports it as disposed.
  PooledSegment() noexcept = default;

  // A segment holding a copy of `bytes` (an empty copy is backed by a
  // one-byte array).
  static PooledSegment CopyFrom(ByteSpan bytes);

  PooledSegment(PooledSegment&& other) noexcept
      : buffer_(std::move(other.buffer_)), length_(std::exchange(other.length_, 0)) {}
  PooledSegment& operator=(PooledSegment&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  PooledSegment(const PooledSegment&) = delete;
  PooledSegment& operator=(const PooledSegment&) = delete;

  // The copied bytes. Throws ObjectDisposedError once disposed.
  ByteSpan Memory() const;
  std::size_t Length() const noexcept { return length_; }
  bool IsDisposed() const noexcept { return !buffer_; }

  // Gives the array back; Length becomes 0. A second call does nothing.
  void Dispose() noexcept {
    buffer_.Return();
    length_ = 0;
  }

 private:
  PooledArray buffer_;
  std::size_t length_ = 0;
};

}  // namespace morvane::quic
