// An in-memory link end (over MemoryP2PLink) whose sends follow a script, for
// tests of the multipath session: each send can be delivered, fail, block
// until cancelled, be delayed on the test's clock, dropped, duplicated or
// held back until the next frame has passed it, by command or at random
// from a seed. An end can also offer the fast path (IP2PFastSendLink) and
// refuse it as a full queue would, and report itself disconnected.
//
//   ScriptedP2PLink::Options options;
//   options.Link.Kind = P2PTransportKind::Quic;
//   options.Link.IsReliable = false;
//   options.FastSend = true;
//   options.Timers = &timers;                       // a ManualTimerSource
//   auto [a, b] = ScriptedP2PLink::CreatePair(options);
//   a->QueueActions({LinkSendAction::Fail});         // the next send fails
//   a->SetRandomFaults(/*seed=*/7, /*drop=*/0.1, /*duplicate=*/0.05, /*hold=*/0.05);
//
// Frames are stamped with the clock of options.Link.TimeSource when they are
// handed to the other end; set it to the timer source's clock. Every member
// is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "p2p/links/ip2p_fast_send_link.h"
#include "p2p/links/ip2p_link.h"
#include "runtime/one_shot.h"
#include "runtime/timer_source.h"
#include "testing/p2p/memory_p2p_link.h"

namespace morvane::p2p::testing {

enum class LinkSendAction : std::uint8_t {
  Deliver = 0,
  Fail = 1,       // the send throws IoError
  Block = 2,      // the send waits until cancelled or the link is disposed
  Delay = 3,      // the send waits Options::Delay on the timers, then delivers
  Drop = 4,       // the send succeeds, the frame is lost
  Duplicate = 5,  // delivered twice
  Hold = 6,       // kept back until the next frame has been delivered
};

class ScriptedP2PLink : public IP2PLink {
 public:
  struct Options {
    MemoryP2PLink::Options Link;
    // Offers IP2PFastSendLink::TrySend.
    bool FastSend = false;
    runtime::TimerSource* Timers = &runtime::TimerSource::System();  // not owned
    std::chrono::nanoseconds Delay{0};
    // Keeps a copy of every frame handed to SendAsync or TrySend.
    bool RecordFrames = true;
    // With FastSend: TryQueue keeps each frame it takes (leaving the script
    // out) until Flush hands what it kept to the other end, in order, as a
    // send loop woken once per batch does. Without it TryQueue is TrySend.
    bool Batches = false;
    // Frames TryQueue keeps at most (0: no limit); it refuses once that
    // many wait, as a full send queue does.
    std::size_t QueueLimit = 0;
  };

  // Two joined ends; `b` defaults to `a`.
  static std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> CreatePair(
      Options a, std::optional<Options> b = std::nullopt);

  ~ScriptedP2PLink() override = default;

  const std::string& Id() const noexcept override { return inner_->Id(); }
  P2PTransportKind Kind() const noexcept override { return inner_->Kind(); }
  std::optional<IpEndPoint> LocalEndPoint() const override { return inner_->LocalEndPoint(); }
  std::optional<IpEndPoint> RemoteEndPoint() const override { return inner_->RemoteEndPoint(); }
  bool IsReliable() const noexcept override { return inner_->IsReliable(); }
  bool IsConnected() const noexcept override;
  std::int32_t MaximumPacketSize() const noexcept override { return inner_->MaximumPacketSize(); }
  runtime::OneShot<void>& Closed() noexcept override { return inner_->Closed(); }
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass traffic_class,
                                  runtime::CancellationToken cancel = {}) override;
  asio::awaitable<P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

  // The script. Queued actions go first, one per send; then the standing
  // action; a Deliver may then be turned into a random fault.
  void SetAction(LinkSendAction action);
  void QueueActions(std::initializer_list<LinkSendAction> actions);
  void SetRandomFaults(std::uint64_t seed, double drop, double duplicate, double hold);
  // False makes TrySend refuse every frame, as a full send queue does.
  void SetFastSendAccepts(bool accepts) noexcept { fast_accepts_.store(accepts, std::memory_order_release); }
  // Runs `action` once, at the end of the next Flush (a packet that reaches
  // the device while the sender flushes, say).
  void RunOnNextFlush(std::function<void()> action);
  // False makes IsConnected report false while the path stays usable.
  void SetConnected(bool connected) noexcept { connected_.store(connected, std::memory_order_release); }
  // Cuts the path under both ends (receives fail with IoError).
  void Sever() { inner_->Sever(); }

  std::uint64_t SendCalls() const noexcept { return send_calls_.load(std::memory_order_acquire); }
  std::uint64_t FastSendCalls() const noexcept { return fast_calls_.load(std::memory_order_acquire); }
  // TryQueue and Flush calls (with Options::Batches).
  std::uint64_t QueueCalls() const noexcept { return queue_calls_.load(std::memory_order_acquire); }
  std::uint64_t FlushCalls() const noexcept { return flush_calls_.load(std::memory_order_acquire); }
  // Sends (and accepted TrySends) that completed without an error.
  std::uint64_t CompletedSends() const noexcept { return completed_sends_.load(std::memory_order_acquire); }
  std::uint64_t Disposals() const noexcept { return disposals_.load(std::memory_order_acquire); }
  // Copies of the frames handed to the link, in order (with RecordFrames).
  std::vector<Bytes> Frames() const;
  MemoryP2PLink& Inner() noexcept { return *inner_; }

 protected:
  ScriptedP2PLink(Options options, std::shared_ptr<MemoryP2PLink> inner);
  bool DoTrySend(ByteSpan frame, P2PTrafficClass traffic_class);
  bool Batches() const noexcept { return options_.Batches; }
  bool DoTryQueue(ByteSpan frame, P2PTrafficClass traffic_class);
  void DoFlush();

 private:
  LinkSendAction NextAction();
  void Record(ByteSpan frame);
  // Hands the frame (and a frame held back before it) to the other end.
  asio::awaitable<void> DeliverAsync(ByteSpan frame, P2PTrafficClass traffic_class, runtime::CancellationToken cancel,
                                     bool twice);
  std::optional<std::pair<Bytes, P2PTrafficClass>> TakeHeld();

  const Options options_;
  const std::shared_ptr<MemoryP2PLink> inner_;
  runtime::OneShot<void> disposed_;
  mutable std::mutex mutex_;
  std::deque<LinkSendAction> queued_;
  LinkSendAction standing_ = LinkSendAction::Deliver;
  std::mt19937_64 random_;
  double drop_ = 0, duplicate_ = 0, hold_ = 0;
  std::optional<std::pair<Bytes, P2PTrafficClass>> held_;
  std::vector<Bytes> frames_;
  std::vector<std::pair<Bytes, P2PTrafficClass>> queued_frames_;
  std::function<void()> on_next_flush_;
  std::atomic<std::uint64_t> queue_calls_{0};
  std::atomic<std::uint64_t> flush_calls_{0};
  std::atomic<bool> fast_accepts_{true};
  std::atomic<bool> connected_{true};
  std::atomic<std::uint64_t> send_calls_{0};
  std::atomic<std::uint64_t> fast_calls_{0};
  std::atomic<std::uint64_t> completed_sends_{0};
  std::atomic<std::uint64_t> disposals_{0};
};

}  // namespace morvane::p2p::testing
