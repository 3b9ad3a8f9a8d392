// An in-memory LAN for the proxy gateway: the sockets the device opens are
// ends whose other side the test holds, and a pinger whose hosts answer or
// stay silent as the test says.
//
//   MemoryProxyLan lan;
//   lan.Refuse(host, 80);                      // connects to host:80 fail
//   lan.Hold(host, 81);                        // ... wait until cancelled
//   auto end = lan.Connections().ReadAsync();  // an end that connected
//   Bytes sent = co_await end->Sent().ReadAsync();  // what the device wrote
//   end->Deliver(reply);                       // what the device reads next
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "client/devices/proxy_lan.h"
#include "common/bytes.h"
#include "common/ipv4.h"
#include "runtime/async_queue.h"
#include "runtime/one_shot.h"
#include "runtime/timer_source.h"

namespace morvane::test {

// The test's side of one socket the device opened.
class MemoryLanEnd {
 public:
  explicit MemoryLanEnd(std::uint8_t protocol) : protocol_(protocol) {}

  std::uint8_t Protocol() const noexcept { return protocol_; }
  // What the device sent: one item per datagram (UDP) or per write (TCP).
  runtime::AsyncQueue<Bytes>& Sent() noexcept { return sent_; }
  // The device's next receive gets these bytes.
  void Deliver(Bytes data) { to_device_.TryWrite(std::move(data)); }
  // Stream: the device reads the end of the stream once the delivered bytes
  // are read. Datagram: the device's receive fails.
  void EndStream() { to_device_.CompleteWriting(); }

  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
  bool IsSendShutdown() const noexcept { return send_shutdown_.load(std::memory_order_acquire); }
  bool NoDelay() const noexcept { return no_delay_.load(std::memory_order_acquire); }
  std::optional<Ipv4Address> Bound() const;
  Ipv4Address RemoteAddress() const;
  std::uint16_t RemotePort() const;

 private:
  friend class MemoryProxyLan;
  friend class MemoryLanSocket;

  const std::uint8_t protocol_;
  runtime::AsyncQueue<Bytes> sent_;
  runtime::AsyncQueue<Bytes> to_device_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> send_shutdown_{false};
  std::atomic<bool> no_delay_{false};
  mutable std::mutex mutex_;
  std::optional<Ipv4Address> bound_;
  Ipv4Address remote_address_;
  std::uint16_t remote_port_ = 0;
  Bytes leftover_;  // stream bytes delivered but not yet read
  runtime::CancellationSource closing_;
};

class MemoryProxyLan final : public client::IProxyLanNetwork {
 public:
  std::unique_ptr<client::IProxyLanSocket> CreateSocket(std::uint8_t protocol) override;

  // Connects to this address and port fail at once / wait until cancelled.
  void Refuse(Ipv4Address address, std::uint16_t port);
  void Hold(Ipv4Address address, std::uint16_t port);
  // Connects that are held until Release (or cancelled).
  void HoldAll();
  void ReleaseAll();

  // Every end that connected, in order.
  runtime::AsyncQueue<std::shared_ptr<MemoryLanEnd>>& Connections() noexcept { return connections_; }
  // Every connect started (whatever its outcome), in order.
  runtime::AsyncQueue<std::shared_ptr<MemoryLanEnd>>& ConnectAttempts() noexcept { return attempts_; }
  std::size_t SocketsCreated() const noexcept { return sockets_created_.load(std::memory_order_acquire); }
  std::size_t ConnectsStarted() const noexcept { return connects_started_.load(std::memory_order_acquire); }

 private:
  friend class MemoryLanSocket;
  enum class Answer { kAccept, kRefuse, kHold };
  Answer AnswerFor(Ipv4Address address, std::uint16_t port) const;

  mutable std::mutex mutex_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> refused_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> held_;
  std::shared_ptr<runtime::OneShot<void>> hold_all_;
  runtime::AsyncQueue<std::shared_ptr<MemoryLanEnd>> connections_;
  runtime::AsyncQueue<std::shared_ptr<MemoryLanEnd>> attempts_;
  std::atomic<std::size_t> sockets_created_{0};
  std::atomic<std::size_t> connects_started_{0};
};

// Hosts in `answering` reply to every echo request; any other host stays
// silent, and the request ends as timed out once its time-out has passed
// on `timers`.
class MemoryPinger final : public client::IProxyPinger {
 public:
  struct Request {
    Ipv4Address destination;
    Bytes data;
    std::chrono::milliseconds timeout{0};
  };

  explicit MemoryPinger(runtime::TimerSource& timers) : timers_(timers) {}

  void Answer(Ipv4Address host);
  asio::awaitable<bool> PingAsync(Ipv4Address destination, ByteSpan data, std::chrono::milliseconds timeout,
                                  runtime::CancellationToken token) override;

  // Every request, in order.
  runtime::AsyncQueue<Request>& Requests() noexcept { return requests_; }
  std::size_t Finished() const noexcept { return finished_.load(std::memory_order_acquire); }

 private:
  runtime::TimerSource& timers_;
  mutable std::mutex mutex_;
  std::set<std::uint32_t> answering_;
  runtime::AsyncQueue<Request> requests_;
  std::atomic<std::size_t> finished_{0};
};

}  // namespace morvane::test
