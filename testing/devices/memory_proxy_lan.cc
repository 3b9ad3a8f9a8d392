/*
 * Stands in for a LAN with queues and flags instead of real sockets. A MemoryLanSocket used by the
 * device and the test share one MemoryLanEnd: sends land in its sent_ queue, and receives drain
 * its to_device_ queue. Connecting asks MemoryProxyLan for the outcome set up beforehand and
 * publishes the end, first as an attempt and then, on success, as a connection. MemoryPinger
 * follows the same idea for echo requests, with silence timed by the given timer source.
 */
#include "testing/devices/memory_proxy_lan.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "runtime/cleanup.h"

namespace morvane::test {

std::optional<Ipv4Address> MemoryLanEnd::Bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}
Ipv4Address MemoryLanEnd::RemoteAddress() const {
  std::lock_guard lock(mutex_);
  return remote_address_;
}
std::uint16_t MemoryLanEnd::RemotePort() const {
  std::lock_guard lock(mutex_);
  return remote_port_;
}

// Keeps a plain reference to the network, which must therefore outlive its sockets. The end is
// shared, so the test can still inspect it after the device has destroyed the socket.
class MemoryLanSocket final : public client::IProxyLanSocket {
 public:
  MemoryLanSocket(MemoryProxyLan& lan, std::shared_ptr<MemoryLanEnd> end) : lan_(lan), end_(std::move(end)) {}
  ~MemoryLanSocket() override { Close(); }

  void Bind(Ipv4Address local) override {
    std::lock_guard lock(end_->mutex_);
    end_->bound_ = local;
  }

  asio::awaitable<void> ConnectAsync(Ipv4Address address, std::uint16_t port,
                                     runtime::CancellationToken token) override {
    {
      std::lock_guard lock(end_->mutex_);
      end_->remote_address_ = address;
      end_->remote_port_ = port;
    }
    const MemoryProxyLan::Answer answer = lan_.AnswerFor(address, port);
    std::shared_ptr<runtime::OneShot<void>> hold_all;
    {
      std::lock_guard lock(lan_.mutex_);
      // Copied before the attempt is published, so a test that has seen the attempt can release it
      // with ReleaseAll, while a HoldAll made after that no longer affects it.
      hold_all = lan_.hold_all_;
    }
    lan_.connects_started_.fetch_add(1, std::memory_order_acq_rel);
    lan_.attempts_.TryWrite(std::shared_ptr<MemoryLanEnd>(end_));
    if (answer == MemoryProxyLan::Answer::kRefuse) throw IoError("Connection refused.");
    if (answer == MemoryProxyLan::Answer::kHold) {
      // Nothing sets this result, so the wait can end only through the token; ReleaseAll has no
      // effect on it.
      runtime::OneShot<void> never;
      co_await never.WaitAsync(token);
    }
    if (hold_all != nullptr) co_await hold_all->WaitAsync(token);
    // The socket may have been closed while the connect was held; such an end must not appear in
    // Connections().
    if (end_->IsClosed()) throw IoError("The socket is closed.");
    lan_.connections_.TryWrite(std::shared_ptr<MemoryLanEnd>(end_));
  }

  asio::awaitable<void> SendAsync(ByteSpan data, runtime::CancellationToken token) override {
    token.ThrowIfCancellationRequested();
    if (end_->IsClosed() || end_->IsSendShutdown()) throw IoError("The socket cannot send.");
    // One queue item per call keeps datagram boundaries, and the copy lets the caller reuse its
    // buffer.
    end_->sent_.TryWrite(Bytes(data.begin(), data.end()));
    co_return;
  }

  asio::awaitable<std::size_t> ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    if (end_->protocol_ == kIpProtocolTcp) {
      std::lock_guard lock(end_->mutex_);
      if (!end_->leftover_.empty()) co_return TakeLeftover(buffer);
    }
    // The wait has to end on the caller's token and also on Close, which cancels closing_.
    runtime::CancellationSource linked = runtime::CancellationSource::CreateLinked(token, end_->closing_.Token());
    const runtime::CancellationToken linked_token = linked.Token();
    std::optional<Bytes> data;
    try {
      data.emplace(co_await end_->to_device_.ReadAsync(linked_token));
    } catch (const ChannelClosedError&) {
      // The test ended the queue: a stream reports that as 0 bytes, as after a FIN, while a
      // datagram socket has no end of stream and fails.
      if (end_->protocol_ != kIpProtocolTcp || end_->IsClosed()) throw IoError("The socket is closed.");
      co_return 0;
    }
    if (end_->IsClosed()) throw IoError("The socket is closed.");
    if (end_->protocol_ != kIpProtocolTcp) {
      // A datagram is read in one go: with 100 bytes queued and room for 60, the other 40 are
      // lost.
      const std::size_t n = std::min(buffer.size(), data->size());
      std::memcpy(buffer.data(), data->data(), n);
      co_return n;
    }
    std::lock_guard lock(end_->mutex_);
    // A stream keeps the rest: with 100 bytes delivered and room for 60, this call returns 60 and
    // the next takes 40 from leftover_ without waiting.
    end_->leftover_.insert(end_->leftover_.end(), data->begin(), data->end());
    co_return TakeLeftover(buffer);
  }

  void ShutdownSend() override { end_->send_shutdown_.store(true, std::memory_order_release); }
  void SetNoDelay() override { end_->no_delay_.store(true, std::memory_order_release); }

  void Close() noexcept override {
    // Only the first call cancels, so the destructor may follow an explicit Close. The flag is set
    // before the cancel, so a receive that wakes up sees the socket as closed.
    if (end_->closed_.exchange(true, std::memory_order_acq_rel)) return;
    runtime::DisposeQuietly([&] { end_->closing_.Cancel(); });
  }

 private:
  // Under the end's lock.
  std::size_t TakeLeftover(MutableByteSpan buffer) {
    const std::size_t n = std::min(buffer.size(), end_->leftover_.size());
    std::memcpy(buffer.data(), end_->leftover_.data(), n);
    end_->leftover_.erase(end_->leftover_.begin(), end_->leftover_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  MemoryProxyLan& lan_;
  std::shared_ptr<MemoryLanEnd> end_;
};

std::unique_ptr<client::IProxyLanSocket> MemoryProxyLan::CreateSocket(std::uint8_t protocol) {
  if (protocol != kIpProtocolTcp && protocol != kIpProtocolUdp)
    throw ArgumentOutOfRangeError("Only TCP and UDP sockets are opened.", "protocol");
  sockets_created_.fetch_add(1, std::memory_order_acq_rel);
  return std::make_unique<MemoryLanSocket>(*this, std::make_shared<MemoryLanEnd>(protocol));
}

void MemoryProxyLan::Refuse(Ipv4Address address, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  refused_.emplace(address.Value(), port);
}

void MemoryProxyLan::Hold(Ipv4Address address, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  held_.emplace(address.Value(), port);
}

void MemoryProxyLan::HoldAll() {
  std::lock_guard lock(mutex_);
  // A second call keeps the existing object; replacing it would strand connects already waiting on
  // the old one.
  if (hold_all_ == nullptr) hold_all_ = std::make_shared<runtime::OneShot<void>>();
}

void MemoryProxyLan::ReleaseAll() {
  std::shared_ptr<runtime::OneShot<void>> hold;
  {
    std::lock_guard lock(mutex_);
    // Moving it out leaves null, so later connects are not held. The result is set after the lock
    // is dropped, so a resumed waiter cannot find mutex_ held here.
    hold = std::move(hold_all_);
  }
  if (hold != nullptr) hold->TrySetResult();
}

MemoryProxyLan::Answer MemoryProxyLan::AnswerFor(Ipv4Address address, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  const std::pair<std::uint32_t, std::uint16_t> key(address.Value(), port);
  // Refusal wins when an address and port are both refused and held.
  if (refused_.contains(key)) return Answer::kRefuse;
  if (held_.contains(key)) return Answer::kHold;
  return Answer::kAccept;
}

void MemoryPinger::Answer(Ipv4Address host) {
  std::lock_guard lock(mutex_);
  answering_.insert(host.Value());
}

asio::awaitable<bool> MemoryPinger::PingAsync(Ipv4Address destination, ByteSpan data, std::chrono::milliseconds timeout,
                                              runtime::CancellationToken token) {
  bool answers;
  {
    std::lock_guard lock(mutex_);
    answers = answering_.contains(destination.Value());
  }
  // Queued before the wait, so a test can see a silent request while it is still pending. Whether
  // the host answers was fixed above; a later Answer does not change it.
  requests_.TryWrite(Request{destination, Bytes(data.begin(), data.end()), timeout});
  if (!answers) {
    try {
      const std::chrono::nanoseconds wait = timeout;
      co_await timers_.DelayAsync(wait, token);
    } catch (...) {
      // A cancelled wait counts as finished too.
      finished_.fetch_add(1, std::memory_order_acq_rel);
      throw;
    }
  }
  finished_.fetch_add(1, std::memory_order_acq_rel);
  co_return answers;
}

}  // namespace morvane::test
