/*
 * Keeps the VPN running as a series of generations. RunAsync starts the management agent once,
 * then runs one generation after another: a clean end, caused by a changed network topology,
 * restarts at once, and a failure waits with a growing delay. A generation sets up coordinator,
 * node, device and tunnel in a fixed order, then ticks to follow policy, peers and address, and
 * its release always follows. Node and lease callbacks may come from other threads, so what they
 * share with the tick is atomic, locked or owned by a shared object.
 */
#include "client/service/vpn_client_worker.h"

#include "client/service/error_text.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "client/config/client_config_store.h"
#include "client/config/client_log.h"
#include "client/config/client_network_policy.h"
#include "client/config/client_runtime_info.h"
#include "client/config/client_runtime_state_store.h"
#include "client/config/persistent_device_identity.h"
#include "client/devices/client_gateway_manager.h"
#include "client/devices/client_tun_device.h"
#include "client/devices/linux_veth_device.h"
#include "client/devices/proxy_gateway_device.h"
#include "client/devices/vpn_ingress_guard.h"
#include "client/service/periodic_schedule.h"
#include "client/service/vpn_inbound_filter.h"
#include "common/errors.h"
#include "common/snapshot_cell.h"
#include "common/text.h"
#include "p2p/protocol/p2p_transport_kind.h"
#include "p2p/protocol/p2p_traversal_event_kind.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/cleanup.h"
#include "runtime/task_group.h"

namespace morvane::client {
namespace {

constexpr char kNoVirtualAddress[] = "服务端没有分配虚拟 IP。";
constexpr char kNoPrefix[] = "服务端没有返回有效地址前缀。";
constexpr char kVethOnlyOnLinux[] = "veth 模式仅支持 Linux。";

// An IPv6 address, even an IPv4-mapped one, gives nullopt. For a coordinator reached over IPv6
// this means the comparison with the coordinator's address in IsUsablePeerAddress is skipped.
std::optional<Ipv4Address> ToIpv4(const asio::ip::address& address) {
  if (!address.is_v4()) return std::nullopt;
  return Ipv4Address(address.to_v4().to_uint());
}

asio::ip::address ToAddress(Ipv4Address address) { return asio::ip::address_v4(address.Value()); }

std::string LocalCandidate(const asio::ip::address& address, std::uint16_t port) {
  return address.to_string() + ":" + std::to_string(port);
}

std::string EndPointOrUnavailable(const std::optional<p2p::IpEndPoint>& end_point) {
  return end_point ? p2p::FormatEndPoint(*end_point) : "不可用";
}

// Whether a peer's virtual address can be given a route: inside our network,
// and neither ours, the network's, its broadcast address nor the
// coordinator's.
bool IsUsablePeerAddress(Ipv4Address peer, Ipv4Address local, int prefix_length,
                         const std::optional<Ipv4Address>& coordinator) {
  if (peer.IsAny() || local.IsAny()) return false;
  const std::uint32_t mask = Ipv4PrefixMask(prefix_length);
  if ((peer.Value() & mask) != (local.Value() & mask)) return false;
  if (peer == local) return false;
  if ((peer.Value() & ~mask) == 0 || (peer.Value() & ~mask) == ~mask) return false;
  return !(coordinator && *coordinator == peer);
}

}  // namespace

// ---------------------------------------------------------------------------
// One generation: its state, its set-up, its tick and its release.

class VpnClientWorker::Generation : public std::enable_shared_from_this<Generation> {
 public:
  Generation(std::shared_ptr<VpnClientWorker> worker, std::shared_ptr<ManagementAgentLink> agent)
      : worker_(std::move(worker)), env_(worker_->environment_), agent_(std::move(agent)) {}

  asio::awaitable<void> RunAsync(runtime::CancellationToken token);

 private:
  asio::awaitable<void> SetUpAndTickAsync(runtime::CancellationToken token);
  asio::awaitable<void> ReleaseAsync();
  // False when the policy's topology changed (the generation ends cleanly).
  asio::awaitable<bool> TickAsync(std::uint32_t counter, runtime::CancellationToken token);
  asio::awaitable<bool> CheckPolicyAsync();
  asio::awaitable<void> SynchronizeAsync(runtime::CancellationToken token);
  asio::awaitable<void> CheckAddressAsync(runtime::CancellationToken token);
  void Publish();
  std::vector<p2p::DiscoveredPeer> UsablePeers();

  void OnNodeConnected();
  void OnNodeReconnecting(const std::exception_ptr& error);
  void OnTraversalStateChanged(const p2p::P2PTraversalEvent& traversal_event);
  void OnUpnpMappingChanged(std::optional<asio::ip::udp::endpoint> udp, std::optional<asio::ip::tcp::endpoint> tcp);
  asio::awaitable<std::optional<p2p::IpEndPoint>> ResolveServerForConnectionAsync(runtime::CancellationToken token);

  void Log(std::string_view message) const { worker_->Log(message); }
  p2p::IpEndPoint CurrentCoordinator() const {
    std::lock_guard guard(coordinator_lock_);
    return current_coordinator_;
  }
  void SetCurrentCoordinator(const p2p::IpEndPoint& end_point) {
    std::lock_guard guard(coordinator_lock_);
    current_coordinator_ = end_point;
  }
  bool IsProxyMode() const { return config_.NetworkMode.value_or("") == "proxy"; }

  // Must be declared before env_, which refers to a member of this worker and is initialised after
  // it. Holding the worker also keeps that environment alive as long as the generation.
  const std::shared_ptr<VpnClientWorker> worker_;
  const Environment& env_;
  const std::shared_ptr<ManagementAgentLink> agent_;

  // Loaded once in set-up. A hot update merges the new policy into it rather than replacing it
  // with the freshly loaded file.
  ClientConfig config_;
  std::string client_id_;
  std::string fingerprint_;
  policy::NetworkPolicy current_policy_;
  p2p::IpEndPoint coordinator_;
  mutable std::mutex coordinator_lock_;  // guards current_coordinator_ (the monitor and the node read it)
  p2p::IpEndPoint current_coordinator_;
  // Counts the resolutions the node has asked for. It may wrap to negative values, which the
  // selector accepts because it takes the index as unsigned.
  std::atomic<std::int32_t> resolution_index_{0};
  asio::ip::address local_address_;
  std::uint16_t local_port_ = 0;
  // Null when UPnP is switched off, so it is tested before each use.
  std::shared_ptr<IVpnWorkerLease> lease_;
  std::shared_ptr<quic::PreSharedKeyProvider> key_provider_;
  std::shared_ptr<p2p::P2PConnectionOptions> options_;
  std::shared_ptr<IVpnWorkerNode> node_;
  std::shared_ptr<VpnInboundFilter> filter_;
  Ipv4Address local_virtual_address_;
  int prefix_length_ = 0;
  std::shared_ptr<IClientTunDevice> device_;
  // The device's name once gateway settings were applied for it.
  std::optional<std::string> gateway_device_;
  std::shared_ptr<p2p::P2PIpv4PacketRouter> router_;
  // What has been installed so far, carried from tick to tick and handed back to the synchronising
  // calls together with the current peers.
  InstalledHostRoutes host_routes_;
  InstalledSubnetRoutes subnet_routes_;
  std::shared_ptr<ClientSubnetPacketTranslator> translator_;
  std::shared_ptr<p2p::P2PTunMultipathTunnel> tunnel_;
  runtime::CancellationSource monitor_cancel_;
  std::unique_ptr<runtime::TaskGroup> monitor_;
  std::map<std::uint64_t, std::uint32_t> refused_peers_;  // peers whose address got a log line
};

asio::awaitable<void> VpnClientWorker::Generation::RunAsync(runtime::CancellationToken token) {
  // The release runs however the run ended; the run's failure is the one
  // reported, the release's only when the run succeeded.
  asio::awaitable<void> run = SetUpAndTickAsync(std::move(token));
  co_await runtime::FinallyAsync(std::move(run), [this] { return ReleaseAsync(); });
}

// Each step uses results of the earlier ones, so their order matters. An exception at any step
// leaves the later members null, and ReleaseAsync takes null as nothing to dispose of.
asio::awaitable<void> VpnClientWorker::Generation::SetUpAndTickAsync(runtime::CancellationToken token) {
  // 1. Configuration, identity, fingerprint and policy.
  config_ = env_.load_config();
  client_id_ = env_.identity();
  fingerprint_ = ClientNetworkPolicy::Fingerprint(config_);
  current_policy_ = ClientNetworkPolicy::FromConfig(config_);
  const std::string server = config_.Server.value_or("");

  // 2-4. Coordinator, local address, local port.
  coordinator_ = co_await ResolveAsync(server, kDefaultServerPort, token, std::nullopt, 0, env_.dns, env_.route_test);
  SetCurrentCoordinator(coordinator_);
  // The family of this address also binds what follows: the monitor and the node's own resolutions
  // look only for coordinator addresses of the same family.
  local_address_ = env_.resolve_local_address(coordinator_);
  resolution_index_.store(0);
  // A configured port of 0 means that a free one is looked for. The same number then serves the
  // lease, the node and the local candidate shown in the log and the status.
  local_port_ = config_.LocalPort != 0 ? static_cast<std::uint16_t>(config_.LocalPort) : env_.find_port(local_address_);

  // 5. The lease (empty: its renewal finds the gateway).
  if (config_.EnableUpnp) lease_ = env_.create_lease(local_address_, local_port_, config_.UpnpLeaseSeconds);

  // 6. The pre-shared key.
  key_provider_ = quic::PreSharedKeyProvider::FromSharedSecret(config_.SharedSecret);

  // 7. Options and node.
  options_ = std::make_shared<p2p::P2PConnectionOptions>();
  options_->SessionId = config_.Group.value_or("");
  options_->PeerId = client_id_;
  options_->ClientVersion = kClientVersion;
  const std::string platform = config_.Platform.value_or("");
  options_->ClientPlatform = IsNullOrWhiteSpace(platform) ? std::string(ClientRuntimeInfo::Platform()) : platform;
  // A copy that nobody changes, so the candidate filter can read it from the node's threads while
  // the tick updates config_.
  auto routes = std::make_shared<const std::vector<ClientSubnetRoute>>(config_.RemoteSubnetRoutes);
  std::weak_ptr<VpnInboundFilter> weak_filter;
  filter_ = std::make_shared<VpnInboundFilter>(current_policy_);
  weak_filter = filter_;
  // The node holds the options and the filter is given the node, so a strong reference to the
  // filter in here could close an ownership cycle. The coordinator is captured by value and stays
  // the one resolved at the start of the generation.
  options_->DirectCandidateFilter = [routes, weak_filter, coordinator = coordinator_](
                                        Ipv4Address peer, const p2p::IpEndPoint& candidate) {
    std::optional<asio::ip::address> peer_address;
    if (const auto state = weak_filter.lock()) {
      const Ipv4Address local = state->LocalAddress();
      const int prefix = state->PrefixLength();
      // Before step 12 the local address is still zero and this test is skipped, which leaves the
      // decision to the subnet routes alone.
      if (!local.IsAny() && !IsUsablePeerAddress(peer, local, prefix, ToIpv4(coordinator.address()))) return false;
    }
    // A peer without a virtual address stays nullopt here, and IsDirectCandidateAllowed then
    // refuses the candidate.
    if (!peer.IsAny()) peer_address = ToAddress(peer);
    return IsDirectCandidateAllowed(*routes, peer_address, candidate.address());
  };
  options_->MaxLinksPerPeer = 6;
  options_->MaximumHolePunchRounds = 12;
  options_->UdpPublicPortFanout = config_.UdpPortFanout;
  options_->TcpPublicPortFanout = config_.TcpPortFanout;
  options_->EagerTraversal = config_.TraversalMode.value_or("") == "eager";
  // This interval and the idle limit on the next line belong together: four intervals of 10
  // seconds fit into 45 seconds. Raising the first towards the second would leave no room for a
  // lost keep-alive.
  options_->KeepAliveInterval = std::chrono::seconds(10);
  options_->LinkIdleTimeout = std::chrono::seconds(45);
  options_->DirectLinkIdleTimeout = std::chrono::minutes(config_.DirectIdleMinutes);
  options_->UdpPunchTimeout = std::chrono::seconds(10);
  options_->TcpPunchTimeout = std::chrono::seconds(8);
  options_->HolePunchRetryInterval = std::chrono::seconds(4);
  options_->ShutdownTimeout = std::chrono::seconds(8);
  node_ = env_.create_node(options_);
  // The filter has to exist before the node, because the options refer to it, and so it learns of
  // the node only afterwards.
  filter_->SetNode(node_);

  // 8. Callbacks. They hold the generation weakly: it owns the node and the lease.
  const std::weak_ptr<Generation> weak = weak_from_this();
  // (A named object: g++ 12 destroys a braced temporary of a coroutine twice.)
  IVpnWorkerNode::Handlers handlers;
  handlers.Connected = [weak] {
    if (auto self = weak.lock()) self->OnNodeConnected();
  };
  handlers.Reconnecting = [weak](const std::exception_ptr& error) {
    if (auto self = weak.lock()) self->OnNodeReconnecting(error);
  };
  handlers.TraversalStateChanged = [weak](const p2p::P2PTraversalEvent& e) {
    if (auto self = weak.lock()) self->OnTraversalStateChanged(e);
  };
  // Subscribed before the node starts, so that the first connection and early traversal events are
  // not missed.
  node_->Subscribe(std::move(handlers));
  if (lease_) {
    lease_->SubscribeMappingChanged([weak](auto udp, auto tcp) {
      if (auto self = weak.lock()) self->OnUpnpMappingChanged(udp, tcp);
    });
  }

  // 9. The first registration (the node retries on its own until then).
  p2p::P2PNode::Resolver resolver =
      [weak](runtime::CancellationToken resolve_token) -> asio::awaitable<std::optional<p2p::IpEndPoint>> {
    // The locked pointer keeps the generation alive across the await. If the generation is already
    // gone, the attempt ends as cancelled instead of returning an address.
    auto self = weak.lock();
    if (!self) throw OperationCanceledError();
    co_return co_await self->ResolveServerForConnectionAsync(resolve_token);
  };
  const p2p::IpEndPoint local_end_point(local_address_, local_port_);
  co_await node_->StartCoreAsync(std::move(resolver), key_provider_, local_end_point, token);

  // 10. The address monitor, ended before the node is disposed.
  monitor_cancel_ = runtime::CancellationSource::CreateLinked(token);
  monitor_ = std::make_unique<runtime::TaskGroup>(env_.executor);
  {
    std::weak_ptr<IVpnWorkerNode> weak_node = node_;
    std::function<p2p::IpEndPoint()> current = [weak] {
      auto self = weak.lock();
      return self ? self->CurrentCoordinator() : p2p::IpEndPoint();
    };
    std::function<bool(std::string)> reconnect = [weak_node](std::string reason) {
      auto node = weak_node.lock();
      return node != nullptr && node->RequestReconnect(std::move(reason));
    };
    MonitorEnvironment monitor_environment;
    monitor_environment.timers = env_.timers;
    monitor_environment.dns = env_.dns;
    monitor_environment.log = env_.log;
    monitor_->Spawn(MonitorServerAddressAsync(server, kDefaultServerPort, FamilyOf(local_address_), std::move(current),
                                              std::move(reconnect), monitor_cancel_.Token(),
                                              std::move(monitor_environment)));
  }

  // 11. The lease's renewal.
  if (lease_) lease_->StartRenewal(token);

  // 12. Virtual address and prefix.
  const auto coordinator_state = node_->Coordinator();
  // An exception here is an ordinary failure of the generation: what was set up is released and
  // RunAsync tries again after its delay.
  if (coordinator_state.VirtualAddress == 0) throw InvalidDataError(kNoVirtualAddress);
  local_virtual_address_ = Ipv4Address(coordinator_state.VirtualAddress);
  prefix_length_ = coordinator_state.HasClient ? coordinator_state.VirtualPrefixLength : 0;
  if (prefix_length_ < kMinimumPrefixLength || prefix_length_ > kMaximumPrefixLength) throw InvalidDataError(kNoPrefix);
  // From here on the candidate filter also checks that a peer lies inside the virtual network.
  filter_->SetLocalAddress(local_virtual_address_, prefix_length_);

  // 13. The device of the network mode.
  device_ = co_await env_.create_device(config_, current_policy_, asio::ip::address_v4(local_virtual_address_.Value()),
                                        prefix_length_, token);

  // 14. LAN gateway settings (they log their own failures).
  if (!IsProxyMode()) {
    std::string device_name = device_->Name();
    // Recorded before the settings are applied, so that the release removes them even when
    // applying them fails or is cancelled halfway.
    gateway_device_ = device_name;
    co_await env_.apply_gateway(config_, ToAddress(local_virtual_address_), prefix_length_, std::move(device_name),
                                token);
  }

  // 15-16. Router, translators and tunnel.
  router_ = std::make_shared<p2p::P2PIpv4PacketRouter>();
  translator_ = std::make_shared<ClientSubnetPacketTranslator>();
  tunnel_ = node_->CreateTunTunnel(device_, router_);
  tunnel_->SetLocalAddress(ToAddress(local_virtual_address_));
  tunnel_->SetRespondToEchoRequests(true);
  // The guard shares translator_ with this generation, so the subnet mappings that
  // SynchronizeAsync brings up to date there are the ones the guard works with.
  filter_->SetGuard(std::make_shared<VpnIngressGuard>(translator_));
  filter_->Guard()->SetRoutes(current_policy_);
  tunnel_->SetPacketTranslator(filter_->Guard());
  // Captures the filter and not the generation, so the tunnel does not keep its own owner alive.
  tunnel_->SetInboundFilter([filter = filter_](ByteSpan packet, std::uint64_t source) {
    return filter->IsInboundPacketAllowed(packet, source);
  });
  // Comes after the translator and the inbound filter are in place, so that the first packet
  // already passes through both.
  tunnel_->Start(token);

  // 17-18. Applied revision and the start line.
  agent_->MarkPolicyApplied(config_.NetworkPolicyRevision);
  Log("客户端 ID=" + client_id_ + "，服务器=" + p2p::FormatEndPoint(coordinator_) + "，本地候选=" +
      LocalCandidate(local_address_, local_port_) + "，" + "虚拟地址=" + local_virtual_address_.ToString() + "/" +
      std::to_string(prefix_length_) + "，UPnP=" + (lease_ ? "已启用" : "未使用") + "。");

  // 19. The tick.
  PeriodicSchedule schedule(*env_.timers, kTickPeriod);
  // The tick gets the counter before it is raised, so the first tick gets 0 and checks the policy
  // at once. The status line and the status file use the raised value and are first due after
  // kStatusLineEvery and kPublishEvery ticks.
  for (std::uint32_t counter = 0;;) {
    co_await schedule.WaitAsync(token);
    const bool goes_on = co_await TickAsync(counter, token);
    // A plain return marks the end as clean, so RunAsync builds the next generation without
    // waiting.
    if (!goes_on) co_return;
    ++counter;
    if (counter % kStatusLineEvery == 0) {
      const auto peers = node_->Peers();
      Log(StatusLine(node_->Coordinator().Connected, local_virtual_address_, peers, node_->LinkCount(),
                     tunnel_->DroppedPackets()));
    }
    if (counter % kPublishEvery == 0) Publish();
  }
}

// Takes no token, because it has to finish after a cancellation too. A step that throws does not
// stop the later ones: its error goes to keep, which holds on to the first and drops the rest, and
// that one is rethrown at the end.
asio::awaitable<void> VpnClientWorker::Generation::ReleaseAsync() {
  std::exception_ptr first;
  const auto keep = [&first](std::exception_ptr error) {
    if (!first) first = std::move(error);
  };
  // The tick's timer is gone with the tick. The monitor ends first, so that
  // it never asks a disposed node to reconnect.
  if (monitor_) {
    monitor_cancel_.Cancel();
    co_await monitor_->WaitAsync();
  }
  // Users go before what they use. The tunnel works on the device and was created by the node, so
  // it is disposed of first, then the device, then the node.
  if (tunnel_) {
    try {
      co_await tunnel_->DisposeAsync();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  if (device_) {
    try {
      co_await device_->DisposeAsync();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  // The gateway's NAT goes with the generation that made it, so that a
  // stopped or failed run leaves none behind: "local" mode, which exposes
  // nothing, removes it. Under a limit of its own, since the generation's
  // signal has usually fired by now.
  if (gateway_device_ && config_.GatewayMode.value_or("") != "local") {
    // Only the copy is switched to "local". The address and prefix passed below are the current
    // ones, which CheckAddressAsync may have changed since set-up.
    ClientConfig local = config_;
    local.GatewayMode = "local";
    std::string device_name = *gateway_device_;
    auto limit = env_.timers->CreateTimeout(std::span<const runtime::CancellationToken>(), kGatewayRemovalLimit);
    try {
      co_await env_.apply_gateway(std::move(local), ToAddress(local_virtual_address_), prefix_length_,
                                  std::move(device_name), limit.Token());
    } catch (...) {
      keep(std::current_exception());
    }
    // Reached after a failure as well, since the handler above stores the error and does not let
    // it leave.
    limit.Dispose();
  }
  if (node_) {
    try {
      co_await node_->DisposeAsync();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  // The node was started with these keys, so they are given up only once it has been disposed of.
  if (key_provider_) key_provider_->Dispose();
  // After the node, whose traversal events can ask the lease for a rebuild as long as it runs.
  if (lease_) {
    try {
      co_await lease_->DisposeAsync();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  if (first) std::rethrow_exception(first);
}

asio::awaitable<bool> VpnClientWorker::Generation::TickAsync(std::uint32_t counter, runtime::CancellationToken token) {
  // (Each co_await is a statement of its own: g++ 12 miscompiles one inside
  // a condition.)
  if (counter % kPolicyCheckEvery == 0) {
    // False ends the tick before any route or address is touched, since the next generation sets
    // all of them up anew.
    const bool unchanged_topology = co_await CheckPolicyAsync();
    if (!unchanged_topology) co_return false;
  }
  co_await SynchronizeAsync(token);
  co_await CheckAddressAsync(token);
  co_return true;
}

asio::awaitable<bool> VpnClientWorker::Generation::CheckPolicyAsync() {
  // A file that cannot be loaded throws here and ends the generation with a failure, unlike a
  // changed topology, which ends it cleanly.
  ClientConfig fresh = env_.load_config();
  std::string fingerprint = ClientNetworkPolicy::Fingerprint(fresh);
  // Both are compared because either can change alone. An edited file may keep its revision, and a
  // new revision may carry the same content: going from 7 to 8 without other changes still has to
  // pass through below, so that 8 is reported as applied.
  if (fresh.NetworkPolicyRevision == config_.NetworkPolicyRevision && fingerprint == fingerprint_) co_return true;
  policy::NetworkPolicy next = ClientNetworkPolicy::FromConfig(fresh);
  // Both sides as validation stores them: a blank destination in the file is
  // the same route as its subnet filled in by an earlier hot update.
  if (!NormalizedTopology(current_policy_).HasSameTopology(NormalizedTopology(next))) co_return false;
  // Checked before anything is published, so an invalid policy never reaches the filter, the guard
  // or the device.
  next.Validate();
  current_policy_ = next;
  filter_->PublishPolicy(next);
  filter_->Guard()->SetRoutes(next);
  // The cast gives null for the other device types, which are not handed the policy.
  if (auto proxy = std::dynamic_pointer_cast<ProxyGatewayDevice>(device_)) proxy->UpdatePolicy(next);
  ClientNetworkPolicy::Apply(config_, next, fresh.NetworkPolicyRevision);
  // The fingerprint of the file as loaded, not of the merged config_, because the next check
  // compares it with a fresh load of that file. Without this line each later check would apply the
  // same update again.
  fingerprint_ = std::move(fingerprint);
  agent_->MarkPolicyApplied(fresh.NetworkPolicyRevision);
  Log("网络配置版本 " + std::to_string(fresh.NetworkPolicyRevision) + " 已热更新，无需重连或重建网卡。");
  co_return true;
}

std::vector<p2p::DiscoveredPeer> VpnClientWorker::Generation::UsablePeers() {
  auto peers = node_->Peers();
  // The filter gets the list as the node reports it, before the unusable peers are taken out
  // below.
  filter_->PublishPeers(peers);
  const auto coordinator = ToIpv4(CurrentCoordinator().address());
  std::erase_if(peers, [&](const p2p::DiscoveredPeer& peer) {
    // A peer that has no virtual address yet is left out without a log line.
    if (peer.VirtualAddress.IsAny()) return true;
    if (IsUsablePeerAddress(peer.VirtualAddress, local_virtual_address_, prefix_length_, coordinator)) {
      // Forgets an earlier refusal, so that the peer is logged again if its address becomes
      // unusable later.
      refused_peers_.erase(peer.NumericPeerId);
      return false;
    }
    auto [it, added] = refused_peers_.try_emplace(peer.NumericPeerId, peer.VirtualAddress.Value());
    if (added || it->second != peer.VirtualAddress.Value()) {
      it->second = peer.VirtualAddress.Value();
      Log("对端 " + EscapeControlCharacters(peer.PeerId) + " 的虚拟地址 " + peer.VirtualAddress.ToString() +
          " 不在本机虚拟网络内或不可用，已忽略。");
    }
    return true;
  });
  return peers;
}

asio::awaitable<void> VpnClientWorker::Generation::SynchronizeAsync(runtime::CancellationToken token) {
  const auto peers = UsablePeers();
  SynchronizeRoutes(*router_, host_routes_, peers);
  const std::function<void(std::string_view)> log = [this](std::string_view line) { Log(line); };
  // Runs on the same filtered peers as the host routes above. The keys it returns go to the device
  // at the end, so the router and the device are brought up to date from one result.
  auto keys = SynchronizeSubnetRoutes(*router_, *translator_, subnet_routes_, config_.RemoteSubnetRoutes, peers, log);
  std::vector<asio::ip::address> addresses;
  addresses.reserve(host_routes_.size());
  // Read from host_routes_ after it was synchronised, not from the peer list, so the device is
  // given the addresses that are recorded as routed.
  for (const auto& [id, address] : host_routes_) addresses.push_back(ToAddress(address));
  co_await device_->SynchronizePeerAddressesAsync(std::move(addresses), token);
  co_await device_->SynchronizeRemoteRoutesAsync(std::move(keys), token);
}

asio::awaitable<void> VpnClientWorker::Generation::CheckAddressAsync(runtime::CancellationToken token) {
  const auto state = node_->Coordinator();
  // A missing address or a prefix out of range only postpones the change: the device keeps its
  // present address and the next tick looks again. In set-up the same values end the generation.
  if (state.VirtualAddress == 0) co_return;
  const Ipv4Address address(state.VirtualAddress);
  const int prefix = state.VirtualPrefixLength;
  if (prefix < kMinimumPrefixLength || prefix > kMaximumPrefixLength) co_return;
  if (address == local_virtual_address_ && prefix == prefix_length_) co_return;
  // The device goes first. If it throws, the members, the filter and the tunnel still hold the
  // former address, and the release works with that one.
  co_await device_->ReconfigureAsync(ToAddress(address), prefix, token);
  local_virtual_address_ = address;
  prefix_length_ = prefix;
  filter_->SetLocalAddress(address, prefix);
  tunnel_->SetLocalAddress(ToAddress(address));
  Log("虚拟地址已经恢复为 " + address.ToString() + "/" + std::to_string(prefix) + "。");
  // The gateway's NAT and forwarding follow the new network.
  if (!IsProxyMode()) {
    std::string device_name = device_->Name();
    co_await env_.apply_gateway(config_, ToAddress(address), prefix, std::move(device_name), token);
  }
}

void VpnClientWorker::Generation::Publish() {
  if (!env_.write_status) return;
  const auto state = node_->Coordinator();
  const std::string candidate = LocalCandidate(local_address_, local_port_);
  // Until the node reports its own end points, the local candidate and the last resolved
  // coordinator are published in their place.
  const std::string relay_local = state.LocalEndPoint ? p2p::FormatEndPoint(*state.LocalEndPoint) : candidate;
  const std::string relay_remote =
      state.RemoteEndPoint ? p2p::FormatEndPoint(*state.RemoteEndPoint) : p2p::FormatEndPoint(CurrentCoordinator());
  const auto peers = node_->Peers();
  ClientRuntimeStateStore::Publish(env_.paths->data_directory, state.Connected, client_id_, config_.Server.value_or(""),
                                   local_virtual_address_.ToString(), prefix_length_, candidate, relay_local,
                                   relay_remote, peers);
}

void VpnClientWorker::Generation::OnNodeConnected() {
  ClientRuntimeStateStore::Event("协调服务器连接成功");
  Log("协调服务器连接成功。");
}

void VpnClientWorker::Generation::OnNodeReconnecting(const std::exception_ptr& error) {
  ClientRuntimeStateStore::Event("协调连接中断，后台重连中");
  std::string message = error ? ErrorMessage(error) : std::string();
  // Covers both a missing error and one whose text is empty.
  if (message.empty()) message = "连接关闭";
  // Escaped, so that line breaks or other control characters in the error text cannot split the
  // log line.
  Log("协调连接中断：" + EscapeControlCharacters(message) + "；后台重连中。");
}

void VpnClientWorker::Generation::OnTraversalStateChanged(const p2p::P2PTraversalEvent& traversal_event) {
  const std::string kind(p2p::P2PTraversalEventKindName(traversal_event.Kind));
  const std::string peer = EscapeControlCharacters(traversal_event.PeerId);
  ClientRuntimeStateStore::Event(kind + "：" + peer);
  Log("打洞状态=" + kind + " 对端=" + peer + " 轮次=" + std::to_string(traversal_event.AttemptNumber) + " " +
      EscapeControlCharacters(traversal_event.Detail.value_or("")));
  agent_->Report(traversal_event);
  // Only exhausted attempts ask for the mapping to be rebuilt, and only when there is a lease; the
  // other events are logged and reported to the agent.
  if (traversal_event.Kind == p2p::P2PTraversalEventKind::AttemptsExhausted && lease_) {
    lease_->RequestRebuild("对端 " + peer + " 的全部直连尝试失败");
  }
}

void VpnClientWorker::Generation::OnUpnpMappingChanged(std::optional<asio::ip::udp::endpoint> udp,
                                                       std::optional<asio::ip::tcp::endpoint> tcp) {
  std::optional<p2p::IpEndPoint> tcp_end_point;
  if (tcp) tcp_end_point = p2p::FromTcp(*tcp);
  // An absent end point is passed on as well, so a mapping that has gone replaces the one
  // advertised before.
  options_->SetAdvertisedUdpEndPoint(udp);
  options_->SetAdvertisedTcpEndPoint(tcp_end_point);
  Log("UPnP 公网候选发生变化：UDP=" + EndPointOrUnavailable(udp) + "，" +
      "TCP=" + EndPointOrUnavailable(tcp_end_point) + "；映射继续维护，当前 VPN 会话保持在线。");
}

asio::awaitable<std::optional<p2p::IpEndPoint>> VpnClientWorker::Generation::ResolveServerForConnectionAsync(
    runtime::CancellationToken token) {
  // fetch_add returns the value before the increment, so successive connections use 0, 1, 2 and so
  // on. With two usable addresses they alternate between the first and the second.
  const std::int32_t index = resolution_index_.fetch_add(1);
  const std::string server = config_.Server.value_or("");
  const auto end_point = co_await ResolveAsync(server, kDefaultServerPort, token, FamilyOf(local_address_), index,
                                               env_.dns, env_.route_test);
  const auto previous = CurrentCoordinator();
  std::string line = "协调服务器 DNS 解析：" + server + " -> " + p2p::FormatEndPoint(end_point);
  if (end_point != previous) line += "（原地址 " + p2p::FormatEndPoint(previous) + " 已更换）";
  Log(line);
  // Stored after the comparison with the former address. The monitor, the peer check and the
  // status read the new value from here on.
  SetCurrentCoordinator(end_point);
  co_return end_point;
}

// ---------------------------------------------------------------------------
// The worker and its run loop.

std::shared_ptr<VpnClientWorker> VpnClientWorker::Create(Environment environment) {
  return std::make_shared<VpnClientWorker>(Private{}, std::move(environment));
}

// Fills in only what the caller left unset. Paths and machine come first because the defaults for
// the log, the configuration and the identity are built from them.
VpnClientWorker::VpnClientWorker(Private, Environment environment) : environment_(std::move(environment)) {
  auto& env = environment_;
  if (!env.paths) env.paths = ClientPaths::Default();
  if (env.machine == nullptr) env.machine = &platform::MachineInfo::System();
  if (env.timers == nullptr) env.timers = &runtime::TimerSource::System();
  if (!env.log) {
    // Captures a copy of the directory and not the worker, which would otherwise hold a function
    // pointing back at itself.
    env.log = [directory = env.paths->data_directory](std::string_view line) { ClientLog::Write(directory, line); };
  }
  if (!env.load_config) {
    env.load_config = [file = env.paths->ConfigFile()] { return ClientConfigStore::Load(file); };
  }
  if (!env.identity) {
    env.identity = [paths = *env.paths, machine = env.machine] {
      return PersistentDeviceIdentity::GetOrCreate(paths, *machine);
    };
  }
  if (!env.resolve_local_address) env.resolve_local_address = &VpnClientWorker::ResolveLocalAddress;
  if (!env.find_port) {
    env.find_port = [](const asio::ip::address& address) { return FindAvailableDualProtocolPort(address); };
  }
  if (!env.create_lease) {
    env.create_lease = [executor = env.executor](asio::ip::address address, int port, std::int32_t seconds) {
      return WrapLease(std::make_shared<ClientUpnpMapper::ClientUpnpLease>(address, port, seconds), executor);
    };
  }
  if (!env.create_node) {
    env.create_node = [executor = env.executor](std::shared_ptr<p2p::P2PConnectionOptions> options) {
      p2p::P2PNodeEnvironment node_environment;
      node_environment.Executor = executor;
      return WrapNode(p2p::P2PNode::Create(std::move(options), std::move(node_environment)));
    };
  }
  if (!env.create_device) {
    // Configuration and policy come in by reference and are read inside a coroutine, so the caller
    // has to keep them alive until it has finished. The generation passes its own members, which
    // last that long.
    env.create_device = [](const ClientConfig& config, const policy::NetworkPolicy& policy,
                           asio::ip::address_v4 address, int prefix_length,
                           runtime::CancellationToken token) -> asio::awaitable<std::shared_ptr<IClientTunDevice>> {
      const std::string mode = config.NetworkMode.value_or("");
      if (mode == "proxy") co_return ProxyGatewayDevice::Create(policy);
      if (mode == "veth") {
#ifdef _WIN32
        throw PlatformNotSupportedError(kVethOnlyOnLinux);
#else
        (void)kVethOnlyOnLinux;
        co_return co_await LinuxVethDevice::CreateAsync(asio::ip::address(address), prefix_length, kDeviceMtu, token,
                                                        "morvane0", "morvanee0", "morvane-io");
#endif
      }
      // Reached for each mode other than the exact words "proxy" and "veth", an unset one
      // included.
      co_return co_await ClientTunDevice::CreateAsync(config.AdapterName.value_or(""), asio::ip::address(address),
                                                      prefix_length, kDeviceMtu, token);
    };
  }
  if (!env.apply_gateway) {
    // The configuration is taken by value, so the coroutine has its own copy and the release can
    // hand over a temporary one.
    env.apply_gateway = [](ClientConfig config, asio::ip::address address, int prefix_length, std::string name,
                           runtime::CancellationToken token) -> asio::awaitable<void> {
      co_await ClientGatewayManager::TryApplyAsync(std::move(config), address, prefix_length, std::move(name),
                                                   std::move(token));
    };
  }
}

void VpnClientWorker::Log(std::string_view message) const { environment_.log(message); }

asio::awaitable<void> VpnClientWorker::RunGenerationAsync(std::shared_ptr<ManagementAgentLink> agent,
                                                          runtime::CancellationToken token) {
  // Shared ownership is needed for weak_from_this in set-up. This pointer keeps the generation
  // alive until its release is done; callbacks that come later fail to lock their weak pointer and
  // do nothing.
  auto generation = std::make_shared<Generation>(shared_from_this(), std::move(agent));
  co_await generation->RunAsync(std::move(token));
}

asio::awaitable<void> VpnClientWorker::RunAsync(runtime::CancellationToken token) {
  auto self = shared_from_this();
  // Loaded here only to decide about the agent. An error in these two lines ends the whole run,
  // while the same error inside a generation is retried.
  const ClientConfig config = environment_.load_config();
  const std::string client_id = environment_.identity();
  std::shared_ptr<ManagementAgentLink> agent;
  if (environment_.create_agent && !IsNullOrWhiteSpace(config.ManagementUrl.value_or(""))) {
    agent = environment_.create_agent(config, client_id);
  }
  // Stands in when there is no management address or the factory returned nothing, so generations
  // can call the agent without testing for null.
  if (!agent) agent = std::make_shared<NoManagementAgent>();
  runtime::TaskGroup agent_task(environment_.executor);
  // The agent runs beside the generations under the outer token, so it goes on working while one
  // fails and the next is waiting.
  agent_task.Spawn(agent->RunAsync(token));

  std::chrono::nanoseconds retry_delay = kInitialRetryDelay;
  while (!token.IsCancellationRequested()) {
    // One source for each generation, cancelled below however it ended, so that nothing still
    // holding its token runs on into the next one.
    auto linked = runtime::CancellationSource::CreateLinked(token);
    std::exception_ptr failure;
    try {
      co_await RunGenerationAsync(agent, linked.Token());
    } catch (...) {
      // Carried out of the handler because the delay further down needs co_await, which the
      // language forbids inside a catch block.
      failure = std::current_exception();
    }
    linked.Cancel();
    linked.Dispose();
    if (!failure) {
      // A clean end also clears the delay built up by earlier failures.
      retry_delay = kInitialRetryDelay;
      continue;
    }
    // A cancellation error counts as a stop only when the outer token has fired. Otherwise it is
    // treated like any other failure and retried.
    if (token.IsCancellationRequested() && IsCancellation(failure)) break;
    const std::string message = ErrorMessage(failure);
    agent->SetApplyError(message);
    if (environment_.write_status) {
      try {
        ClientRuntimeStateStore::Error(message, *environment_.paths, *environment_.machine);
      } catch (const std::exception& error) {
        // The status file is not worth ending the run for (a damaged identity
        // file fails the next generation anyway).
        Log(std::string("运行状态写入失败：") + error.what());
      }
    }
    Log("VPN 运行异常：" + ErrorFullText(failure) + "；" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count()) + " 秒后重试。");
    try {
      co_await environment_.timers->DelayAsync(retry_delay, token);
    } catch (const OperationCanceledError&) {
      break;
    }
    // The wait doubles with each failure, d, 2d, 4d and so on, up to kMaximumRetryDelay; only a
    // clean end brings it back to the start.
    retry_delay = std::min<std::chrono::nanoseconds>(retry_delay * 2, kMaximumRetryDelay);
  }

  // The loop is left only after the token has fired, and the agent runs under the same token, so
  // this waits for an agent that has been told to stop.
  co_await agent_task.WaitAsync();
  // Read before the agent is disposed of and rethrown after it, so the disposal takes place in
  // both cases.
  const auto agent_failure = agent_task.FirstException();
  co_await agent->DisposeAsync();
  // The agent's loops end by cancellation when the run is stopped.
  if (agent_failure && !(token.IsCancellationRequested() && IsCancellation(agent_failure))) {
    std::rethrow_exception(agent_failure);
  }
}

// ---------------------------------------------------------------------------
// Direct candidates.

bool VpnClientWorker::IsDirectCandidateAllowed(std::span<const ClientSubnetRoute> routes,
                                               std::optional<asio::ip::address> peer_virtual_address,
                                               const asio::ip::address& candidate) {
  // A peer without a virtual address cannot be matched against the routes.
  if (!peer_virtual_address || peer_virtual_address->is_unspecified()) return false;
  // The routes are IPv4 networks, so with an IPv6 address on either side there is nothing to
  // compare and the candidate is allowed.
  if (!peer_virtual_address->is_v4() || !candidate.is_v4()) return true;
  for (const auto& route : routes) {
    if (!route.Enabled) continue;
    asio::error_code error;
    const auto gateway = asio::ip::make_address(route.GatewayVirtualIp.value_or(""), error);
    // A route whose gateway is missing or cannot be parsed is passed over, as is one that leads
    // through another peer.
    if (error || gateway != *peer_virtual_address) continue;
    if (IsInIpv4Cidr(candidate, route.Subnet)) return false;
    if (!IsNullOrWhiteSpace(route.DestinationSubnet.value_or("")) && IsInIpv4Cidr(candidate, route.DestinationSubnet)) {
      return false;
    }
  }
  return true;
}

bool VpnClientWorker::IsInIpv4Cidr(const asio::ip::address& address, const std::optional<std::string>& cidr) {
  Ipv4Address network;
  int prefix_length = 0;
  // A network that is absent or cannot be parsed contains no address, so it blocks no candidate.
  if (!ClientConfigStore::TryParseIpv4Cidr(cidr, network, prefix_length)) return false;
  const auto value = ToIpv4(address);
  if (!value) return false;
  const std::uint32_t mask = Ipv4PrefixMask(prefix_length);
  return (value->Value() & mask) == (network.Value() & mask);
}

}  // namespace morvane::client
