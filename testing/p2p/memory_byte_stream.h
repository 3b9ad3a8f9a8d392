// Two joined in-memory byte streams (IP2PByteStream), the two ends of one
// duplex pipe: what one end writes, the other reads. For tests of anything
// framed on a stream (control channel, TCP exchanges), on the client or
// the server side.
//
//   auto [client, server] = MemoryByteStream::CreatePair();
//   auto channel = P2PControlChannel::Create(client);
//   co_await server->WriteAsync(two_prefix_bytes);
//   server->EndWriting();  // the client's reads: the 2 bytes, then the end
//
// Knobs: EndWriting (a clean end after what was written), FailWriting (the
// peer's reads fail with the error once they have drained the data),
// SetMaxReadSize (reads hand out at most n bytes, so readers must loop),
// a bounded write queue (a peer that does not read holds the writer up),
// and a read-only or write-only end. Each write arrives whole and in call
// order. One reader per end; writers from any thread. Disposing an end ends
// its writing side (the peer sees a clean end) and fails its own later
// reads and writes with ObjectDisposedError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "common/bytes.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "runtime/async_queue.h"

namespace morvane::p2p::testing {

class MemoryByteStream final : public IP2PByteStream {
 public:
  struct Options {
    bool CanRead = true;
    bool CanWrite = true;
    // Writes not yet read by the peer that this end may have outstanding
    // before the next write waits (0: no limit).
    std::size_t WriteQueueCapacity = 0;
  };

  static std::pair<std::shared_ptr<MemoryByteStream>, std::shared_ptr<MemoryByteStream>> CreatePair(Options a,
                                                                                                    Options b);
  static std::pair<std::shared_ptr<MemoryByteStream>, std::shared_ptr<MemoryByteStream>> CreatePair() {
    return CreatePair(Options(), Options());
  }

  bool CanRead() const noexcept override { return options_.CanRead; }
  bool CanWrite() const noexcept override { return options_.CanWrite; }
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

  // The peer reads what was written so far, then the end of the stream.
  void EndWriting();
  // The peer reads what was written so far, then gets `error`.
  void FailWriting(std::exception_ptr error);
  // Each read hands out at most `n` bytes (0: no limit).
  void SetMaxReadSize(std::size_t n) noexcept { max_read_.store(n, std::memory_order_release); }

  std::uint64_t BytesWritten() const noexcept { return written_.load(std::memory_order_acquire); }
  std::uint64_t BytesRead() const noexcept { return read_.load(std::memory_order_acquire); }
  bool IsDisposed() const noexcept { return disposed_.load(std::memory_order_acquire); }

 private:
  using Direction = runtime::AsyncQueue<Bytes>;

  MemoryByteStream(Options options, std::shared_ptr<Direction> inbound, std::shared_ptr<Direction> outbound)
      : options_(options), inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}
  void ThrowIfDisposed() const;

  const Options options_;
  const std::shared_ptr<Direction> inbound_;
  const std::shared_ptr<Direction> outbound_;
  // The reader's chunk in progress (one reader at a time).
  Bytes current_;
  std::size_t current_offset_ = 0;
  bool ended_ = false;
  std::atomic<std::size_t> max_read_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p::testing
