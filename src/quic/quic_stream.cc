#include "quic/quic_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/errors.h"

namespace morvane::quic {

std::size_t QuicStream::MaxBufferedSegments(std::int64_t receive_window) noexcept {
  const std::int64_t proportional = std::max<std::int64_t>(receive_window, 0) / kWindowBytesPerBufferedSegment;
  return std::max(kMinBufferedSegments, static_cast<std::size_t>(proportional));
}

bool QuicStream::ReorderBudget::TryTake(std::int64_t charge) noexcept {
  std::int64_t used = used_.load(std::memory_order_acquire);
  do {
    if (used + charge > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + charge, std::memory_order_acq_rel));
  return true;
}

QuicStream::QuicStream(std::uint64_t stream_id, bool can_read, bool can_write, std::size_t receive_queue_capacity,
                       std::int64_t receive_window, SendCallback send, ConsumedCallback consumed,
                       std::shared_ptr<ReorderBudget> reorder_budget)
    : id_(stream_id),
      can_read_(can_read),
      can_write_(can_write),
      queue_capacity_(std::max<std::size_t>(receive_queue_capacity, 1)),
      max_buffered_(MaxBufferedSegments(receive_window)),
      receive_window_(receive_window),
      send_(std::move(send)),
      consumed_(std::move(consumed)),
      reorder_budget_(std::move(reorder_budget)),
      receive_limit_(receive_window),
      advertised_limit_(receive_window) {}

QuicStream::~QuicStream() {
  if (reorder_budget_ == nullptr) return;
  for (const auto& [offset, buffered] : buffered_) reorder_budget_->Give(buffered.charge);
}

void QuicStream::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("QuicStream");
}

bool QuicStream::TryReceive(std::uint64_t offset, ByteSpan data, bool fin, std::uint64_t& new_bytes) {
  new_bytes = 0;
  const std::uint64_t end = offset + data.size();
  if (end < offset) return false;
  if (end > static_cast<std::uint64_t>(receive_limit_.load(std::memory_order_acquire))) return false;

  std::lock_guard lock(mutex_);
  if (fin) {
    if (final_size_known_ && final_size_ != end) return false;
    final_size_known_ = true;
    final_size_ = end;
  }
  if (end <= delivered_offset_) {
    if (final_size_known_ && final_size_ == delivered_offset_) CompleteReceiveLocked();
    return true;
  }
  if (offset < delivered_offset_) {
    data = data.subspan(static_cast<std::size_t>(delivered_offset_ - offset));
    offset = delivered_offset_;
  }
  if (auto same = buffered_.find(offset); same != buffered_.end()) {
    if (same->second.chunk.length != data.size()) return false;
    return !fin || same->second.fin;
  }
  // Overlaps are never merged: only exact duplicates and data already
  // delivered are tolerated. The segments that can overlap start before
  // `end`; the one just before `offset` is the only one that can reach it.
  auto after = buffered_.lower_bound(offset);
  if (after != buffered_.end() && after->first < end) return false;
  if (after != buffered_.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second.chunk.length > offset) return false;
  }
  if (buffered_.size() >= max_buffered_) return false;
  // A segment that is delivered at once never waits in the buffer.
  std::int64_t charge = 0;
  if (offset != delivered_offset_ && reorder_budget_ != nullptr) {
    charge = ReorderBudget::Charge(data.size());
    if (!reorder_budget_->TryTake(charge)) return false;
  }
  Chunk chunk;
  chunk.array = PooledArray::Rent(std::max<std::size_t>(data.size(), 1));
  if (!data.empty()) std::memcpy(chunk.array.data(), data.data(), data.size());
  chunk.length = data.size();
  buffered_.emplace(offset, Buffered{std::move(chunk), fin, charge});
  new_bytes = data.size();
  if (!DeliverLocked()) return false;
  if (final_size_known_ && final_size_ == delivered_offset_) CompleteReceiveLocked();
  return true;
}

bool QuicStream::DeliverLocked() {
  bool queued = false;
  bool refused = false;
  for (auto it = buffered_.find(delivered_offset_); it != buffered_.end(); it = buffered_.find(delivered_offset_)) {
    Chunk chunk = std::move(it->second.chunk);
    if (reorder_budget_ != nullptr) reorder_budget_->Give(it->second.charge);
    buffered_.erase(it);
    delivered_offset_ += chunk.length;
    if (chunk.length == 0) continue;  // released here
    if (queue_closed_) {
      refused = true;  // released here
      continue;
    }
    QueueLocked(std::move(chunk));
    queued = true;
  }
  // The token wakes a waiting reader; one is enough for any number of
  // chunks, since the reader looks at the queue itself.
  if (queued) data_signal_.TryWrite(true);
  return !refused;
}

void QuicStream::QueueLocked(Chunk chunk) {
  queued_bytes_ += chunk.length;
  if (queue_.size() < queue_capacity_ || queue_.empty()) {
    queue_.push_back(std::move(chunk));
    return;
  }
  // The queue has its full count of chunks: append to the last one while it
  // stays small enough, growing it by doubling.
  Chunk& tail = queue_.back();
  const std::size_t merged = tail.length + chunk.length;
  if (merged > kMaxMergedChunk) {
    queue_.push_back(std::move(chunk));
    return;
  }
  if (tail.array.size() < merged) {
    PooledArray grown = PooledArray::Rent(std::max(merged, std::min(2 * tail.array.size(), kMaxMergedChunk)));
    std::memcpy(grown.data(), tail.array.data(), tail.length);
    tail.array = std::move(grown);
  }
  std::memcpy(tail.array.data() + tail.length, chunk.array.data(), chunk.length);
  tail.length = merged;
}

void QuicStream::CompleteReceive() {
  std::unique_lock lock(mutex_);
  receive_completed_.store(true, std::memory_order_release);
  CloseQueue(lock);
}

void QuicStream::CompleteReceiveLocked() {
  receive_completed_.store(true, std::memory_order_release);
  queue_closed_ = true;
  // The signal queue has its own lock and never calls back into the stream.
  data_signal_.CompleteWriting();
}

void QuicStream::CloseQueue(std::unique_lock<std::mutex>& lock) {
  queue_closed_ = true;
  lock.unlock();
  data_signal_.CompleteWriting();
}

std::int64_t QuicStream::ExtendReceiveLimit(std::int64_t count) noexcept {
  if (count <= 0) return receive_limit_.load(std::memory_order_acquire);
  return receive_limit_.fetch_add(count, std::memory_order_acq_rel) + count;
}

bool QuicStream::ShouldAdvertiseReceiveLimit(std::int64_t limit) noexcept {
  const std::int64_t step = std::max<std::int64_t>(receive_window_ / 2, 1);
  std::int64_t advertised = advertised_limit_.load(std::memory_order_acquire);
  while (limit - advertised >= step) {
    if (advertised_limit_.compare_exchange_weak(advertised, limit, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void QuicStream::Abort() {
  std::unique_lock lock(mutex_);
  aborted_.store(true, std::memory_order_release);
  receive_completed_.store(true, std::memory_order_release);
  CloseQueue(lock);
}

std::size_t QuicStream::QueuedChunks() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t QuicStream::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::size_t QuicStream::BufferedSegments() const {
  std::lock_guard lock(mutex_);
  return buffered_.size();
}

asio::awaitable<std::size_t> QuicStream::ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  if (!can_read_) throw InvalidOperationError("The stream is write-only.");
  if (destination.empty()) co_return 0;
  for (;;) {
    std::size_t n = 0;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      ThrowIfDisposed();
      if (!queue_.empty()) {
        Chunk& front = queue_.front();
        n = std::min(destination.size(), front.length - read_position_);
        std::memcpy(destination.data(), front.array.data() + read_position_, n);
        read_position_ += n;
        queued_bytes_ -= n;
        if (read_position_ == front.length) {
          queue_.pop_front();  // releases the array
          read_position_ = 0;
        }
      } else {
        // Everything queued before the close was read.
        ended = queue_closed_;
      }
    }
    if (n != 0) {
      if (consumed_) consumed_(*this, static_cast<std::int64_t>(n));
      co_return n;
    }
    if (ended) co_return 0;
    // Wakes at a token or at the close; either way the queue is looked at
    // again. A token left from data already read costs one extra look.
    if (co_await data_signal_.WaitToReadAsync(cancel)) data_signal_.TryRead();
  }
}

asio::awaitable<void> QuicStream::WriteAsync(ByteSpan data, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  if (!can_write_) throw InvalidOperationError("The stream is read-only.");
  if (aborted_.load(std::memory_order_acquire)) throw InvalidOperationError("Writes are completed.");
  runtime::AsyncGate::Guard guard = co_await write_gate_.LockAsync(cancel);
  co_await send_(*this, data, false, cancel);
  written_bytes_.fetch_add(static_cast<std::int64_t>(data.size()), std::memory_order_acq_rel);
}

asio::awaitable<void> QuicStream::DisposeAsync() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  std::deque<Chunk> queue;
  std::map<std::uint64_t, Buffered> buffered;
  {
    std::unique_lock lock(mutex_);
    queue.swap(queue_);
    buffered.swap(buffered_);
    if (reorder_budget_ != nullptr) {
      for (const auto& [offset, segment] : buffered) reorder_budget_->Give(segment.charge);
    }
    queued_bytes_ = 0;
    read_position_ = 0;
    CloseQueue(lock);
  }
  // `queue` and `buffered` release their arrays here, outside the lock.
}

}  // namespace morvane::quic
