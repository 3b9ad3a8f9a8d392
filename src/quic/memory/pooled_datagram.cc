#include "quic/memory/pooled_datagram.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "common/errors.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {

struct PooledDatagram::Holder {
  PooledArray buffer;
  std::size_t length = 0;
  std::optional<asio::ip::udp::endpoint> remote_end_point;
};

// Idle holders: a small cache per thread in front of one shared list.
// `pooled_` counts the holders in both, and never stays above 4096.
class PooledDatagram::HolderPool {
 public:
  static HolderPool& Instance() noexcept {
    static HolderPool* const pool = new HolderPool();
    return *pool;
  }

  Holder* Take() {
    if (tls_state_ != kGone) {
      if (tls_state_ == kUnused) Arm();
      if (tls_cache_.count == 0) Refill();
      if (tls_cache_.count > 0) {
        pooled_.fetch_sub(1, std::memory_order_relaxed);
        return tls_cache_.items[--tls_cache_.count];
      }
    } else {
      std::unique_lock lock(mutex_);
      if (count_ > 0) {
        Holder* h = slots_[--count_];
        lock.unlock();
        pooled_.fetch_sub(1, std::memory_order_relaxed);
        return h;
      }
    }
    return new Holder();
  }

  void Put(Holder* holder) noexcept {
    if (pooled_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxPooledHolders) {
      pooled_.fetch_sub(1, std::memory_order_relaxed);
      delete holder;
      return;
    }
    if (tls_state_ != kGone) {
      if (tls_state_ == kUnused) Arm();
      if (tls_cache_.count == kLocalCapacity) Spill();
      tls_cache_.items[tls_cache_.count++] = holder;
      return;
    }
    PutShared(holder);
  }

  int Count() const noexcept { return pooled_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kLocalCapacity = 32;
  // Racing disposals may push the shared list briefly past the limit.
  static constexpr int kSharedCapacity = kMaxPooledHolders + 256;
  enum State : int { kUnused = 0, kLive = 1, kGone = 2 };

  struct Cache {
    Holder* items[kLocalCapacity];
    int count;
  };

  struct Flusher {
    ~Flusher() {
      tls_state_ = kGone;
      HolderPool& pool = Instance();
      while (tls_cache_.count > 0) pool.PutShared(tls_cache_.items[--tls_cache_.count]);
    }
  };

  HolderPool() : slots_(new Holder*[kSharedCapacity]) {}

  static void Arm() noexcept {
    static thread_local Flusher flusher;
    (void)flusher;
    tls_state_ = kLive;
  }

  void Refill() noexcept {
    std::lock_guard lock(mutex_);
    int take = std::min(kLocalCapacity / 2, count_);
    for (int i = 0; i < take; ++i) tls_cache_.items[tls_cache_.count++] = slots_[--count_];
  }

  void Spill() noexcept {
    int moved = 0;
    {
      std::lock_guard lock(mutex_);
      while (moved < kLocalCapacity / 2 && count_ < kSharedCapacity) {
        slots_[count_++] = tls_cache_.items[--tls_cache_.count];
        ++moved;
      }
    }
    for (; moved < kLocalCapacity / 2; ++moved) {
      delete tls_cache_.items[--tls_cache_.count];
      pooled_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Moves an already counted holder onto the shared list.
  void PutShared(Holder* holder) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (count_ < kSharedCapacity) {
        slots_[count_++] = holder;
        return;
      }
    }
    pooled_.fetch_sub(1, std::memory_order_relaxed);
    delete holder;
  }

  std::mutex mutex_;
  Holder** slots_;
  int count_ = 0;
  std::atomic<int> pooled_{0};

  static thread_local Cache tls_cache_;
  static thread_local State tls_state_;
};

thread_local PooledDatagram::HolderPool::Cache PooledDatagram::HolderPool::tls_cache_{};
thread_local PooledDatagram::HolderPool::State PooledDatagram::HolderPool::tls_state_ =
    PooledDatagram::HolderPool::kUnused;

namespace {
[[noreturn]] void ThrowDisposed() { throw ObjectDisposedError("PooledDatagram"); }
}  // namespace

PooledDatagram PooledDatagram::Rent(std::size_t size) {
  HolderPool& pool = HolderPool::Instance();
  Holder* holder = pool.Take();
  try {
    holder->buffer = PooledArray::Rent(size);
  } catch (...) {
    pool.Put(holder);
    throw;
  }
  holder->length = 0;
  holder->remote_end_point.reset();
  PooledDatagram datagram;
  datagram.holder_ = holder;
  return datagram;
}

MutableByteSpan PooledDatagram::WritableMemory() const {
  if (holder_ == nullptr) ThrowDisposed();
  return holder_->buffer.span();
}

ByteSpan PooledDatagram::Memory() const {
  if (holder_ == nullptr) ThrowDisposed();
  if (holder_->length > holder_->buffer.size()) {
    throw ArgumentOutOfRangeError("The datagram length exceeds its buffer.", "Length");
  }
  return {holder_->buffer.data(), holder_->length};
}

std::size_t PooledDatagram::Length() const noexcept { return holder_ == nullptr ? 0 : holder_->length; }

void PooledDatagram::SetLength(std::size_t length) {
  if (holder_ == nullptr) ThrowDisposed();
  holder_->length = length;
}

const std::optional<asio::ip::udp::endpoint>& PooledDatagram::RemoteEndPoint() const noexcept {
  static const std::optional<asio::ip::udp::endpoint> kNone;
  return holder_ == nullptr ? kNone : holder_->remote_end_point;
}

void PooledDatagram::SetRemoteEndPoint(const std::optional<asio::ip::udp::endpoint>& end_point) {
  if (holder_ == nullptr) ThrowDisposed();
  holder_->remote_end_point = end_point;
}

void PooledDatagram::Dispose() noexcept {
  Holder* holder = std::exchange(holder_, nullptr);
  if (holder == nullptr) return;
  holder->buffer.Return();
  holder->length = 0;
  holder->remote_end_point.reset();
  HolderPool::Instance().Put(holder);
}

int PooledDatagram::PooledHolderCount() noexcept { return HolderPool::Instance().Count(); }

}  // namespace morvane::quic
