#include "quic/quic_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/errors.h"

namespace morvane::quic {

namespace {

// The ring holds the byte at offset o at o % ring.size().
void RingCopyOut(const Bytes& ring, std::uint64_t offset, MutableByteSpan out) {
  if (out.empty()) return;
  const auto position = static_cast<std::size_t>(offset % ring.size());
  const std::size_t first = std::min(out.size(), ring.size() - position);
  std::memcpy(out.data(), ring.data() + position, first);
  if (first < out.size()) std::memcpy(out.data() + first, ring.data(), out.size() - first);
}

void RingCopyIn(Bytes& ring, std::uint64_t offset, ByteSpan in) {
  if (in.empty()) return;
  const auto position = static_cast<std::size_t>(offset % ring.size());
  const std::size_t first = std::min(in.size(), ring.size() - position);
  std::memcpy(ring.data() + position, in.data(), first);
  if (first < in.size()) std::memcpy(ring.data(), in.data() + first, in.size() - first);
}

// Grows `ring` to hold at least `needed` bytes (at most `capacity`), keeping
// the bytes at [start, start + live) at their offsets.
void GrowRing(Bytes& ring, std::uint64_t start, std::size_t live, std::size_t needed, std::size_t capacity) {
  if (needed <= ring.size()) return;
  constexpr std::size_t kInitialRing = 16 * 1024;
  const std::size_t size = std::min(capacity, std::max({needed, 2 * ring.size(), kInitialRing}));
  Bytes grown(size);
  if (live != 0) {
    const auto position = static_cast<std::size_t>(start % ring.size());
    const std::size_t first = std::min(live, ring.size() - position);
    RingCopyIn(grown, start, ByteSpan(ring.data() + position, first));
    RingCopyIn(grown, start + first, ByteSpan(ring.data(), live - first));
  }
  ring.swap(grown);
}

}  // namespace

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
      send_capacity_(
          std::max(kMinSendBufferCapacity, static_cast<std::size_t>(2 * std::max<std::int64_t>(receive_window, 0)))),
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
  if (offset == delivered_offset_) {
    // In order: straight to the receive queue, never through the reorder
    // buffer, so it needs none of its room (it may be what fills the gap
    // before a full buffer).
    if (queue_closed_ && !data.empty()) return false;
    new_bytes = data.size();
    delivered_offset_ += data.size();
    if (!data.empty()) {
      Chunk chunk;
      chunk.array = PooledArray::Rent(data.size());
      std::memcpy(chunk.array.data(), data.data(), data.size());
      chunk.length = data.size();
      QueueLocked(std::move(chunk));
      data_signal_.TryWrite(true);
    }
    if (!DeliverLocked()) return false;
    if (final_size_known_ && final_size_ == delivered_offset_) CompleteReceiveLocked();
    return true;
  }
  if (buffered_.size() >= max_buffered_) return false;
  std::int64_t charge = 0;
  if (reorder_budget_ != nullptr) {
    charge = ReorderBudget::Charge(data.size());
    if (!reorder_budget_->TryTake(charge)) return false;
  }
  Chunk chunk;
  chunk.array = PooledArray::Rent(std::max<std::size_t>(data.size(), 1));
  if (!data.empty()) std::memcpy(chunk.array.data(), data.data(), data.size());
  chunk.length = data.size();
  buffered_.emplace(offset, Buffered{std::move(chunk), fin, charge});
  new_bytes = data.size();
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
  if (queue_.Size() < queue_capacity_ || queue_.Empty()) {
    queue_.PushBack(std::move(chunk));
    return;
  }
  // The queue has its full count of chunks: append to the last one while it
  // stays small enough, growing it by doubling.
  Chunk& tail = queue_.Back();
  const std::size_t merged = tail.length + chunk.length;
  if (merged > kMaxMergedChunk) {
    queue_.PushBack(std::move(chunk));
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
  writer_signal_.CompleteWriting();
}

bool QuicStream::CheckSendRoom(std::size_t count) {
  std::lock_guard lock(send_mutex_);
  const auto held = static_cast<std::size_t>(send_end_ - send_released_);
  if (count <= send_capacity_ - held) return true;
  send_wanted_ = std::min(count, send_capacity_);
  return false;
}

void QuicStream::AppendSend(ByteSpan data) {
  if (data.empty()) return;
  std::lock_guard lock(send_mutex_);
  const auto held = static_cast<std::size_t>(send_end_ - send_released_);
  GrowRing(send_ring_, send_released_, held, held + data.size(), send_capacity_);
  if (held + data.size() > send_ring_.size()) throw InvalidOperationError("The send buffer is full.");
  RingCopyIn(send_ring_, send_end_, data);
  send_end_ += data.size();
}

bool QuicStream::CopySendData(std::uint64_t offset, MutableByteSpan out) const {
  std::lock_guard lock(send_mutex_);
  if (offset < send_released_ || offset > send_end_ || out.size() > send_end_ - offset) return false;
  RingCopyOut(send_ring_, offset, out);
  return true;
}

void QuicStream::AcknowledgeSend(std::uint64_t offset, std::size_t length) {
  bool wake = false;
  {
    std::lock_guard lock(send_mutex_);
    std::uint64_t end = std::min<std::uint64_t>(offset + length, send_end_);
    offset = std::max(offset, send_released_);
    if (end <= offset) return;
    // The ranges that touch or overlap [offset, end) join it.
    auto first = std::lower_bound(send_acked_.begin(), send_acked_.end(), offset,
                                  [](const auto& range, std::uint64_t value) { return range.second < value; });
    auto last = first;
    for (; last != send_acked_.end() && last->first <= end; ++last) {
      offset = std::min(offset, last->first);
      end = std::max(end, last->second);
    }
    if (offset == send_released_) {
      // Released from the front; what followed the gap goes with it.
      send_released_ = end;
      send_acked_.erase(send_acked_.begin(), last);
    } else if (first == last) {
      send_acked_.insert(first, {offset, end});
    } else {
      *first = {offset, end};
      send_acked_.erase(first + 1, last);
    }
    const auto room = static_cast<std::size_t>(send_capacity_ - (send_end_ - send_released_));
    wake = room >= std::max(send_wanted_, send_capacity_ / 4);
  }
  if (wake) WakeWriter(WriterWait::Room);
}

std::size_t QuicStream::SendBufferedBytes() const {
  std::lock_guard lock(send_mutex_);
  return static_cast<std::size_t>(send_end_ - send_released_);
}

std::uint64_t QuicStream::SendReleasedOffset() const {
  std::lock_guard lock(send_mutex_);
  return send_released_;
}

void QuicStream::WakeWriter(WriterWait reason) {
  if (WriterWaitReason() == reason) writer_signal_.TryWrite(true);
}

asio::awaitable<bool> QuicStream::WaitWriterAsync(runtime::CancellationToken cancel) {
  const bool open = co_await writer_signal_.WaitToReadAsync(std::move(cancel));
  if (open) writer_signal_.TryRead();
  // A token given before Abort may still be queued: the abort wins.
  co_return open && !IsAborted();
}

bool QuicStream::ExpireStall(std::int64_t now, std::int64_t limit) noexcept {
  const std::int64_t since = StallSince();
  if (since == kNotStalled || now - since < limit) return false;
  stall_expired_.store(true, std::memory_order_release);
  writer_signal_.TryWrite(true);
  return true;
}

std::size_t QuicStream::QueuedChunks() const {
  std::lock_guard lock(mutex_);
  return queue_.Size();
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
      if (!queue_.Empty()) {
        // As much as fits, from as many chunks as it takes.
        while (n < destination.size() && !queue_.Empty()) {
          Chunk& front = queue_.Front();
          const std::size_t take = std::min(destination.size() - n, front.length - read_position_);
          std::memcpy(destination.data() + n, front.array.data() + read_position_, take);
          n += take;
          read_position_ += take;
          if (read_position_ == front.length) {
            queue_.PopFront();  // releases the array
            read_position_ = 0;
          }
        }
        queued_bytes_ -= n;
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
  runtime::detail::RingBuffer<Chunk> queue;
  std::map<std::uint64_t, Buffered> buffered;
  {
    std::unique_lock lock(mutex_);
    queue.Swap(queue_);
    buffered.swap(buffered_);
    if (reorder_budget_ != nullptr) {
      for (const auto& [offset, segment] : buffered) reorder_budget_->Give(segment.charge);
    }
    queued_bytes_ = 0;
    read_position_ = 0;
    CloseQueue(lock);
  }
  // The send buffer and a waiting writer stay: packets in flight may still
  // need the bytes, and the write goes on as it would have.
  // `queue` and `buffered` release their arrays here, outside the lock.
}

}  // namespace morvane::quic
