// The client's main loop: one connection generation after another until the
// run's signal fires, each built from "client.json" (coordinator end point,
// local address and port, UPnP lease, pre-shared key, node, device, LAN
// gateway settings, router, translators, tunnel), kept up by the generation
// tick and released in a fixed order.
//
//   auto worker = VpnClientWorker::Create();
//   co_await worker->RunAsync(stop_token);   // returns after everything is released
//
// Run loop. A generation that fails is recorded (the agent's apply error, the
// status file, one log line) and followed by a wait of 2 s that doubles after
// each failure up to 30 s; a generation that ends without error (a policy
// change of another topology) is followed at once by the next, and the wait
// goes back to 2 s.
//
// Generation. Set-up in order: configuration and identity; coordinator end
// point (ResolveAsync, index 0); local address; local port; lease (when UPnP
// is on); key provider; options and node; callbacks; StartCoreAsync (no time
// limit); the address monitor and the lease's renewal; virtual address and
// prefix (8..30); device for the network mode; LAN gateway settings (not in
// "proxy" mode); router, route maps and subnet translator; tunnel with the
// ingress guard as translator and IsInboundPacketAllowed as its inbound
// filter; the applied policy revision; the start line. Then the tick runs
// until the generation ends. Release, each only when made and each even when
// an earlier step or release failed: tick, address monitor (so it never
// calls a disposed node), tunnel, device, node, key provider, lease.
//
// The tick (every 0.5 s on the environment's timer source; a tick that falls
// due while the previous one runs comes once, right after it): policy check
// on every 4th tick, host and subnet routes into the router, translator and
// device, the address check, the status line every 60th tick and the status
// file every 4th.
//
// Threads. The run, each generation and its tick are one flow of steps; the
// node's, the lease's and the tunnel's callbacks run on their own tasks. What
// the per-packet inbound filter reads (policy, local virtual address, the
// peers' virtual addresses by id) is published by the tick as snapshots and
// atomics, so it takes no lock and allocates nothing. The candidate filter
// reads a copy of the remote routes made at the generation's start (a hot
// update never changes them: it keeps the topology).
//
// Lifetime: shared_ptr-owned (Create); RunAsync holds the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "client/config/client_config.h"
#include "client/config/client_paths.h"
#include "client/config/client_subnet_route.h"
#include "client/devices/client_subnet_packet_translator.h"
#include "client/devices/iclient_tun_device.h"
#include "client/service/management_agent_link.h"
#include "client/service/server_address_selector.h"
#include "client/service/vpn_worker_seams.h"
#include "common/ipv4.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/signaling/discovered_peer.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "platform/machine_info.h"
#include "policy/network_policy.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::client {

// Where a worker takes everything it does not build itself. Every member left
// empty means the real system.
struct VpnClientWorkerEnvironment {
  using DnsResolver =
      std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string host, runtime::CancellationToken)>;
  using DeviceFactory = std::function<asio::awaitable<std::shared_ptr<IClientTunDevice>>(
      const ClientConfig& config, const policy::NetworkPolicy& policy, asio::ip::address_v4 address, int prefix_length,
      runtime::CancellationToken token)>;
  using GatewayApply =
      std::function<asio::awaitable<void>(ClientConfig config, asio::ip::address address, int prefix_length,
                                          std::string device_name, runtime::CancellationToken token)>;

  // Folders: "client.json" beside the executable, log and status file in
  // the data directory.
  std::optional<ClientPaths> paths;
  const platform::MachineInfo* machine = nullptr;
  runtime::TimerSource* timers = nullptr;
  std::function<void(std::string_view)> log;
  std::function<ClientConfig()> load_config;
  std::function<std::string()> identity;
  DnsResolver dns;
  ServerAddressSelector::RouteTest route_test;
  std::function<asio::ip::address(const p2p::IpEndPoint&)> resolve_local_address;
  std::function<std::uint16_t(const asio::ip::address&)> find_port;
  std::function<std::shared_ptr<IVpnWorkerLease>(asio::ip::address, int port, std::int32_t lease_seconds)> create_lease;
  std::function<std::shared_ptr<IVpnWorkerNode>(std::shared_ptr<p2p::P2PConnectionOptions>)> create_node;
  DeviceFactory create_device;
  GatewayApply apply_gateway;
  // No factory, or no management URL: an agent that does nothing.
  std::function<std::shared_ptr<ManagementAgentLink>(const ClientConfig&, const std::string& client_id)> create_agent;
  // Whether the status file is written (tests of other parts turn it off).
  bool write_status = true;
  // Where the agent's and the address monitor's loops run, and the default
  // node with its session and tunnels; the run itself runs where its caller
  // starts it.
  asio::any_io_executor executor = runtime::ThreadPool::Instance().Executor();
};

class VpnClientWorker : public std::enable_shared_from_this<VpnClientWorker> {
 public:
  using Environment = VpnClientWorkerEnvironment;
  using DnsResolver = Environment::DnsResolver;

  static constexpr std::uint16_t kDefaultServerPort = 49000;
  static constexpr auto kInitialRetryDelay = std::chrono::seconds(2);
  static constexpr auto kMaximumRetryDelay = std::chrono::seconds(30);
  static constexpr auto kTickPeriod = std::chrono::milliseconds(500);
  static constexpr auto kMonitorPeriod = std::chrono::seconds(60);
  // How long the release may take to remove the gateway's NAT.
  static constexpr auto kGatewayRemovalLimit = std::chrono::seconds(15);
  static constexpr std::uint32_t kPolicyCheckEvery = 4;
  static constexpr std::uint32_t kPublishEvery = 4;
  static constexpr std::uint32_t kStatusLineEvery = 60;
  static constexpr int kDeviceMtu = 1200;
  static constexpr int kMinimumPrefixLength = 8;
  static constexpr int kMaximumPrefixLength = 30;
  static constexpr int kPortDraws = 64;
  static constexpr std::uint16_t kFirstRandomPort = 20000;
  static constexpr std::uint16_t kLastRandomPort = 59999;
  static constexpr char kClientVersion[] = "1.2.28";

  // What the tick installed for one remote subnet.
  struct InstalledSubnetRoute {
    Ipv4Address ExposedNetwork;
    Ipv4Address DestinationNetwork;
    std::int32_t PrefixLength = 0;
    std::uint64_t PeerId = 0;
    friend bool operator==(const InstalledSubnetRoute&, const InstalledSubnetRoute&) = default;
  };
  using InstalledHostRoutes = std::map<std::uint64_t, Ipv4Address>;
  using InstalledSubnetRoutes = std::map<std::string, InstalledSubnetRoute>;

  static std::shared_ptr<VpnClientWorker> Create(Environment environment = {});

  // Runs generations until `token` fires and returns after the last one and
  // the agent are released. Fails only when the configuration or identity
  // cannot be read at the start, or when the agent fails.
  asio::awaitable<void> RunAsync(runtime::CancellationToken token);
  // One generation; completes without error only when the policy changed
  // its topology, fails with the failing step's error, ends with
  // OperationCanceledError when `token` fires.
  asio::awaitable<void> RunGenerationAsync(std::shared_ptr<ManagementAgentLink> agent,
                                           runtime::CancellationToken token);

  // ---- coordinator address, local address and port ----

  // (host, port) of a server text; FormatError with the user-facing message.
  static std::pair<std::string, std::uint16_t> ParseServerAddress(std::string_view server, std::uint16_t default_port);
  static std::uint16_t ParsePort(std::string_view text);
  static asio::awaitable<p2p::IpEndPoint> ResolveAsync(std::string server, std::uint16_t default_port,
                                                       runtime::CancellationToken token,
                                                       std::optional<AddressFamily> family, std::int32_t index,
                                                       DnsResolver dns = nullptr,
                                                       ServerAddressSelector::RouteTest route_test = nullptr);
  static asio::ip::address ResolveLocalAddress(const p2p::IpEndPoint& coordinator);
  // `draw` gives a port in 20000..59999 (none: the secure random source).
  static std::uint16_t FindAvailableDualProtocolPort(const asio::ip::address& local_address,
                                                     const std::function<std::uint16_t()>& draw = nullptr);
  struct MonitorEnvironment {
    runtime::TimerSource* timers = nullptr;
    DnsResolver dns;
    std::function<void(std::string_view)> log;
  };
  // Ends at once for an IP literal; otherwise checks every 60 s until
  // `token` fires. `request_reconnect` asks the node's coordinator session
  // to reconnect (false when it has none).
  static asio::awaitable<void> MonitorServerAddressAsync(std::string server, std::uint16_t default_port,
                                                         AddressFamily family, std::function<p2p::IpEndPoint()> current,
                                                         std::function<bool(std::string)> request_reconnect,
                                                         runtime::CancellationToken token,
                                                         MonitorEnvironment environment);
  // The system's resolver (all families).
  static asio::awaitable<std::vector<asio::ip::address>> SystemDnsAsync(std::string host,
                                                                        runtime::CancellationToken token);

  // ---- direct candidates ----

  static bool IsDirectCandidateAllowed(std::span<const ClientSubnetRoute> routes,
                                       std::optional<asio::ip::address> peer_virtual_address,
                                       const asio::ip::address& candidate);
  static bool IsInIpv4Cidr(const asio::ip::address& address, const std::optional<std::string>& cidr);

  // ---- the tick's route work ----

  // Makes the router's host routes equal to the peers' virtual addresses.
  // Removals come first, so a route another peer took over is never
  // deleted; peers without a virtual address are passed over.
  static void SynchronizeRoutes(p2p::P2PIpv4PacketRouter& router, InstalledHostRoutes& installed,
                                std::span<const p2p::DiscoveredPeer> peers);
  // Subnet routes and translation rules of the enabled routes whose gateway
  // is a known peer; returns their keys in order.
  static std::vector<std::string> SynchronizeSubnetRoutes(p2p::P2PIpv4PacketRouter& router,
                                                          ClientSubnetPacketTranslator& translator,
                                                          InstalledSubnetRoutes& installed,
                                                          std::span<const ClientSubnetRoute> routes,
                                                          std::span<const p2p::DiscoveredPeer> peers,
                                                          const std::function<void(std::string_view)>& log);
  // "运行正常：在线=…" for the status line.
  static std::string StatusLine(bool online, Ipv4Address local_virtual_address,
                                std::span<const p2p::DiscoveredPeer> peers, std::int32_t link_count,
                                std::int64_t dropped_packets);
  // The policy of `policy` as the topology comparison must see it: blank
  // route destinations filled with their subnets, as validation stores them.
  static policy::NetworkPolicy NormalizedTopology(policy::NetworkPolicy policy);

  struct Private {};
  VpnClientWorker(Private, Environment environment);

 private:
  class Generation;
  friend class Generation;

  void Log(std::string_view message) const;

  Environment environment_;
};

}  // namespace morvane::client
