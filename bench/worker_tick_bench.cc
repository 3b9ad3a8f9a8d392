// The VPN worker's generation tick when nothing changed, at 0 and 256 peers
// (64 remote subnet routes through them in the second case), and how many
// external processes one such tick starts (goal 0). The worker runs a real
// generation: "tun" mode over the adapter device on the in-memory adapter
// library, the gateway step through the real gateway manager, the status
// file in a temporary folder. Every program the device and the gateway would
// start (netsh, PowerShell) goes through one recording process runner,
// which starts nothing and counts. The node is a stand-in that hands out a
// fixed peer list. Each iteration moves the worker's manual clock by one
// tick period and waits until the tick has gone back to sleep, so the time
// includes the wake-up of the pool thread; the 0-peer case is that cost
// with an empty tick. Process CPU per tick is counted over all threads. The
// status file (every 4th tick, replaced with an fsync) is measured on and
// off. Anchor: copying the node's 256-peer list once (the tick takes
// several such snapshots).
//
//   build/release/morvane_bench_worker_tick
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include "client/devices/client_gateway_manager.h"
#include "client/devices/client_tun_device.h"
#include "client/service/vpn_client_worker.h"
#include "p2p/session/p2p_multipath_session.h"
#include "runtime/thread_pool.h"
#include "testing/devices/fake_wintun.h"
#include "testing/manual_timer_source.h"
#include "testing/temp_directory.h"

namespace {

using namespace morvane;
using namespace morvane::client;

const Ipv4Address kLocal(10, 8, 0, 1);
constexpr int kPrefix = 16;

std::vector<p2p::DiscoveredPeer> MakePeers(std::size_t count) {
  std::vector<p2p::DiscoveredPeer> peers;
  for (std::size_t i = 0; i < count; ++i) {
    p2p::DiscoveredPeer peer;
    peer.PeerId = "peer-" + std::to_string(i);
    peer.NumericPeerId = 0x9E3779B97F4A7C15ull * (i + 1);
    peer.VirtualAddress = Ipv4Address(kLocal.Value() + 1 + static_cast<std::uint32_t>(i));
    peer.PublicEndPoint =
        p2p::IpEndPoint(asio::ip::make_address("198.51.100.7"), static_cast<std::uint16_t>(20000 + i));
    peer.DirectConnected = i % 2 == 0;
    peer.DirectTransport = peer.DirectConnected ? p2p::P2PTransportKind::Quic : p2p::P2PTransportKind::Unknown;
    peers.push_back(std::move(peer));
  }
  return peers;
}

// `count` subnets 192.168.i.0/24, each through one of the peers.
std::vector<ClientSubnetRoute> MakeRoutes(std::size_t count, const std::vector<p2p::DiscoveredPeer>& peers) {
  std::vector<ClientSubnetRoute> routes;
  for (std::size_t i = 0; i < count; ++i) {
    ClientSubnetRoute route;
    route.Enabled = true;
    route.Subnet = "192.168." + std::to_string(i) + ".0/24";
    route.GatewayVirtualIp = peers[(i * 3) % peers.size()].VirtualAddress.ToString();
    routes.push_back(std::move(route));
  }
  return routes;
}

class StandInNode final : public IVpnWorkerNode {
 public:
  StandInNode(std::shared_ptr<p2p::P2PConnectionOptions> options, std::vector<p2p::DiscoveredPeer> peers)
      : options_(std::move(options)), peers_(std::move(peers)) {}

  void Subscribe(Handlers) override {}
  asio::awaitable<void> StartCoreAsync(p2p::P2PNode::Resolver, std::shared_ptr<quic::IQuicKeyProvider>,
                                       std::optional<p2p::IpEndPoint>, runtime::CancellationToken) override {
    co_return;
  }
  std::shared_ptr<p2p::P2PTunMultipathTunnel> CreateTunTunnel(
      std::shared_ptr<p2p::IP2PTunDevice> device, std::shared_ptr<const p2p::IP2PPacketRouter> router) override {
    session_ = p2p::P2PMultipathSession::Create(options_);
    tunnel_ = p2p::P2PTunMultipathTunnel::Create(std::move(device), session_, std::move(router));
    return tunnel_;
  }
  std::vector<p2p::DiscoveredPeer> Peers() const override { return peers_; }
  CoordinatorState Coordinator() const override {
    CoordinatorState state;
    state.HasClient = true;
    state.Connected = true;
    state.VirtualAddress = kLocal.Value();
    state.VirtualPrefixLength = kPrefix;
    return state;
  }
  bool RequestReconnect(std::string) override { return true; }
  std::int32_t LinkCount() const override { return static_cast<std::int32_t>(peers_.size()); }
  asio::awaitable<void> DisposeAsync() override {
    if (tunnel_) co_await tunnel_->DisposeAsync();
    if (session_) co_await session_->DisposeAsync();
  }

 private:
  const std::shared_ptr<p2p::P2PConnectionOptions> options_;
  const std::vector<p2p::DiscoveredPeer> peers_;
  std::shared_ptr<p2p::P2PMultipathSession> session_;
  std::shared_ptr<p2p::P2PTunMultipathTunnel> tunnel_;
};

// One running generation on the pool, driven tick by tick.
class RunningGeneration {
 public:
  RunningGeneration(std::size_t peer_count, std::size_t route_count, bool write_status) {
    const auto peers = MakePeers(peer_count);
    config_.Server = "198.51.100.1";
    config_.Group = "bench";
    config_.SharedSecret = "0123456789abcdef";
    config_.EnableUpnp = false;
    config_.GatewayMode = "local";
    if (!peers.empty()) config_.RemoteSubnetRoutes = MakeRoutes(route_count, peers);

    VpnClientWorker::Environment env;
    ClientPaths paths;
    paths.executable_directory = tmp_.Path();
    paths.data_directory = tmp_.Path() / "data";
    paths.legacy_directory = tmp_.Path() / "legacy";
    env.paths = paths;
    env.timers = &timers_;
    env.write_status = write_status;
    env.log = [this](std::string_view) { log_lines_.fetch_add(1); };
    env.load_config = [this] { return config_; };
    env.identity = [] { return std::string("bench-self"); };
    env.resolve_local_address = [](const p2p::IpEndPoint&) { return asio::ip::make_address("192.168.200.10"); };
    env.find_port = [](const asio::ip::address&) -> std::uint16_t { return 40000; };
    env.create_node = [peers](std::shared_ptr<p2p::P2PConnectionOptions> options) {
      return std::make_shared<StandInNode>(std::move(options), peers);
    };
    env.create_device = [this](const ClientConfig& config, const policy::NetworkPolicy&, asio::ip::address_v4 address,
                               int prefix,
                               runtime::CancellationToken token) -> asio::awaitable<std::shared_ptr<IClientTunDevice>> {
      co_return co_await ClientTunDevice::CreateAsync(config.AdapterName.value_or(""), asio::ip::address(address),
                                                      prefix, VpnClientWorker::kDeviceMtu, token,
                                                      wintun_.Environment());
    };
    env.apply_gateway = [this](ClientConfig config, asio::ip::address address, int prefix, std::string name,
                               runtime::CancellationToken token) -> asio::awaitable<void> {
      ClientGatewayEnvironment gateway;
      gateway.process_runner = &wintun_.Runner();
      gateway.use_powershell = true;
      gateway.powershell_path = "/nonexistent/powershell";
      gateway.log = [this](std::string_view) { log_lines_.fetch_add(1); };
      co_await ClientGatewayManager::TryApplyAsync(std::move(config), address, prefix, std::move(name),
                                                   std::move(token), std::move(gateway));
    };
    worker_ = VpnClientWorker::Create(std::move(env));

    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    asio::co_spawn(runtime::ThreadPool::Instance().Executor(),
                   worker_->RunGenerationAsync(std::make_shared<NoManagementAgent>(), stop_.Token()),
                   [done](std::exception_ptr) { done->set_value(); });
    // Set up, then the first ticks install the routes and neighbours.
    if (!timers_.WaitForDelaysStarted(1)) throw std::runtime_error("the generation did not start");
    for (std::uint32_t i = 0; i < VpnClientWorker::kPublishEvery; ++i) Tick();
    set_up_processes_ = wintun_.Runner().Starts().size();
  }

  ~RunningGeneration() {
    stop_.Cancel();
    finished_.wait();
    // The pool may still hold the generation's last frames.
    while (worker_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Tick() {
    const auto started = timers_.DelaysStarted();
    timers_.Advance(VpnClientWorker::kTickPeriod);
    if (!timers_.WaitForDelaysStarted(started + 1)) throw std::runtime_error("the tick did not come back");
  }
  std::size_t Processes() { return wintun_.Runner().Starts().size(); }
  std::size_t SetUpProcesses() const { return set_up_processes_; }
  bool Ended() const { return finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  test::TempDirectory tmp_{"morvane-bench-tick"};
  test::ManualTimerSource timers_;
  test::FakeWintun wintun_;
  runtime::CancellationSource stop_;
  ClientConfig config_;
  std::atomic<std::uint64_t> log_lines_{0};
  std::shared_ptr<VpnClientWorker> worker_;
  std::future<void> finished_;
  std::size_t set_up_processes_ = 0;
};

double ProcessCpuMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Arguments: peers, routes, whether the status file is written (every 4th
// tick, with an fsync).
void BM_IdleTick(benchmark::State& state) {
  RunningGeneration generation(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                               state.range(2) != 0);
  const std::size_t before = generation.Processes();
  const double cpu_before = ProcessCpuMicroseconds();
  for (auto _ : state) generation.Tick();
  const double cpu = ProcessCpuMicroseconds() - cpu_before;
  if (generation.Ended()) state.SkipWithError("the generation ended");
  const auto ticks = static_cast<double>(state.iterations());
  state.counters["processes_per_tick"] = static_cast<double>(generation.Processes() - before) / ticks;
  // All threads of the process (the pool runs the tick), in microseconds.
  state.counters["process_cpu_us_per_tick"] = cpu / ticks;
  state.counters["set_up_processes"] = static_cast<double>(generation.SetUpProcesses());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTick)
    ->Args({0, 0, 0})
    ->Args({256, 64, 0})
    ->Args({0, 0, 1})
    ->Args({256, 64, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Anchor: one copy of the node's peer list (what Peers() hands out).
void BM_Reference_PeerListCopy(benchmark::State& state) {
  const auto peers = MakePeers(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto copy = peers;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_PeerListCopy)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
