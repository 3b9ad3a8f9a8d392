// An in-memory UDP network for transport tests: ports bound to made-up IP
// end points exchange datagrams through one wire that can lose, duplicate,
// reorder and delay them, seeded so that a run repeats exactly, or on
// command per datagram. A port can change its address mid-test, as a NAT
// rebinding would. Every datagram sent is captured with what the wire did
// to it, so tests can decode what really travelled.
//
//   auto wire = MemoryWire::Create(executor, /*seed=*/7);
//   auto wire = MemoryWire::Create(executor, timers, /*seed=*/7);  // delays on `timers`
//   auto a = wire->Bind(EndPoint("10.0.0.1", 1000), [](ByteSpan d, const udp::endpoint& from) { ... });
//   auto b = wire->Bind(EndPoint("10.0.0.2", 2000), ...);
//   co_await a->SendToAsync(bytes, b->Address());
//   wire->SetLossRate(0.05);
//   wire->SetFilter([](const WireDatagram& d) -> std::optional<WireAction> {
//     if (d.Sequence == 3) return WireAction::Drop;
//     return std::nullopt;  // the random faults decide
//   });
//
// Delivery is always asynchronous: a receiver runs on the wire's strand,
// never inside the sender's call, one datagram at a time. It must not
// block. Datagrams to an address nobody has bound vanish, as on UDP.
//
// Delays are measured on real time, or on a timer source given at creation:
// with a ManualTimerSource a delayed datagram is delivered only once the
// test moves the time past its due time, and then posted to the strand like
// any other delivery. The source must outlive the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/bytes.h"
#include "quic/i_quic_datagram_socket.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"
#include "runtime/timer_source.h"

namespace morvane::test {

// What the wire does with one datagram.
enum class WireAction : std::uint8_t {
  Deliver = 0,
  Drop = 1,
  // Delivered twice, the copy right after the original.
  Duplicate = 2,
  // Kept back until the next datagram to the same address has been
  // delivered (or until ReleaseHeld), so that one overtakes it.
  Hold = 3,
};

struct WireDatagram {
  // 0, 1, 2 ... in the order the datagrams were sent over the wire.
  std::uint64_t Sequence = 0;
  asio::ip::udp::endpoint From;
  asio::ip::udp::endpoint To;
  Bytes Data;
  WireAction Action = WireAction::Deliver;
};

// "10.0.0.1", 1000 → an end point; throws on bad text.
asio::ip::udp::endpoint EndPoint(std::string_view address, unsigned short port);

class MemoryWire : public std::enable_shared_from_this<MemoryWire> {
 public:
  using Receiver = std::function<void(ByteSpan datagram, const asio::ip::udp::endpoint& from)>;
  // Asked for every datagram before the random faults; an answer overrides
  // them, nothing lets them decide.
  using Filter = std::function<std::optional<WireAction>(const WireDatagram&)>;

  // One bound address on the wire. Sending is safe from any thread.
  class Port final : public quic::IQuicDatagramSocket {
   public:
    ~Port() override;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    std::optional<asio::ip::udp::endpoint> LocalEndPoint() const override;
    // ObjectDisposedError once the port is closed.
    asio::awaitable<void> SendToAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                      runtime::CancellationToken cancel = {}) override;

    // Takes every datagram at once, unless sends are paused (none then) or
    // SetTakenAtOnce limits it; the connection sends the rest through the
    // waiting calls. ObjectDisposedError once the port is closed.
    std::size_t TrySendBatchTo(std::span<const ByteSpan> datagrams, const asio::ip::udp::endpoint& remote) override;
    // From now on TrySendBatchTo takes at most `count` datagrams a call: a
    // socket with room for only part of a batch.
    void SetTakenAtOnce(std::size_t count) noexcept { taken_at_once_.store(count); }

    asio::ip::udp::endpoint Address() const;
    // From now on this port sends from and receives at `address`; datagrams
    // still travelling to the old address are lost. InvalidOperationError
    // when another port holds `address`.
    void ChangeAddress(const asio::ip::udp::endpoint& address);
    // Unbinds. The receiver is not called for datagrams that reach the
    // address afterwards; a delivery already running may still finish.
    void Close();

    // From now on SendToAsync waits, before the datagram enters the wire,
    // until ResumeSends: a test can hold a sender inside its send and line
    // up what it will send next.
    void PauseSends();
    void ResumeSends();
    // Sends waiting because of PauseSends.
    std::size_t BlockedSends() const;
    // Blocks until at least `count` sends wait because of PauseSends; false
    // when `timeout` of real time passed first.
    bool WaitForBlockedSends(std::size_t count, std::chrono::nanoseconds timeout) const;

   private:
    friend class MemoryWire;
    Port(std::shared_ptr<MemoryWire> wire, asio::ip::udp::endpoint address, std::uint64_t id);

    std::shared_ptr<MemoryWire> wire_;
    const std::uint64_t id_;
    mutable std::mutex pause_mutex_;
    mutable std::condition_variable blocked_changed_;
    // Present while paused; ResumeSends completes it, which wakes every
    // waiting send.
    std::shared_ptr<runtime::AsyncQueue<bool>> pause_;
    std::size_t blocked_ = 0;
    std::atomic<std::size_t> taken_at_once_{SIZE_MAX};
  };

  static std::shared_ptr<MemoryWire> Create(asio::any_io_executor executor, std::uint64_t seed = 1);
  // Delays are due on `timers`' clock (not owned).
  static std::shared_ptr<MemoryWire> Create(asio::any_io_executor executor, runtime::TimerSource& timers,
                                            std::uint64_t seed = 1);

  // InvalidOperationError when the address is taken.
  std::shared_ptr<Port> Bind(const asio::ip::udp::endpoint& address, Receiver receiver);

  // Random faults, drawn per datagram in this order: loss, duplication,
  // holding back (reordering). Probabilities from 0 to 1.
  void SetLossRate(double probability);
  void SetDuplicationRate(double probability);
  void SetReorderRate(double probability);
  // Added to every delivery (0 by default). Datagrams with the same delay
  // keep their order.
  void SetDelay(std::chrono::nanoseconds delay);
  void SetFilter(Filter filter);

  // Delivers every held datagram now, in the order they were held.
  void ReleaseHeld();

  // Lets go of the timer source, for an owner whose source goes before the
  // wire can: ports keep the wire alive, and a send already on its way would
  // otherwise still read the source's time. What is scheduled or held now is
  // dropped; later delays count on real time.
  void ReleaseTimers();

  // Every datagram sent so far, in sending order.
  std::vector<WireDatagram> Captured() const;
  void ClearCaptured();
  // Datagrams scheduled for delivery and not yet delivered (held ones
  // are not counted).
  std::size_t PendingCount() const;
  // Blocks until no datagram is scheduled and every one taken off the
  // schedule has reached its receiver (held ones are not waited for); false
  // when `timeout` of real time passed first.
  bool WaitForDelivered(std::chrono::nanoseconds timeout) const;
  // Datagrams held back.
  std::size_t HeldCount() const;
  // Datagrams sent over the wire so far, whatever became of them.
  std::uint64_t SentCount() const;

 private:
  struct Binding {
    std::uint64_t port_id;
    Receiver receiver;
  };
  struct Pending {
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint to;
    Bytes data;
  };
  // Ticks of the wire's clock.
  using TimePoint = std::int64_t;

  MemoryWire(asio::any_io_executor executor, runtime::TimerSource* timers, std::uint64_t seed);

  TimePoint Now() const;

  void Send(std::uint64_t port_id, ByteSpan datagram, const asio::ip::udp::endpoint& remote);
  std::optional<asio::ip::udp::endpoint> AddressOf(std::uint64_t port_id) const;
  void Rebind(std::uint64_t port_id, const asio::ip::udp::endpoint& address);
  void Unbind(std::uint64_t port_id);
  WireAction DecideLocked(const WireDatagram& datagram);
  void ScheduleLocked(Pending pending, TimePoint due);
  void ArmTimerLocked();
  void OnTimerFired(TimePoint armed_for);
  void OnTimer();
  void Deliver(Pending pending);

  asio::strand<asio::any_io_executor> strand_;
  // Null: delays on real time, through `timer_`.
  // Null on real time, and once the timers are released (mutex_).
  runtime::TimerSource* timers_;
  asio::steady_timer timer_;

  mutable std::mutex mutex_;
  std::map<asio::ip::udp::endpoint, Binding> bindings_;
  std::uint64_t next_port_id_ = 1;
  std::mt19937_64 random_;
  double loss_ = 0;
  double duplication_ = 0;
  double reorder_ = 0;
  std::chrono::nanoseconds delay_{0};
  Filter filter_;
  std::uint64_t next_sequence_ = 0;
  std::vector<WireDatagram> captured_;
  // Ordered by due time; equal times keep their insertion order.
  std::multimap<TimePoint, Pending> scheduled_;
  // Datagrams taken off the schedule whose receivers have not returned yet.
  std::size_t delivering_ = 0;
  // Notified when the schedule and the deliveries in progress run empty.
  mutable std::condition_variable delivered_;
  std::vector<Pending> held_;
  std::optional<TimePoint> armed_for_;
  // The time-out on `timers_` set for `armed_for_`, and what it calls.
  std::optional<runtime::CancellationSource> armed_timeout_;
  runtime::CancellationRegistration armed_registration_;
};

}  // namespace morvane::test
