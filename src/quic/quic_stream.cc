#include "quic/quic_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/errors.h"

namespace morvane::quic {

QuicStream::QuicStream(std::uint64_t stream_id, bool can_read, bool can_write, std::size_t receive_queue_capacity,
                       std::int64_t receive_window, SendCallback send, ConsumedCallback consumed)
    : id_(stream_id),
      can_read_(can_read),
      can_write_(can_write),
      receive_window_(receive_window),
      send_(std::move(send)),
      consumed_(std::move(consumed)),
      receive_queue_(std::max<std::size_t>(receive_queue_capacity, 1)),
      receive_limit_(receive_window),
      advertised_limit_(receive_window) {}

QuicStream::~QuicStream() = default;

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
    if (same->second.segment.Length() != data.size()) return false;
    return !fin || same->second.fin;
  }
  // Overlaps are never merged: only exact duplicates and data already
  // delivered are tolerated.
  for (const auto& [start, buffered] : buffered_) {
    if (start >= end) break;
    if (start + buffered.segment.Length() > offset) return false;
  }
  if (buffered_.size() >= kMaxBufferedSegments) return false;
  buffered_.emplace(offset, Buffered{PooledSegment::CopyFrom(data), fin});
  new_bytes = data.size();
  if (!DeliverLocked()) return false;
  if (final_size_known_ && final_size_ == delivered_offset_) CompleteReceiveLocked();
  return true;
}

bool QuicStream::DeliverLocked() {
  for (auto it = buffered_.find(delivered_offset_); it != buffered_.end(); it = buffered_.find(delivered_offset_)) {
    PooledSegment segment = std::move(it->second.segment);
    buffered_.erase(it);
    delivered_offset_ += segment.Length();
    if (segment.Length() == 0) continue;  // released here
    if (!receive_queue_.TryWrite(std::move(segment))) return false;
  }
  return true;
}

void QuicStream::CompleteReceive() {
  std::lock_guard lock(mutex_);
  CompleteReceiveLocked();
}

void QuicStream::CompleteReceiveLocked() {
  receive_completed_.store(true, std::memory_order_release);
  receive_queue_.CompleteWriting();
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
  aborted_.store(true, std::memory_order_release);
  receive_completed_.store(true, std::memory_order_release);
  receive_queue_.CompleteWriting();
}

asio::awaitable<std::size_t> QuicStream::ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  if (!can_read_) throw InvalidOperationError("The stream is write-only.");
  if (destination.empty()) co_return 0;
  // Copies from the current segment, taking the next one from the queue
  // when there is none; nothing when no data is there.
  const auto try_read = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(mutex_);
    ThrowIfDisposed();
    if (current_.IsDisposed()) {
      std::optional<PooledSegment> next = receive_queue_.TryRead();
      if (!next) return std::nullopt;
      current_ = std::move(*next);
      read_position_ = 0;
    }
    const ByteSpan bytes = current_.Memory();
    const std::size_t n = std::min(destination.size(), bytes.size() - read_position_);
    std::memcpy(destination.data(), bytes.data() + read_position_, n);
    read_position_ += n;
    if (read_position_ == bytes.size()) current_.Dispose();
    return n;
  };
  for (;;) {
    if (auto n = try_read()) {
      if (consumed_) consumed_(*this, static_cast<std::int64_t>(*n));
      co_return *n;
    }
    if (receive_completed_.load(std::memory_order_acquire)) {
      // The last segment may have been queued just before the flag was set.
      if (auto n = try_read()) {
        if (consumed_) consumed_(*this, static_cast<std::int64_t>(*n));
        co_return *n;
      }
      co_return 0;
    }
    if (!co_await receive_queue_.WaitToReadAsync(cancel)) {
      if (auto n = try_read()) {
        if (consumed_) consumed_(*this, static_cast<std::int64_t>(*n));
        co_return *n;
      }
      co_return 0;
    }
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
  receive_queue_.CompleteWriting();
  std::lock_guard lock(mutex_);
  current_.Dispose();
  buffered_.clear();
  while (receive_queue_.TryRead()) {
  }
}

}  // namespace morvane::quic
