// Two in-memory IP2PLink ends joined to each other, for tests of everything
// that runs over links (session, signalling, tunnel) without a transport.
//
//   auto [a, b] = MemoryP2PLink::CreatePair();  // reliable, Kind Quic
//   co_await a->SendAsync(frame, P2PTrafficClass::Normal);
//   P2PReceiveResult r = co_await b->ReceiveAsync();
//
// Each end queues what the other sends in a bounded queue (a full queue
// makes SendAsync wait, as a real path pushes back); every frame is copied
// into a pooled buffer and stamped with the options' clock when sent.
// Disposing one end completes both ends' Closed, fails the disposed end's
// receives with ObjectDisposedError and lets the other end read what was
// already sent before its receives fail with EndOfStreamError. Sever()
// cuts the path under both ends at once (IoError on both sides). Every
// member is thread-safe; Sever and the counters are test knobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/protocol/p2p_receive_result.h"
#include "runtime/async_queue.h"
#include "runtime/one_shot.h"

namespace morvane::p2p::testing {

class MemoryP2PLink final : public IP2PLink {
 public:
  struct Options {
    std::string Id = "memory";
    P2PTransportKind Kind = P2PTransportKind::Quic;
    bool IsReliable = true;
    std::int32_t MaximumPacketSize = 65536 + 56;
    std::size_t QueueCapacity = 1024;
    std::optional<IpEndPoint> LocalEndPoint;
    std::optional<IpEndPoint> RemoteEndPoint;
    const Clock* TimeSource = &Clock::System();  // not owned
  };

  // Two joined ends; `b` defaults to `a` with the end points swapped.
  static std::pair<std::shared_ptr<MemoryP2PLink>, std::shared_ptr<MemoryP2PLink>> CreatePair(
      Options a, std::optional<Options> b = std::nullopt);
  static std::pair<std::shared_ptr<MemoryP2PLink>, std::shared_ptr<MemoryP2PLink>> CreatePair() {
    return CreatePair(Options());
  }

  ~MemoryP2PLink() override;

  const std::string& Id() const noexcept override { return options_.Id; }
  P2PTransportKind Kind() const noexcept override { return options_.Kind; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return options_.LocalEndPoint; }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return options_.RemoteEndPoint; }
  bool IsReliable() const noexcept override { return options_.IsReliable; }
  bool IsConnected() const noexcept override;
  std::int32_t MaximumPacketSize() const noexcept override { return options_.MaximumPacketSize; }
  runtime::OneShot<void>& Closed() noexcept override { return closed_; }
  // ArgumentOutOfRangeError naming "frame" over MaximumPacketSize.
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  // Hands the frame over without waiting: false when the other end's queue
  // is full or the path is closed (what a fast path on top of it builds on).
  bool TrySend(ByteSpan frame, P2PTrafficClass traffic_class);
  asio::awaitable<void> DisposeAsync() override;

  // Cuts the path: both ends close, their receives fail with IoError once
  // what was sent has been read, and their sends fail.
  void Sever();
  // Frames this end has sent, and the class of the last one.
  std::uint64_t SentFrames() const noexcept { return sent_frames_.load(std::memory_order_acquire); }
  P2PTrafficClass LastTrafficClass() const noexcept {
    return static_cast<P2PTrafficClass>(last_class_.load(std::memory_order_acquire));
  }

 private:
  struct Path;

  MemoryP2PLink(Options options, std::shared_ptr<Path> path, bool is_a);
  runtime::AsyncQueue<P2PReceiveResult>& Inbound() const;
  runtime::AsyncQueue<P2PReceiveResult>& Outbound() const;

  const Options options_;
  const std::shared_ptr<Path> path_;
  const bool is_a_;
  runtime::OneShot<void> closed_;
  std::atomic<bool> disposed_{false};
  std::atomic<std::uint64_t> sent_frames_{0};
  std::atomic<std::uint8_t> last_class_{0};
};

}  // namespace morvane::p2p::testing
