/*
 * Joins two stream ends through a pair of chunk queues, one for each direction. A write copies its
 * data into one chunk; a read keeps the current chunk and its offset between calls and hands out
 * pieces of it, so that state belongs to a single reader. Closing a queue with or without an error
 * is how a clean end, a failure or a disposal reaches whoever reads it.
 */
#include "testing/p2p/memory_byte_stream.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace morvane::p2p::testing {

std::pair<std::shared_ptr<MemoryByteStream>, std::shared_ptr<MemoryByteStream>> MemoryByteStream::CreatePair(
    Options a, Options b) {
  auto make = [](std::size_t capacity) {
    // Capacity 0 selects the queue's default constructor, which stands for no limit here.
    return capacity == 0 ? std::make_shared<Direction>() : std::make_shared<Direction>(capacity);
  };
  auto a_to_b = make(a.WriteQueueCapacity);
  auto b_to_a = make(b.WriteQueueCapacity);
  // The queues are crossed: what is outbound for one end is inbound for the other.
  std::shared_ptr<MemoryByteStream> end_a(new MemoryByteStream(a, b_to_a, a_to_b));
  std::shared_ptr<MemoryByteStream> end_b(new MemoryByteStream(b, a_to_b, b_to_a));
  return {std::move(end_a), std::move(end_b)};
}

void MemoryByteStream::ThrowIfDisposed() const {
  if (IsDisposed()) throw ObjectDisposedError("MemoryByteStream");
}

asio::awaitable<std::size_t> MemoryByteStream::ReadAsync(MutableByteSpan destination,
                                                         runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  if (!options_.CanRead) throw InvalidOperationError("The stream is write-only.");
  if (destination.empty()) co_return 0;
  // A new chunk is fetched only when the last is used up, so a read never spans two writes. A
  // 5-byte chunk read into 3-byte buffers gives 3, then 2.
  while (current_offset_ == current_.size()) {
    if (ended_) co_return 0;
    try {
      current_ = co_await inbound_->ReadAsync(cancel);
      current_offset_ = 0;
    } catch (const ChannelClosedError&) {
      // Remembered, so later reads return 0 without asking the queue again. Other errors, such as
      // one given to FailWriting, are not caught and reach the reader.
      ended_ = true;  // a clean end
    }
    // The end may have been disposed during the wait; this read must then fail and not report data
    // or a clean end.
    ThrowIfDisposed();
  }
  std::size_t n = std::min(destination.size(), current_.size() - current_offset_);
  if (const std::size_t cap = max_read_.load(std::memory_order_acquire); cap != 0) n = std::min(n, cap);
  std::memcpy(destination.data(), current_.data() + current_offset_, n);
  current_offset_ += n;
  read_.fetch_add(n, std::memory_order_acq_rel);
  co_return n;
}

asio::awaitable<void> MemoryByteStream::WriteAsync(ByteSpan data, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  if (!options_.CanWrite) throw InvalidOperationError("The stream is read-only.");
  // An empty chunk would take a place in a bounded queue although readers would skip it.
  if (data.empty()) co_return;
  try {
    co_await outbound_->WriteAsync(Bytes(data.begin(), data.end()), cancel);
  } catch (const ChannelClosedError&) {
    throw IoError("The memory stream's writing side has ended.");
  }
  // Counted only after the queue has taken the chunk, so a failed or cancelled write adds nothing.
  written_.fetch_add(data.size(), std::memory_order_acq_rel);
}

asio::awaitable<void> MemoryByteStream::DisposeAsync() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  // The peer gets a clean end after the chunks already queued, unlike this end's own reader below.
  outbound_->CompleteWriting();
  // Wakes a read in progress; it then sees the disposal.
  inbound_->CompleteWriting(std::make_exception_ptr(ObjectDisposedError("MemoryByteStream")));
}

void MemoryByteStream::EndWriting() { outbound_->CompleteWriting(); }

void MemoryByteStream::FailWriting(std::exception_ptr error) { outbound_->CompleteWriting(std::move(error)); }

}  // namespace morvane::p2p::testing
