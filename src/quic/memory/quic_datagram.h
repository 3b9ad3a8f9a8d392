// One received DATAGRAM payload handed to the application. Whoever holds it
// owns the pooled bytes; Dispose gives them back exactly once, even when two
// threads dispose it at the same time.
#pragma once

#include <atomic>

#include "common/bytes.h"
#include "quic/memory/pooled_segment.h"

namespace morvane::quic {

class QuicDatagram {
 public:
  QuicDatagram() noexcept : disposed_(true) {}
  explicit QuicDatagram(PooledSegment segment) noexcept : segment_(std::move(segment)) {}
  ~QuicDatagram() { Dispose(); }

  // Moving is for handing the datagram along; it must not race with
  // another use of either object.
  QuicDatagram(QuicDatagram&& other) noexcept;
  QuicDatagram& operator=(QuicDatagram&& other) noexcept;
  QuicDatagram(const QuicDatagram&) = delete;
  QuicDatagram& operator=(const QuicDatagram&) = delete;

  // The payload. Throws ObjectDisposedError once disposed.
  ByteSpan Memory() const;
  bool IsDisposed() const noexcept { return disposed_.load(std::memory_order_acquire); }

  void Dispose() noexcept;

 private:
  PooledSegment segment_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::quic
