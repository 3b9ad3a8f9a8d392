#include "quic/memory/pooled_datagram.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "common/errors.h"
#include "quic/memory/pooled_array.h"

namespace morvane::quic {

// Idle holders: a small cache per thread in front of one shared list.
//
// `pooled_` bounds the holders kept to 4096. It counts the holders on the
// shared list and, for each thread cache, a number of reserved places: the
// holders in the cache plus a little slack. A cache takes and gives back
// places in batches, so steady traffic through one thread's cache touches
// no shared counter at all; a holder is dropped only when no place can be
// reserved.
class PooledDatagram::HolderPool {
 public:
  static HolderPool& Instance() noexcept {
    static HolderPool* const pool = new HolderPool();
    return *pool;
  }

  Holder* Take() {
    if (tls_state_ != kGone) {
      if (tls_state_ == kUnused) Arm();
      Cache& cache = tls_cache_;
      if (cache.count == 0) Refill();
      if (cache.count > 0) {
        Holder* holder = cache.items[--cache.count];
        // The holder's place stays reserved as slack for the next disposal.
        if (cache.reserved - cache.count > kMaxSlack) {
          const int release = cache.reserved - cache.count - kBatch / 2;
          cache.reserved -= release;
          pooled_.fetch_sub(release, std::memory_order_relaxed);
        }
        return holder;
      }
    } else {
      std::unique_lock lock(mutex_);
      if (count_ > 0) {
        Holder* holder = slots_[--count_];
        lock.unlock();
        pooled_.fetch_sub(1, std::memory_order_relaxed);
        return holder;
      }
    }
    return new Holder();
  }

  void Put(Holder* holder) noexcept {
    if (tls_state_ != kGone) {
      if (tls_state_ == kUnused) Arm();
      Cache& cache = tls_cache_;
      if (cache.count == cache.reserved && !Reserve()) {
        delete holder;  // 4096 are pooled already
        return;
      }
      if (cache.count == kLocalCapacity) Spill();
      cache.items[cache.count++] = holder;
      return;
    }
    if (pooled_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxPooledHolders) {
      pooled_.fetch_sub(1, std::memory_order_relaxed);
      delete holder;
      return;
    }
    PutShared(holder);
  }

  // Pooled holders, not counting the calling thread's slack. Exact when no
  // other thread is using the pool at the same time.
  int Count() const noexcept {
    int slack = tls_state_ == kLive ? tls_cache_.reserved - tls_cache_.count : 0;
    return pooled_.load(std::memory_order_relaxed) - slack;
  }

 private:
  static constexpr int kLocalCapacity = 32;
  static constexpr int kBatch = 16;
  static constexpr int kMaxSlack = kBatch;
  // Racing disposals may push the shared list briefly past the limit.
  static constexpr int kSharedCapacity = kMaxPooledHolders + 256;
  enum State : int { kUnused = 0, kLive = 1, kGone = 2 };

  struct Cache {
    Holder* items[kLocalCapacity];
    int count;     // holders in the cache
    int reserved;  // places held in pooled_: count plus slack
  };

  struct Flusher {
    ~Flusher() {
      tls_state_ = kGone;
      HolderPool& pool = Instance();
      Cache& cache = tls_cache_;
      const int slack = cache.reserved - cache.count;
      if (slack > 0) pool.pooled_.fetch_sub(slack, std::memory_order_relaxed);
      // Each cached holder keeps its place, now on the shared list.
      while (cache.count > 0) pool.PutShared(cache.items[--cache.count]);
      cache.reserved = 0;
    }
  };

  HolderPool() : slots_(new Holder*[kSharedCapacity]) {}

  static void Arm() noexcept {
    static thread_local Flusher flusher;
    (void)flusher;
    tls_state_ = kLive;
  }

  // Reserves up to a batch of places for this thread's cache; false when
  // none is left.
  bool Reserve() noexcept {
    const int before = pooled_.fetch_add(kBatch, std::memory_order_relaxed);
    const int granted = std::clamp(kMaxPooledHolders - before, 0, kBatch);
    if (granted < kBatch) pooled_.fetch_sub(kBatch - granted, std::memory_order_relaxed);
    tls_cache_.reserved += granted;
    return granted > 0;
  }

  // Holders moved from the shared list bring their places with them.
  void Refill() noexcept {
    Cache& cache = tls_cache_;
    std::lock_guard lock(mutex_);
    const int take = std::min(kBatch, count_);
    for (int i = 0; i < take; ++i) cache.items[cache.count++] = slots_[--count_];
    cache.reserved += take;
  }

  void Spill() noexcept {
    Cache& cache = tls_cache_;
    int moved = 0;
    {
      std::lock_guard lock(mutex_);
      while (moved < kBatch && count_ < kSharedCapacity) {
        slots_[count_++] = cache.items[--cache.count];
        ++moved;
      }
    }
    cache.reserved -= moved;
    for (; moved < kBatch; ++moved) {
      delete cache.items[--cache.count];
      cache.reserved -= 1;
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

void PooledDatagram::ThrowDisposed() { throw ObjectDisposedError("PooledDatagram"); }

void PooledDatagram::ThrowLengthOutOfRange() {
  throw ArgumentOutOfRangeError("The datagram length exceeds its buffer.", "Length");
}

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

const std::optional<asio::ip::udp::endpoint>& PooledDatagram::RemoteEndPoint() const noexcept {
  static const std::optional<asio::ip::udp::endpoint> kNone;
  return holder_ == nullptr ? kNone : holder_->remote_end_point;
}

void PooledDatagram::SetRemoteEndPoint(const std::optional<asio::ip::udp::endpoint>& end_point) {
  if (holder_ == nullptr) ThrowDisposed();
  holder_->remote_end_point = end_point;
}

void PooledDatagram::Recycle(Holder* holder) noexcept {
  holder->buffer.Return();
  holder->length = 0;
  holder->remote_end_point.reset();
  HolderPool::Instance().Put(holder);
}

int PooledDatagram::PooledHolderCount() noexcept { return HolderPool::Instance().Count(); }

}  // namespace morvane::quic
