// An in-memory packet device for tunnel tests: the test plays the host,
// injecting the packets the tunnel reads and collecting those it writes.
//
//   auto device = std::make_shared<MemoryTunDevice>();
//   device->Inject(packet);                           // the tunnel's next read
//   Bytes written = device->Written().ReadAsync(...)  // what it wrote
//   device->FailReads(2);                             // the next two reads throw IoError
//
// Knobs: reads that fail or return 0, writes that fail or wait until
// cancelled, and counts of reads, writes and disposals. Disposal ends
// pending reads and writes (OperationCanceledError) and fails later ones
// with ObjectDisposedError; a second disposal does nothing but count.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/bytes.h"
#include "p2p/tunneling/ip2p_tun_device.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"

namespace morvane::p2p::testing {

class MemoryTunDevice final : public IP2PTunDevice {
 public:
  MemoryTunDevice() = default;

  // Queues a packet for the tunnel to read (any length, for tests of
  // oversized reads: the read copies what fits and returns the full length).
  void Inject(Bytes packet);
  // The next `count` reads throw IoError / return 0 (before taking a packet).
  void FailReads(int count) { failing_reads_.fetch_add(count, std::memory_order_acq_rel); }
  void ReturnZeroReads(int count) { zero_reads_.fetch_add(count, std::memory_order_acq_rel); }
  // The next `count` writes throw IoError.
  void FailWrites(int count) { failing_writes_.fetch_add(count, std::memory_order_acq_rel); }
  // While set, writes wait until cancelled or disposed.
  void BlockWrites(bool block) { block_writes_.store(block, std::memory_order_release); }
  // While set, TryRead takes a queued packet as a real device does (by
  // default it reports none, so every packet comes through ReadAsync).
  void OfferTryRead(bool offer) { offer_try_read_.store(offer, std::memory_order_release); }
  // Packets taken by TryRead.
  std::uint64_t TryReadCount() const noexcept { return try_read_count_.load(std::memory_order_acquire); }
  // TryWriteLater holds packets of up to `length` bytes (0, the default:
  // none) until FlushWrites or the next WriteAsync, as a device that joins
  // writes does; the next `count` flushes lose what they hold.
  void HoldWritesUpTo(std::size_t length) { hold_limit_.store(length, std::memory_order_release); }
  void FailFlushes(int count) { failing_flushes_.fetch_add(count, std::memory_order_acq_rel); }
  // Packets held by TryWriteLater, flushes that wrote something, and
  // packets held now.
  std::uint64_t HeldCount() const noexcept { return held_count_.load(std::memory_order_acquire); }
  std::uint64_t FlushCount() const noexcept { return flush_count_.load(std::memory_order_acquire); }
  std::size_t HeldNow() const;

  // Every packet written, in order.
  runtime::AsyncQueue<Bytes>& Written() noexcept { return written_; }
  std::uint64_t ReadCalls() const noexcept { return read_calls_.load(std::memory_order_acquire); }
  // Reads waiting for a packet now: the read knobs act on the read after.
  int WaitingReads() const noexcept { return waiting_reads_.load(std::memory_order_acquire); }
  std::uint64_t WriteCount() const noexcept { return write_count_.load(std::memory_order_acquire); }
  int DisposeCount() const noexcept { return dispose_count_.load(std::memory_order_acquire); }
  bool IsDisposed() const noexcept { return disposed_.load(std::memory_order_acquire); }

  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override;
  int TryRead(MutableByteSpan buffer) override;
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override;
  bool TryWriteLater(ByteSpan packet) override;
  bool FlushWrites() override;
  asio::awaitable<void> DisposeAsync() override;

 private:
  static bool TakeOne(std::atomic<int>& counter) noexcept;
  void ThrowIfDisposed() const;

  runtime::AsyncQueue<Bytes> reads_;
  runtime::AsyncQueue<Bytes> written_;
  runtime::CancellationSource disposing_;
  std::atomic<int> failing_reads_{0};
  std::atomic<int> zero_reads_{0};
  std::atomic<int> failing_writes_{0};
  std::atomic<bool> block_writes_{false};
  std::atomic<bool> offer_try_read_{false};
  std::atomic<std::uint64_t> try_read_count_{0};
  std::atomic<std::uint64_t> read_calls_{0};
  std::atomic<int> waiting_reads_{0};
  std::atomic<std::uint64_t> write_count_{0};
  std::atomic<int> dispose_count_{0};
  std::atomic<bool> disposed_{false};
  std::atomic<std::size_t> hold_limit_{0};
  std::atomic<int> failing_flushes_{0};
  std::atomic<std::uint64_t> held_count_{0};
  std::atomic<std::uint64_t> flush_count_{0};
  mutable std::mutex held_lock_;
  std::vector<Bytes> held_;
};

}  // namespace morvane::p2p::testing
