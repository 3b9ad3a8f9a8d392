// The "proxy" network mode's device: no operating-system interface at all.
// The tunnel writes the IPv4 packets peers send to this client's gateway
// networks; the device terminates them in user space and opens ordinary
// sockets on the LAN in their place (a connected UDP socket per UDP flow, a
// stream per TCP flow carried by the proxy TCP engine, a real echo request
// per ping). Every packet it makes for a peer waits in a queue of 512 for
// the tunnel's ReadAsync.
//
// Access follows the current NetworkPolicy: a flow exists only between a
// peer and a host inside an enabled gateway network that allows the peer,
// the policy is read afresh for every packet, and UpdatePolicy closes the
// flows the new one refuses.
//
// Bounds whatever the traffic: 256 flows, 128 packets in processing (a
// packet that finds no free slot is dropped; WriteAsync never waits), 512
// packets queued towards the tunnel (Emit drops beyond).
//
// Order: a flow enters the table inside WriteAsync, before its LAN socket
// connects, and has one serial inbox drained by one task, so one flow's
// packets are handled in the order they arrived and a datagram that arrives
// while its flow is still connecting is forwarded through that flow.
//
// Owned by shared_ptr (Create); its tasks keep it alive until they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/devices/iclient_tun_device.h"
#include "client/devices/proxy_gateway_tcp.h"
#include "client/devices/proxy_lan.h"
#include "common/bytes.h"
#include "common/ipv4.h"
#include "common/snapshot_cell.h"
#include "platform/machine_info.h"
#include "policy/network_policy.h"
#include "runtime/async_queue.h"
#include "runtime/async_semaphore.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/task_group.h"
#include "runtime/timer_source.h"

namespace morvane::client {

struct ProxyGatewayEnvironment {
  runtime::TimerSource* timers = &runtime::TimerSource::System();
  const platform::MachineInfo* machine = &platform::MachineInfo::System();
  IProxyLanNetwork* lan = &IProxyLanNetwork::System();
  IProxyPinger* pinger = &IProxyPinger::System();
  // The cryptographically secure random source (initial sequence numbers).
  std::function<void(MutableByteSpan)> fill_random;

  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds ping_timeout{3000};
  std::chrono::milliseconds sweep_interval{15000};
  std::chrono::milliseconds tcp_idle_limit{600000};
  std::chrono::milliseconds udp_idle_limit{120000};
  // Where the device's sweep and its flows' tasks run.
  asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor();
};

class ProxyGatewayDevice final : public IClientTunDevice, public std::enable_shared_from_this<ProxyGatewayDevice> {
 public:
  static constexpr std::size_t kOutboundCapacity = 512;
  static constexpr std::size_t kMaxFlows = 256;
  static constexpr int kProcessingSlots = 128;
  static constexpr std::size_t kUdpReceiveBufferSize = 65507;
  static constexpr const char* kName = "userspace-proxy";

  // A flow's identity, all from the peer's packet: source = the peer,
  // destination = the LAN host.
  struct FlowKey {
    std::uint8_t protocol = 0;
    Ipv4Address peer;
    std::uint16_t peer_port = 0;
    Ipv4Address lan;
    std::uint16_t lan_port = 0;

    // "6:10.8.0.2:51514:192.168.1.20:443".
    std::string ToString() const;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
  };

  // One complete IPv4 packet of a TCP segment and the sequence number just
  // after it.
  using Segment = ProxyGatewaySegment;

  class Flow;

  // Starts the sweep.
  static std::shared_ptr<ProxyGatewayDevice> Create(policy::NetworkPolicy policy, ProxyGatewayEnvironment environment);
  static std::shared_ptr<ProxyGatewayDevice> Create(policy::NetworkPolicy policy) {
    return Create(std::move(policy), ProxyGatewayEnvironment());
  }

  ~ProxyGatewayDevice() override;

  std::string Name() const override { return kName; }
  asio::awaitable<void> ReconfigureAsync(std::optional<asio::ip::address>, int, runtime::CancellationToken) override {
    co_return;
  }
  asio::awaitable<void> SynchronizePeerAddressesAsync(std::vector<asio::ip::address>,
                                                      runtime::CancellationToken) override {
    co_return;
  }
  asio::awaitable<void> SynchronizeRemoteRoutesAsync(std::vector<std::string>, runtime::CancellationToken) override {
    co_return;
  }

  // Takes a processing slot without waiting and hands a copy of the packet
  // on; drops it when the device is disposed or every slot is taken.
  // Completes at once.
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token) override;
  // The next packet for the tunnel; ArgumentError when `buffer` is shorter
  // than it. Never returns 0. ObjectDisposedError once disposed and drained.
  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override;
  // Cancels everything, closes every flow and waits until every task of the
  // device has ended (packet, flow, pump and echo tasks and the sweep), so
  // nothing touches the environment's objects afterwards.
  asio::awaitable<void> DisposeAsync() override;

  // Stores the policy, then closes every flow it no longer allows.
  void UpdatePolicy(policy::NetworkPolicy policy);

  // Queues a packet for the tunnel without waiting, when the policy allows
  // its destination (the peer) to reach its source (the LAN host) and the
  // queue has room. Nothing after disposal.
  void Emit(Bytes packet);
  // Removes the entry only if it still maps `key` to this very flow, then
  // disposes the flow.
  void Remove(const FlowKey& key, const std::shared_ptr<Flow>& flow);

  std::size_t FlowCount() const;
  // Packets waiting for the tunnel.
  std::size_t OutboundCount() const { return outbound_.Count(); }
  // Processing slots free now.
  int FreeSlots() const { return slots_->CurrentCount(); }

  // A new IPv4 packet: header length 20, Don't Fragment, TTL 64, header
  // checksum set.
  static Bytes Ip(std::uint8_t protocol, Ipv4Address source, Ipv4Address destination, ByteSpan payload);
  // The Internet checksum (RFC 1071).
  static std::uint16_t Checksum(ByteSpan bytes) noexcept;
  // The TCP/UDP checksum with the IPv4 pseudo-header; 0 over a segment whose
  // checksum field is right.
  static std::uint16_t TransportChecksum(std::uint8_t protocol, Ipv4Address source, Ipv4Address destination,
                                         ByteSpan segment) noexcept;
  static std::uint16_t U16(ByteSpan bytes, std::size_t offset) noexcept { return ReadU16BE(bytes.data() + offset); }
  static std::uint32_t U32(ByteSpan bytes, std::size_t offset) noexcept { return ReadU32BE(bytes.data() + offset); }

 private:
  // Holds one processing slot; gives it back when destroyed.
  class SlotLease {
   public:
    SlotLease() noexcept = default;
    explicit SlotLease(std::shared_ptr<runtime::AsyncSemaphore> slots) noexcept : slots_(std::move(slots)) {}
    SlotLease(SlotLease&&) noexcept = default;
    SlotLease& operator=(SlotLease&& other) noexcept {
      if (this != &other) {
        Release();
        slots_ = std::move(other.slots_);
      }
      return *this;
    }
    ~SlotLease() { Release(); }
    void Release() noexcept;

   private:
    std::shared_ptr<runtime::AsyncSemaphore> slots_;
  };

  struct PendingPacket {
    Bytes packet;
    SlotLease lease;
  };

  ProxyGatewayDevice(policy::NetworkPolicy policy, ProxyGatewayEnvironment environment);

  void Intake(ByteSpan packet, SlotLease lease);
  void StartEcho(ByteSpan packet, std::size_t header_length, SlotLease lease);
  // The tasks the device starts take `self`, which keeps it alive; all of
  // them run in tasks_.
  void SpawnTask(asio::awaitable<void> task);
  static asio::awaitable<void> HoldAsync(std::shared_ptr<ProxyGatewayDevice> self, asio::awaitable<void> task);
  asio::awaitable<void> EchoAsync(std::shared_ptr<ProxyGatewayDevice> self, Bytes packet, SlotLease lease);
  asio::awaitable<void> RunFlowAsync(std::shared_ptr<ProxyGatewayDevice> self, std::shared_ptr<Flow> flow,
                                     std::string interface_name, PendingPacket opening);
  asio::awaitable<void> OpenAsync(Flow& flow, const std::string& interface_name);
  // A later packet of an open flow: a UDP datagram to its socket, a TCP
  // segment to the engine.
  asio::awaitable<void> ForwardAsync(const std::shared_ptr<Flow>& flow, ByteSpan packet);
  // Carries the flow's LAN-to-peer direction; holds the device while it runs.
  static asio::awaitable<void> PumpTcpAsync(std::shared_ptr<ProxyGatewayDevice> self, std::shared_ptr<Flow> flow);
  asio::awaitable<void> ReceiveUdpAsync(std::shared_ptr<ProxyGatewayDevice> self, std::shared_ptr<Flow> flow);
  asio::awaitable<void> CleanupAsync(std::shared_ptr<ProxyGatewayDevice> self);
  // Compare-and-remove by identity, then dispose.
  void RemoveFlow(Flow& flow);
  std::int64_t NowMilliseconds() const;
  void RemoveAll();

  ProxyGatewayEnvironment environment_;
  SnapshotCell<policy::NetworkPolicy> policy_;
  runtime::CancellationSource lifetime_;
  runtime::CancellationToken lifetime_token_;
  std::atomic<bool> disposed_{false};
  // Set by disposal before it waits for writes_in_intake_ to drain; both
  // sequentially consistent, so a WriteAsync either sees it or is waited for.
  std::atomic<bool> closing_{false};
  std::atomic<int> writes_in_intake_{0};
  runtime::TaskGroup tasks_;
  runtime::AsyncQueue<Bytes> outbound_{kOutboundCapacity};
  std::shared_ptr<runtime::AsyncSemaphore> slots_;
  mutable std::mutex flows_mutex_;
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows_;
};

// One proxied TCP or UDP flow; a TCP flow is carried by the TCP engine,
// which reaches the device through the overrides below. Disposal (once)
// cancels its token and the engine's signals, closes the LAN socket and drops
// the packets still waiting in its inbox. The device outlives every call the
// engine makes: the flow's tasks hold it.
class ProxyGatewayDevice::Flow final : public ProxyGatewayTcpFlow {
 public:
  Flow(ProxyGatewayDevice& device, FlowKey key, std::int64_t now_ms);
  ~Flow() override;

  const FlowKey& Key() const noexcept { return key_; }
  Ipv4Address PeerAddress() const noexcept { return key_.peer; }
  Ipv4Address LanAddress() const noexcept { return key_.lan; }
  std::uint16_t PeerPort() const noexcept { return key_.peer_port; }
  std::uint16_t LanPort() const noexcept { return key_.lan_port; }
  std::uint8_t Protocol() const noexcept { return key_.protocol; }

  // Null until the opening has created it.
  IProxyLanSocket* Socket() const noexcept { return socket_.get(); }
  runtime::CancellationToken Token() const noexcept override { return token_; }
  bool IsDisposed() const noexcept override { return disposed_.load(std::memory_order_acquire); }
  std::int64_t LastActivity() const noexcept { return last_activity_.load(std::memory_order_acquire); }
  void Touch(std::int64_t now_ms) noexcept { last_activity_.store(now_ms, std::memory_order_release); }

  void Dispose() noexcept;

  // For the TCP engine.
  void Emit(Bytes packet) override;
  asio::awaitable<void> EnqueueAsync(Bytes packet, runtime::CancellationToken token) override;
  bool Allows() const override;
  void Remove() override;
  void Touch() override;
  IProxyGatewayLanStream& Lan() override;
  runtime::TimerSource& Timers() const override;
  void Spawn(asio::awaitable<void> task) override;

 private:
  friend class ProxyGatewayDevice;

  ProxyGatewayDevice& device_;
  const FlowKey key_;
  std::mutex socket_mutex_;  // the opening sets the socket while a disposal may close it
  std::unique_ptr<IProxyLanSocket> socket_;
  runtime::CancellationSource cancel_;
  const runtime::CancellationToken token_;
  std::atomic<std::int64_t> last_activity_;
  std::atomic<bool> disposed_{false};
  // Whether the opening got as far as a bound socket: a failure after this
  // point answers a TCP peer with a reset.
  std::atomic<bool> created_{false};
  runtime::AsyncQueue<PendingPacket> inbox_;
};

}  // namespace morvane::client
