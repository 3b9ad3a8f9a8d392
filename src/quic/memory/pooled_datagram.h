// One UDP datagram in a pooled array, with its length and source address:
// what the socket receive loop fills and what the packet encoder returns.
//
// PooledDatagram is a move-only owner. Disposing it (or destroying it)
// gives the array back to the shared pool, uncleared, and recycles the
// holder behind it through a process-wide pool of at most 4096 holders.
// Because the owner is emptied by Dispose and moves leave the source
// empty, a holder that already serves another rental can never be read or
// disposed again through a stale owner.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {

class PooledDatagram {
 public:
  static constexpr int kMaxPooledHolders = 4096;

  // An empty owner: every accessor reports it as disposed.
  PooledDatagram() noexcept = default;

  // A datagram whose array holds at least `size` bytes; Length 0, no
  // source address.
  static PooledDatagram Rent(std::size_t size);

  ~PooledDatagram() { Dispose(); }
  PooledDatagram(PooledDatagram&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
  PooledDatagram& operator=(PooledDatagram&& other) noexcept {
    if (this != &other) {
      Dispose();
      holder_ = std::exchange(other.holder_, nullptr);
    }
    return *this;
  }
  PooledDatagram(const PooledDatagram&) = delete;
  PooledDatagram& operator=(const PooledDatagram&) = delete;

  // The whole rented array (it may be longer than the size asked for).
  // Throws ObjectDisposedError once disposed.
  MutableByteSpan WritableMemory() const {
    if (holder_ == nullptr) ThrowDisposed();
    return holder_->buffer.span();
  }
  // The first Length bytes. Throws ObjectDisposedError once disposed and
  // ArgumentOutOfRangeError when Length exceeds the array.
  ByteSpan Memory() const {
    if (holder_ == nullptr) ThrowDisposed();
    if (holder_->length > holder_->buffer.size()) ThrowLengthOutOfRange();
    return {holder_->buffer.data(), holder_->length};
  }

  std::size_t Length() const noexcept { return holder_ == nullptr ? 0 : holder_->length; }
  // Throws ObjectDisposedError once disposed.
  void SetLength(std::size_t length) {
    if (holder_ == nullptr) ThrowDisposed();
    holder_->length = length;
  }

  // The source of a received datagram; none for one built here.
  const std::optional<asio::ip::udp::endpoint>& RemoteEndPoint() const noexcept;
  // Throws ObjectDisposedError once disposed.
  void SetRemoteEndPoint(const std::optional<asio::ip::udp::endpoint>& end_point);

  bool IsDisposed() const noexcept { return holder_ == nullptr; }

  // Gives the array back and recycles the holder. A second call does
  // nothing.
  void Dispose() noexcept {
    if (holder_ != nullptr) Recycle(std::exchange(holder_, nullptr));
  }

  // Holders idle in the process-wide pool (for tests and diagnostics).
  // Places other live threads have reserved for their caches count as
  // pooled, so the figure is exact when only the calling thread uses the
  // pool.
  static int PooledHolderCount() noexcept;

 private:
  struct Holder {
    PooledArray buffer;
    std::size_t length = 0;
    std::optional<asio::ip::udp::endpoint> remote_end_point;
  };
  class HolderPool;

  [[noreturn]] static void ThrowDisposed();
  [[noreturn]] static void ThrowLengthOutOfRange();
  static void Recycle(Holder* holder) noexcept;

  Holder* holder_ = nullptr;
};

}  // namespace morvane::quic
