/*
 * Moves packets between a test and the code that drives a tunnel device: injected packets wait in
 * one queue for reads, and written packets land in another. Packets accepted for later sit in a
 * held list until a flush or the next direct write moves them on. Countdown counters make the next
 * few reads, writes or flushes fail, and disposal cancels a token that waiting calls are linked
 * to.
 */
#include "testing/p2p/memory_tun_device.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/errors.h"

namespace morvane::p2p::testing {

void MemoryTunDevice::Inject(Bytes packet) { reads_.TryWrite(std::move(packet)); }

// Uses up one unit of a countdown and tells whether there was one: from 2, two calls return true
// and the third false. The compare-exchange loop keeps racing callers from taking the counter
// below zero; a failed exchange reloads current.
bool MemoryTunDevice::TakeOne(std::atomic<int>& counter) noexcept {
  int current = counter.load(std::memory_order_acquire);
  while (current > 0) {
    if (counter.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void MemoryTunDevice::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("MemoryTunDevice");
}

asio::awaitable<int> MemoryTunDevice::ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  read_calls_.fetch_add(1, std::memory_order_acq_rel);
  ThrowIfDisposed();
  // Failures are used up before zero-length reads, and neither takes a packet from the queue.
  if (TakeOne(failing_reads_)) throw IoError("memory device read failed");
  if (TakeOne(zero_reads_)) co_return 0;
  // Either the caller's token or disposal ends the wait.
  runtime::CancellationSource linked = runtime::CancellationSource::CreateLinked(token, disposing_.Token());
  const runtime::CancellationToken wait = linked.Token();
  // Counts a read as waiting for exactly the span of the await; the destructor takes it back also
  // when the wait throws.
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_acq_rel); }
    ~Waiting() { count.fetch_sub(1, std::memory_order_acq_rel); }
  };
  Bytes packet;
  {
    const Waiting waiting(waiting_reads_);
    packet = co_await reads_.ReadAsync(wait);
  }
  // Copies what fits but returns the packet's full length: 1500 bytes read into a 1400-byte buffer
  // copy 1400 and return 1500.
  std::memcpy(buffer.data(), packet.data(), std::min(buffer.size(), packet.size()));
  co_return static_cast<int>(packet.size());
}

int MemoryTunDevice::TryRead(MutableByteSpan buffer) {
  // Unlike ReadAsync, a disposed device gives 0 here and no exception, the same answer as an empty
  // queue.
  if (!offer_try_read_.load(std::memory_order_acquire) || disposed_.load(std::memory_order_acquire)) return 0;
  std::optional<Bytes> packet = reads_.TryRead();
  if (!packet) return 0;
  std::memcpy(buffer.data(), packet->data(), std::min(buffer.size(), packet->size()));
  try_read_count_.fetch_add(1, std::memory_order_acq_rel);
  return static_cast<int>(packet->size());
}

bool MemoryTunDevice::TryWriteLater(ByteSpan packet) {
  // The limit applies to the size of one packet, not to how many are held.
  if (disposed_.load(std::memory_order_acquire) || packet.size() > hold_limit_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(held_lock_);
  held_.emplace_back(packet.begin(), packet.end());
  // A running total that flushes do not lower; HeldNow gives the current number.
  held_count_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool MemoryTunDevice::FlushWrites() {
  // Under the lock throughout, so that two flushes keep the order.
  std::lock_guard lock(held_lock_);
  std::vector<Bytes> held;
  held.swap(held_);
  // With nothing held the flush succeeds and leaves the failure countdown untouched.
  if (held.empty()) return true;
  // The packets have already left held_, so a failed flush drops them and the next one starts
  // empty.
  if (TakeOne(failing_flushes_)) return false;
  flush_count_.fetch_add(1, std::memory_order_acq_rel);
  for (Bytes& packet : held) written_.TryWrite(std::move(packet));
  return true;
}

std::size_t MemoryTunDevice::HeldNow() const {
  std::lock_guard lock(held_lock_);
  return held_.size();
}

// Flushes first, so packets held earlier come out ahead of this one; the flush's own result does
// not affect this write.
asio::awaitable<void> MemoryTunDevice::WriteAsync(ByteSpan packet, runtime::CancellationToken token) {
  ThrowIfDisposed();
  (void)FlushWrites();
  if (TakeOne(failing_writes_)) throw IoError("memory device write failed");
  if (block_writes_.load(std::memory_order_acquire)) {
    runtime::CancellationSource linked = runtime::CancellationSource::CreateLinked(token, disposing_.Token());
    // Nothing writes to this queue, so the wait ends only by cancellation or disposal. Clearing
    // block_writes_ does not release a write already waiting here.
    runtime::AsyncQueue<int> never;
    const runtime::CancellationToken wait = linked.Token();
    co_await never.ReadAsync(wait);
  }
  // Raised before the packet is queued, so whoever takes the packet finds it already counted.
  write_count_.fetch_add(1, std::memory_order_acq_rel);
  written_.TryWrite(Bytes(packet.begin(), packet.end()));
}

asio::awaitable<void> MemoryTunDevice::DisposeAsync() {
  // Counts each call, while the cancellation below happens once.
  dispose_count_.fetch_add(1, std::memory_order_acq_rel);
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  disposing_.Cancel();
}

}  // namespace morvane::p2p::testing
