/*
 * Terminates the peers' IPv4 packets in user space and carries their contents over LAN sockets and
 * pings. WriteAsync takes a slot, then Intake checks the packet and passes it to its flow's inbox,
 * a new flow or an echo task. RunFlowAsync opens the LAN socket and drains the inbox, while a
 * second task per flow carries the replies, which reach ReadAsync through the outbound queue. The
 * flow table is shared under flows_mutex_, and flows are disposed after that lock is released.
 * Disposal depends on its order: refuse writes, cancel, let running writes finish, close the
 * flows, await the tasks.
 */
#include "client/devices/proxy_gateway_device.h"

#include <cstring>
#include <new>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "common/secret_bytes.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

bool IsLoopback(Ipv4Address address) { return (address.Value() >> 24) == 127; }

}  // namespace

// ---- keys and packet helpers ----

std::string ProxyGatewayDevice::FlowKey::ToString() const {
  return std::to_string(protocol) + ":" + peer.ToString() + ":" + std::to_string(peer_port) + ":" + lan.ToString() +
         ":" + std::to_string(lan_port);
}

// Puts the peer address in the upper 32 bits and the LAN address in the lower, folds the ports and
// protocol over them, then multiplies to spread the bits. The final shift brings high bits down to
// where a bucket index may look. Equal hashes are harmless, because the table still compares whole
// keys.
std::size_t ProxyGatewayDevice::FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::uint64_t h = (std::uint64_t{key.peer.Value()} << 32) ^ key.lan.Value();
  h ^= (std::uint64_t{key.peer_port} << 40) ^ (std::uint64_t{key.lan_port} << 16) ^ key.protocol;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

Bytes ProxyGatewayDevice::Ip(std::uint8_t protocol, Ipv4Address source, Ipv4Address destination, ByteSpan payload) {
  // The IPv4 total length is a 16-bit field that counts the header too, so with a 20-byte header
  // the largest payload is 65535 - 20 = 65515 bytes.
  if (payload.size() > 0xFFFF - kIpv4MinimumHeaderLength)
    throw ArgumentOutOfRangeError("The payload does not fit an IPv4 packet.", "payload");
  return ProxyGatewayPackets::Ip(protocol, source.Value(), destination.Value(), payload);
}

std::uint16_t ProxyGatewayDevice::Checksum(ByteSpan bytes) noexcept { return ComputeInternetChecksum(bytes); }

std::uint16_t ProxyGatewayDevice::TransportChecksum(std::uint8_t protocol, Ipv4Address source, Ipv4Address destination,
                                                    ByteSpan segment) noexcept {
  return ProxyGatewayPackets::TransportChecksum(protocol, source.Value(), destination.Value(), segment);
}

// ---- flows ----

ProxyGatewayDevice::Flow::Flow(ProxyGatewayDevice& device, FlowKey key, std::int64_t now_ms)
    : ProxyGatewayTcpFlow(key.peer.Value(), key.peer_port, key.lan.Value(), key.lan_port, device.environment_.executor),
      device_(device),
      key_(key),
      token_(cancel_.Token()),
      last_activity_(now_ms) {}

ProxyGatewayDevice::Flow::~Flow() = default;

void ProxyGatewayDevice::Flow::Dispose() noexcept {
  // The exchange lets one caller through, so the sweep, a policy change and the flow's own tasks
  // may all dispose the same flow.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    cancel_.Cancel();
  } catch (...) {
  }
  CancelSignals();
  inbox_.CompleteWriting();
  // OpenAsync may be storing the socket at this moment. If it has not done so yet, there is
  // nothing to close here, and OpenAsync closes the socket itself when it finds the flow disposed.
  std::lock_guard lock(socket_mutex_);
  if (socket_ != nullptr) socket_->Close();
}

void ProxyGatewayDevice::Flow::Emit(Bytes packet) { device_.Emit(std::move(packet)); }

asio::awaitable<void> ProxyGatewayDevice::Flow::EnqueueAsync(Bytes packet, runtime::CancellationToken token) {
  // Waits for room in the queue, where Emit drops the packet instead, so a slow tunnel holds the
  // engine back. The token ends the wait.
  co_await device_.outbound_.WriteAsync(std::move(packet), token);
}

bool ProxyGatewayDevice::Flow::Allows() const { return device_.policy_.Read()->Allows(key_.peer, key_.lan); }

void ProxyGatewayDevice::Flow::Remove() { device_.RemoveFlow(*this); }

void ProxyGatewayDevice::Flow::Touch() { Touch(device_.NowMilliseconds()); }

// The engine runs only once the opening has set the socket.
IProxyGatewayLanStream& ProxyGatewayDevice::Flow::Lan() { return *socket_; }

runtime::TimerSource& ProxyGatewayDevice::Flow::Timers() const { return *device_.environment_.timers; }

// Asked by the flow's own tasks, which hold the device already.
void ProxyGatewayDevice::Flow::Spawn(asio::awaitable<void> task) { device_.SpawnTask(std::move(task)); }

// The pointer is empty after a release or a move, so an explicit release followed by the
// destructor gives the slot back once.
void ProxyGatewayDevice::SlotLease::Release() noexcept {
  if (slots_ == nullptr) return;
  try {
    slots_->Release();
  } catch (...) {
  }
  slots_.reset();
}

// ---- the device ----

ProxyGatewayDevice::ProxyGatewayDevice(policy::NetworkPolicy policy, ProxyGatewayEnvironment environment)
    : environment_(std::move(environment)),
      policy_(std::make_unique<const policy::NetworkPolicy>(std::move(policy))),
      lifetime_token_(lifetime_.Token()),
      tasks_(environment_.executor),
      slots_(std::make_shared<runtime::AsyncSemaphore>(kProcessingSlots, kProcessingSlots)) {
  if (!environment_.fill_random) environment_.fill_random = [](MutableByteSpan out) { FillRandom(out); };
}

ProxyGatewayDevice::~ProxyGatewayDevice() = default;

std::shared_ptr<ProxyGatewayDevice> ProxyGatewayDevice::Create(policy::NetworkPolicy policy,
                                                               ProxyGatewayEnvironment environment) {
  std::shared_ptr<ProxyGatewayDevice> device(new ProxyGatewayDevice(std::move(policy), std::move(environment)));
  // The sweep starts here and not in the constructor, because SpawnTask calls shared_from_this,
  // which needs an existing shared_ptr owner.
  device->SpawnTask(device->CleanupAsync(device));
  return device;
}

void ProxyGatewayDevice::SpawnTask(asio::awaitable<void> task) {
  tasks_.Spawn(HoldAsync(shared_from_this(), std::move(task)));
}

// The parameter `self` lives in this coroutine's frame until the inner task has finished, which is
// what keeps the device alive for tasks that hold only a reference to it.
asio::awaitable<void> ProxyGatewayDevice::HoldAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self,
                                                    asio::awaitable<void> task) {
  co_await std::move(task);
}

std::int64_t ProxyGatewayDevice::NowMilliseconds() const { return environment_.timers->GetClock().TickCount64(); }

std::size_t ProxyGatewayDevice::FlowCount() const {
  std::lock_guard lock(flows_mutex_);
  return flows_.size();
}

asio::awaitable<void> ProxyGatewayDevice::WriteAsync(ByteSpan packet, runtime::CancellationToken) {
  // Counted while it may start a task, so disposal can wait it out.
  struct Counted {
    std::atomic<int>& count;
    explicit Counted(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Counted() { count.fetch_sub(1); }
  } counted(writes_in_intake_);
  // The write is counted before closing_ is read. In the other order, disposal could see a count
  // of zero while this call was already past the check and about to start a task.
  if (closing_.load() || !slots_->TryWait()) co_return;
  SlotLease lease(slots_);
  try {
    // The lease moves along with the packet: each early return in Intake destroys it and so frees
    // the slot, while an accepted packet keeps its slot until it has been handled.
    Intake(packet, std::move(lease));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // A packet that cannot be handed on is dropped like any refused one.
  }
}

void ProxyGatewayDevice::Intake(ByteSpan packet, SlotLease lease) {
  // 1. The IPv4 header.
  std::size_t header_length = 0;
  if (!TryGetIpv4HeaderLength(packet, header_length)) return;
  const std::size_t total_length = Ipv4TotalLength(packet);
  // The stated length must match the buffer exactly, so a packet with trailing padding is refused
  // as well as a truncated one.
  if (total_length != packet.size() || total_length < header_length) return;
  // Nothing here reassembles fragments, and a later fragment has no transport header from which a
  // flow key could be read.
  if (Ipv4IsFragment(packet)) return;
  // Summing a header together with its own correct checksum field gives 0.
  if (Checksum(packet.first(header_length)) != 0) return;

  // 2-3. Who may reach what.
  const Ipv4Address source(Ipv4Source(packet));
  const Ipv4Address destination(Ipv4Destination(packet));
  std::string interface_name;
  {
    // The snapshot is held only in this block. The interface name is copied out because `network`
    // points into the policy and must not be used after the block.
    const auto policy = policy_.Read();
    const policy::GatewayNetwork* network = policy->Match(destination);
    if (!policy->Allows(source, destination) || network == nullptr) return;
    if (IsLoopback(destination) || destination.IsAny() || (destination.Value() >> 24) >= 224) return;
    if (network->Interface.has_value()) interface_name = *network->Interface;
  }

  // 4. By protocol.
  const std::uint8_t protocol = Ipv4Protocol(packet);
  if (protocol == kIpProtocolIcmp) {
    StartEcho(packet, header_length, std::move(lease));
    return;
  }
  if (protocol != kIpProtocolTcp && protocol != kIpProtocolUdp) return;

  // 5. The transport header.
  const ByteSpan segment = packet.subspan(header_length);
  std::size_t transport_header_length = 0;
  if (protocol == kIpProtocolTcp) {
    if (segment.size() < 20) return;
    // The upper four bits give the header length in 32-bit words: 0x50 gives 5, so 20 bytes, and
    // 0x80 gives 8, so 32 bytes with options. Values below 5 cannot hold the fixed header.
    transport_header_length = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (transport_header_length < 20) return;
  } else {
    if (segment.size() < 8) return;
    transport_header_length = 8;
  }
  if (header_length + transport_header_length > total_length) return;
  const std::uint16_t source_port = U16(segment, 0);
  const std::uint16_t destination_port = U16(segment, 2);
  if (destination_port == 0) return;
  if (protocol == kIpProtocolTcp) {
    if (TransportChecksum(protocol, source, destination, segment) != 0) return;
  } else {
    // The UDP length must cover exactly the rest of the packet: with a 20-byte IPv4 header and a
    // total of 48, it has to be 28.
    if (U16(segment, 4) != total_length - header_length) return;
    // In UDP over IPv4 a checksum field of 0 means the sender computed none, so only a non-zero
    // one is verified. TCP has no such exception.
    if (U16(segment, 6) != 0 && TransportChecksum(protocol, source, destination, segment) != 0) return;
  }

  // 6-7. The flow.
  const FlowKey key{protocol, source, source_port, destination, destination_port};
  std::shared_ptr<Flow> created;
  {
    std::lock_guard lock(flows_mutex_);
    if (lifetime_token_.IsCancellationRequested()) return;
    if (auto it = flows_.find(key); it != flows_.end()) {
      // The caller's span is not kept past this call, so the inbox gets its own copy. Writing
      // under the table lock keeps the inbox order equal to the order in which packets found the
      // flow.
      Bytes copy(packet.begin(), packet.end());
      // A flow being disposed refuses it: the packet is dropped.
      it->second->inbox_.TryWrite(PendingPacket{std::move(copy), std::move(lease)});
      return;
    }
    if (flows_.size() >= kMaxFlows) return;
    // Only a bare SYN may open a TCP flow. A late ACK or FIN for a flow already removed, or a SYN
    // with ACK set, creates nothing and gets no answer.
    if (protocol == kIpProtocolTcp && (segment[13] & (kTcpSyn | kTcpRst | kTcpFin | kTcpAck)) != kTcpSyn) return;
    created = std::make_shared<Flow>(*this, key, NowMilliseconds());
    // The entry is in the table before the task starts, so a second packet with the same key joins
    // this flow rather than opening another socket.
    flows_.emplace(key, created);
  }
  // 8. The opening runs on the flow's own task; packets that arrive
  // meanwhile wait in its inbox.
  PendingPacket opening{Bytes(packet.begin(), packet.end()), std::move(lease)};
  auto self = shared_from_this();
  SpawnTask(RunFlowAsync(self, std::move(created), std::move(interface_name), std::move(opening)));
}

asio::awaitable<void> ProxyGatewayDevice::OpenAsync(Flow& flow, const std::string& interface_name) {
  std::unique_ptr<IProxyLanSocket> socket = environment_.lan->CreateSocket(flow.Protocol());
  IProxyLanSocket* raw = socket.get();
  {
    std::lock_guard lock(flow.socket_mutex_);
    flow.socket_ = std::move(socket);
  }
  // A disposal that ran before the socket was stored found nothing to close, so the check is
  // repeated once it is in place.
  if (flow.IsDisposed()) raw->Close();
  if (!interface_name.empty()) {
    const std::vector<platform::NetworkInterface> interfaces = environment_.machine->GetNetworkInterfaces();
    const platform::NetworkInterface* found = nullptr;
    for (const auto& nic : interfaces) {
      if (nic.name == interface_name || nic.id == interface_name) {
        found = &nic;
        break;
      }
    }
    if (found == nullptr) throw IoError("指定网卡不存在");
    const asio::ip::address* local = nullptr;
    for (const auto& unicast : found->unicast_addresses) {
      if (unicast.address.is_v4()) {
        local = &unicast.address;
        break;
      }
    }
    if (local == nullptr) throw IoError("指定网卡没有 IPv4 地址");
    // Binding to the first IPv4 address of the named interface fixes the source address that LAN
    // hosts see. Without a configured interface this step is skipped and the system chooses.
    raw->Bind(Ipv4Address(local->to_v4().to_uint()));
  }
  // Set after the bind and before the connect: a missing interface ends a TCP flow silently, while
  // a refused or timed-out connection answers the peer with a reset.
  flow.created_.store(true, std::memory_order_release);
  // The connect ends at whichever comes first: the time limit, the device's disposal or the flow's
  // own. `limit` stays in scope until the connect has finished.
  runtime::CancellationSource limit =
      environment_.timers->CreateTimeout({lifetime_token_, flow.Token()}, environment_.connect_timeout);
  const Ipv4Address host = flow.LanAddress();
  const runtime::CancellationToken connect_token = limit.Token();
  co_await raw->ConnectAsync(host, flow.LanPort(), connect_token);
}

asio::awaitable<void> ProxyGatewayDevice::RunFlowAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self,
                                                       std::shared_ptr<Flow> flow, std::string interface_name,
                                                       PendingPacket opening) {
  const bool tcp = flow->Protocol() == kIpProtocolTcp;
  if (tcp) {
    std::uint8_t isn[4];
    environment_.fill_random(isn);
    // The device's initial sequence number is four random bytes read big-endian, so 00 00 01 00
    // would be 256. It is set before the opening, since both the reset and the completion below
    // work on this flow's state.
    ProxyGatewayTcp::BeginFromSyn(*flow, opening.packet, ReadU32BE(isn));
  }
  bool opened = false;
  try {
    co_await OpenAsync(*flow, interface_name);
    opened = true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  if (!opened) {
    if (tcp && flow->created_.load(std::memory_order_acquire)) ProxyGatewayTcp::EmitReset(*flow);
    Remove(flow->Key(), flow);
    co_return;
  }

  if (tcp) {
    // The SYN-ACK and the LAN-to-peer direction run on the engine's task;
    // this task feeds it the peer's later segments in their arrival order.
    ProxyGatewayTcp::CompleteOpening(*flow, opening.packet);
    SpawnTask(PumpTcpAsync(self, flow));
  } else {
    SpawnTask(ReceiveUdpAsync(self, flow));
  }
  // A failed forward (a LAN write) ends the flow without a reset.
  bool forwarding = true;
  // A UDP flow's first packet already carries data for the LAN host and must be sent before the
  // inbox is drained. A SYN was already used by the opening.
  if (!tcp) {
    try {
      const ByteSpan first(opening.packet);
      co_await ForwardAsync(flow, first);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      forwarding = false;
    }
  }
  // Without this, the opening packet would occupy its slot for the whole life of the flow, and 128
  // long-lived flows would block all further writes.
  opening.lease.Release();
  while (forwarding) {
    // Declared inside the loop so that each packet's lease is released at the end of its round,
    // after forwarding and before the next wait.
    std::optional<PendingPacket> next;
    try {
      const runtime::CancellationToken flow_token = flow->Token();
      next.emplace(co_await flow->inbox_.ReadAsync(flow_token));
    } catch (...) {
      break;  // disposed
    }
    try {
      const ByteSpan packet(next->packet);
      co_await ForwardAsync(flow, packet);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      forwarding = false;
    }
  }
  Remove(flow->Key(), flow);
}

asio::awaitable<void> ProxyGatewayDevice::PumpTcpAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self,
                                                       std::shared_ptr<Flow> flow) {
  std::shared_ptr<ProxyGatewayTcpFlow> engine_flow = std::move(flow);
  co_await ProxyGatewayTcp::RunTcpAsync(std::move(engine_flow));
}

asio::awaitable<void> ProxyGatewayDevice::ForwardAsync(const std::shared_ptr<Flow>& flow, ByteSpan packet) {
  flow->Touch(NowMilliseconds());
  if (flow->Protocol() == kIpProtocolTcp) {
    std::shared_ptr<ProxyGatewayTcpFlow> engine_flow = flow;
    co_await ProxyGatewayTcp::ReceiveAsync(std::move(engine_flow), packet);
    co_return;
  }
  // Skips the IPv4 header, whatever its options, and the 8-byte UDP header. Intake has already
  // checked that both fit.
  const ByteSpan datagram = packet.subspan(Ipv4HeaderLength(packet) + 8);
  const runtime::CancellationToken flow_token = flow->Token();
  co_await flow->Socket()->SendAsync(datagram, flow_token);
}

asio::awaitable<void> ProxyGatewayDevice::ReceiveUdpAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self,
                                                          std::shared_ptr<Flow> flow) {
  // The first 8 bytes are kept free for the UDP header, so the reply is built in place without a
  // second copy. The largest datagram just fits: 65507 + 8 + 20 = 65535.
  Bytes datagram(8 + kUdpReceiveBufferSize);
  const runtime::CancellationToken flow_token = flow->Token();
  try {
    while (!flow_token.IsCancellationRequested()) {
      const MutableByteSpan room(datagram.data() + 8, kUdpReceiveBufferSize);
      const std::size_t n = co_await flow->Socket()->ReceiveAsync(room, flow_token);
      flow->Touch(NowMilliseconds());
      // The ports are swapped compared with the peer's packet, so the reply appears to come from
      // the LAN host it addressed.
      WriteU16BE(datagram.data(), flow->LanPort());
      WriteU16BE(datagram.data() + 2, flow->PeerPort());
      WriteU16BE(datagram.data() + 4, static_cast<std::uint16_t>(n + 8));
      // Zero states that no UDP checksum was computed, which IPv4 permits. The IPv4 header still
      // gets its own.
      WriteU16BE(datagram.data() + 6, 0);
      Emit(Ip(kIpProtocolUdp, flow->LanAddress(), flow->PeerAddress(), ByteSpan(datagram.data(), n + 8)));
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  Remove(flow->Key(), flow);
}

// ---- ICMP echo ----

void ProxyGatewayDevice::StartEcho(ByteSpan packet, std::size_t header_length, SlotLease lease) {
  const ByteSpan message = packet.subspan(header_length);
  // Only an echo request (type 8, code 0) with a correct checksum is answered; other ICMP messages
  // are dropped.
  if (message.size() < 8 || message[0] != 8 || message[1] != 0 || Checksum(message) != 0) return;
  Bytes copy(packet.begin(), packet.end());
  // The lease goes to the echo task, so a ping holds its slot until it is answered or times out,
  // and waiting pings count towards the same limit as other packets.
  SpawnTask(EchoAsync(shared_from_this(), std::move(copy), std::move(lease)));
}

asio::awaitable<void> ProxyGatewayDevice::EchoAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self,
                                                    Bytes packet, SlotLease lease) {
  const std::size_t header_length = Ipv4HeaderLength(packet);
  const Ipv4Address peer(Ipv4Source(packet));
  const Ipv4Address host(Ipv4Destination(packet));
  bool answered = false;
  try {
    const ByteSpan data = ByteSpan(packet).subspan(header_length + 8);
    answered = co_await environment_.pinger->PingAsync(host, data, environment_.ping_timeout, lifetime_token_);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  if (answered) {
    const MutableByteSpan message = MutableByteSpan(packet).subspan(header_length);
    // The request becomes the reply by changing its type to 0. Identifier, sequence number and
    // data stay as they were, so the peer can match it to its request.
    message[0] = 0;
    // The checksum field must be zero while the sum is taken, or the old value would be counted
    // in.
    WriteU16BE(message.data() + 2, 0);
    WriteU16BE(message.data() + 2, Checksum(message));
    Emit(Ip(kIpProtocolIcmp, host, peer, message));
  }
  lease.Release();
}

// ---- policy, emitting, removal, sweep, disposal ----

void ProxyGatewayDevice::Emit(Bytes packet) {
  if (lifetime_token_.IsCancellationRequested() || packet.size() < kIpv4MinimumHeaderLength) return;
  {
    const auto policy = policy_.Read();
    // The addresses are passed in reverse: this packet goes to the peer, and the policy is asked
    // whether that peer may reach the LAN host it comes from.
    if (!policy->Allows(Ipv4Address(Ipv4Destination(packet)), Ipv4Address(Ipv4Source(packet)))) return;
  }
  outbound_.TryWrite(std::move(packet));
}

void ProxyGatewayDevice::Remove(const FlowKey& key, const std::shared_ptr<Flow>& flow) {
  if (flow->Key() == key)
    RemoveFlow(*flow);
  else
    flow->Dispose();
}

void ProxyGatewayDevice::RemoveFlow(Flow& flow) {
  std::shared_ptr<Flow> removed;  // the table's reference ends after the disposal
  {
    std::lock_guard lock(flows_mutex_);
    // The key alone is not enough: after a removal the peer may have opened a new flow with the
    // same key, and a late task of the old one must not take it out.
    if (auto it = flows_.find(flow.Key()); it != flows_.end() && it->second.get() == &flow) {
      removed = std::move(it->second);
      flows_.erase(it);
    }
  }
  // Runs even when the entry was already gone, and outside the table lock, because disposing takes
  // the socket lock and wakes waiting tasks.
  flow.Dispose();
}

void ProxyGatewayDevice::UpdatePolicy(policy::NetworkPolicy policy) {
  policy_.Publish(std::make_unique<const policy::NetworkPolicy>(std::move(policy)));
  // Flows are collected first and removed afterwards, because Remove locks flows_mutex_ again,
  // which is not recursive, and erases from the map being walked.
  std::vector<std::shared_ptr<Flow>> refused;
  {
    const auto current = policy_.Read();
    std::lock_guard lock(flows_mutex_);
    for (const auto& [key, flow] : flows_) {
      if (!current->Allows(key.peer, key.lan)) refused.push_back(flow);
    }
  }
  for (const auto& flow : refused) Remove(flow->Key(), flow);
}

void ProxyGatewayDevice::RemoveAll() {
  std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows;
  {
    std::lock_guard lock(flows_mutex_);
    flows.swap(flows_);
  }
  for (const auto& [key, flow] : flows) flow->Dispose();
}

asio::awaitable<void> ProxyGatewayDevice::CleanupAsync([[maybe_unused]] std::shared_ptr<ProxyGatewayDevice> self) {
  const std::chrono::nanoseconds interval = environment_.sweep_interval;
  while (true) {
    try {
      // Cancelling the device's lifetime makes this wait throw, which is how the sweep ends.
      co_await environment_.timers->DelayAsync(interval, lifetime_token_);
    } catch (...) {
      break;
    }
    const std::int64_t now = NowMilliseconds();
    std::vector<std::shared_ptr<Flow>> idle;
    {
      std::lock_guard lock(flows_mutex_);
      for (const auto& [key, flow] : flows_) {
        const auto limit = key.protocol == kIpProtocolTcp ? environment_.tcp_idle_limit : environment_.udp_idle_limit;
        // A flow must be idle for longer than the limit: with the default 120000 ms for UDP,
        // 120000 stays and 120001 goes. As the sweep runs every 15 seconds by default, a flow can
        // outlast its limit by about that much.
        if (now - flow->LastActivity() > limit.count()) idle.push_back(flow);
      }
    }
    for (const auto& flow : idle) Remove(flow->Key(), flow);
  }
}

asio::awaitable<int> ProxyGatewayDevice::ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  std::optional<Bytes> packet;
  try {
    // Packets queued before disposal can still be read; the closed error comes once the queue is
    // empty.
    packet.emplace(co_await outbound_.ReadAsync(token));
  } catch (const ChannelClosedError&) {
    throw ObjectDisposedError(kName);
  }
  // The packet has left the queue by now and is not put back, so callers should offer a buffer
  // large enough for any packet.
  if (buffer.size() < packet->size()) throw ArgumentError("The buffer is shorter than the packet.", "buffer");
  std::memcpy(buffer.data(), packet->data(), packet->size());
  co_return static_cast<int>(packet->size());
}

asio::awaitable<void> ProxyGatewayDevice::DisposeAsync() {
  closing_.store(true);
  // A repeated call skips the cancelling but still waits below, so each caller returns only after
  // the tasks have ended.
  if (!disposed_.exchange(true, std::memory_order_acq_rel)) {
    try {
      lifetime_.Cancel();
    } catch (...) {
    }
    outbound_.CompleteWriting();
  }
  // A WriteAsync that got past the closing check may still add a flow or
  // start a task: let it finish (it never waits) before closing the flows.
  while (writes_in_intake_.load() != 0) {
    // Posting yields the executor instead of blocking its thread, so a write that shares that
    // thread can finish.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  RemoveAll();
  // Every task ends once cancelled; a task that outlived the disposal could
  // still reach the LAN network, pinger or timers the environment lent.
  co_await tasks_.WaitAsync();
}

}  // namespace morvane::client
