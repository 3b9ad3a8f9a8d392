// A QUIC connection stand-in for tests of the QUIC links: the two datagram
// queues are plain bounded lists that nothing drains unless the test does,
// so a test can fill the priority queue, close the connection between two
// tries of a send, and see every datagram and close call the link made.
//
//   auto connection = std::make_shared<FakeP2PQuicConnection>();
//   connection->FillPriorityQueue();
//   connection->BeforeTrySend = [&](int attempt) { if (attempt == 3) connection->Close(7); };
//
// It follows QuicConnection's rules where the links can see them:
// TrySendDatagram and SendDatagramAsync throw InvalidOperationError "The
// connection is not established." once closed and ArgumentOutOfRangeError
// over the datagram limit; a SendDatagramAsync waiting for room fails with
// ChannelClosedError when the connection closes; ReceiveDatagramAsync
// hands out what Deliver queued and, once closed and empty, fails. Every
// member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "p2p/links/ip2p_quic_connection.h"
#include "runtime/async_queue.h"

namespace morvane::p2p::testing {

class FakeP2PQuicConnection final : public IP2PQuicConnection {
 public:
  struct Options {
    std::uint64_t MaximumDatagramPayloadSize = 1336;
    std::size_t PriorityQueueCapacity = 4;
    std::size_t NormalQueueCapacity = 16;
    std::optional<IpEndPoint> LocalEndPoint = IpEndPoint(asio::ip::make_address("127.0.0.1"), 4000);
    IpEndPoint RemoteEndPoint = IpEndPoint(asio::ip::make_address("127.0.0.2"), 5000);
  };

  FakeP2PQuicConnection() : FakeP2PQuicConnection(Options()) {}
  explicit FakeP2PQuicConnection(Options options);
  ~FakeP2PQuicConnection() override;

  bool IsConnected() const noexcept override { return !closed_flag_.load(std::memory_order_acquire); }
  runtime::OneShot<void>& Closed() noexcept override { return closed_; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return options_.LocalEndPoint; }
  IpEndPoint RemoteEndPoint() const override { return options_.RemoteEndPoint; }
  std::uint64_t MaximumDatagramPayloadSize() const noexcept override {
    return maximum_datagram_.load(std::memory_order_acquire);
  }
  bool TrySendDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) override;
  asio::awaitable<void> SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) override;
  asio::awaitable<quic::QuicDatagram> ReceiveDatagramAsync(runtime::CancellationToken cancel) override;
  // Records the notice (code and that it was sent), then closes.
  asio::awaitable<void> CloseAsync(std::uint64_t error_code, std::string_view reason,
                                   runtime::CancellationToken cancel) override;
  void CloseNow(std::uint64_t error_code) override { Close(error_code); }
  asio::awaitable<void> DisposeAsync() override;

  // Test knobs.
  // Closes with `error_code` (the first close wins): IsConnected turns
  // false, Closed completes, waiting sends fail.
  void Close(std::uint64_t error_code);
  void SetMaximumDatagramPayloadSize(std::uint64_t size) noexcept {
    maximum_datagram_.store(size, std::memory_order_release);
  }
  // Fills the priority queue with one-byte datagrams.
  void FillPriorityQueue();
  // Takes the oldest datagram of a queue, making room; none when empty.
  std::optional<Bytes> TakeQueued(quic::QuicDatagramPriority priority);
  // Queues a received datagram for ReceiveDatagramAsync.
  void Deliver(ByteSpan datagram);
  // Runs at the start of every TrySendDatagram with its number (1, 2, ...).
  std::function<void(int)> BeforeTrySend;

  // What the links did.
  int TrySendCalls() const noexcept { return try_send_calls_.load(std::memory_order_acquire); }
  std::size_t QueuedCount(quic::QuicDatagramPriority priority) const;
  std::optional<std::uint64_t> CloseCode() const;
  // The code of a CloseAsync call (a CONNECTION_CLOSE that would have
  // gone out), if there was one while connected.
  std::optional<std::uint64_t> NoticeCode() const;
  int DisposeCalls() const noexcept { return dispose_calls_.load(std::memory_order_acquire); }

 private:
  void ThrowIfClosed() const;
  void CheckSize(ByteSpan payload) const;

  const Options options_;
  std::atomic<std::uint64_t> maximum_datagram_;
  std::atomic<bool> closed_flag_{false};
  runtime::OneShot<void> closed_;
  runtime::AsyncQueue<Bytes> priority_queue_;
  runtime::AsyncQueue<Bytes> normal_queue_;
  runtime::AsyncQueue<Bytes> received_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> close_code_;
  std::optional<std::uint64_t> notice_code_;
  std::atomic<int> try_send_calls_{0};
  std::atomic<int> dispose_calls_{0};
};

}  // namespace morvane::p2p::testing
