// What a flood of peer offers costs a signalling client, at 2,000 and 8,000
// peers: the test coordinator on loopback sends N offers of distinct peers
// to one registered client, then N departures of the same peers.
//
//   - Offers: CPU of the whole process (client and coordinator) from the
//     first offer until the client has raised PeerChanged for the last;
//   - Departures: the same for the N departures (each raises PeerChanged
//     once the peer's links are disposed);
//   - Anchor: N departures of peers the client never had, then one offer:
//     the same control stream, decoding and event path without any table
//     work, measured in the same run.
//
// cpu_ms is the process CPU (user + system) of the run; per_peer_us is
// cpu_ms per message. With an offer costing O(log n), the 8,000-peer run
// costs about four times the 2,000-peer run, as the anchor does.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "common/bytes.h"
#include "p2p/protocol/p2p_control_message.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using p2p::P2PControlMessage;
using p2p::P2PControlType;
using p2p::P2PSignalingClient;
using runtime::RunSync;

constexpr char kSecret[] = "peer offer bench secret";
constexpr char kGroup[] = "offer-group";
constexpr std::uint64_t kFirstPeer = 0x100000;

double ProcessCpuMs() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::shared_ptr<test::TestCoordinator>& Coordinator() {
  static std::shared_ptr<test::TestCoordinator> coordinator = [] {
    test::TestCoordinatorOptions options;
    options.Secret = kSecret;
    options.Network = asio::ip::make_address_v4("10.0.0.0");
    options.PrefixLength = 16;
    options.OutboundQueueMessages = 1 << 16;
    options.OutboundQueueBytes = 256u << 20;
    options.LogCapacity = 16;
    return test::TestCoordinator::Start(std::move(options));
  }();
  return coordinator;
}

void CloseTheSetup() {
  if (Coordinator() != nullptr) Coordinator()->Dispose();
}

P2PControlMessage Offer(std::uint64_t id, std::uint32_t virtual_address) {
  P2PControlMessage offer;
  offer.Type = P2PControlType::PeerOffer;
  offer.SourcePeerId = id;
  offer.PeerId = "member-" + std::to_string(id);
  offer.PublicEndPoint = p2p::IpEndPoint(asio::ip::make_address("203.0.113.5"), 4000);
  offer.Token = p2p::P2PToken(Bytes(32, 1));
  offer.VirtualAddress = virtual_address;
  return offer;
}

P2PControlMessage Gone(std::uint64_t id) {
  P2PControlMessage gone;
  gone.Type = P2PControlType::PeerGone;
  gone.SourcePeerId = id;
  return gone;
}

// One registered client that counts its PeerChanged events.
struct Client {
  explicit Client(int run) {
    auto options = std::make_shared<p2p::P2PConnectionOptions>();
    options->SessionId = kGroup;
    options->PeerId = "bench-node-" + std::to_string(run);
    options->UdpHolePunchingEnabled = false;
    options->TcpHolePunchingEnabled = false;
    client = P2PSignalingClient::Create(options, quic::PreSharedKeyProvider::FromSharedSecret(kSecret));
    client->PeerChanged.Subscribe([this](const p2p::DiscoveredPeer&) { changes.fetch_add(1); });
    RunSync(client->ConnectAsync(Coordinator()->EndPoint(), std::nullopt));
    name = options->PeerId;
  }
  ~Client() { RunSync(client->DisposeAsync()); }
  bool WaitForChanges(std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (changes.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void Send(const P2PControlMessage& message) { Coordinator()->SendToMember(kGroup, name, message); }

  std::shared_ptr<P2PSignalingClient> client;
  std::string name;
  std::atomic<std::uint64_t> changes{0};
};

int NextRun() {
  static int run = 0;
  return ++run;
}

// The virtual address of the i-th offered peer: inside 10.0.0.0/16, past
// the addresses the coordinator hands out.
std::uint32_t AddressOf(std::int64_t i) { return 0x0A000000u + 0x100u + static_cast<std::uint32_t>(i); }

enum class Phase { Offers, Departures, Anchor };

void Run(benchmark::State& state, Phase phase) {
  const std::int64_t peers = state.range(0);
  double cpu_ms = 0;
  for (auto _ : state) {
    Client client(NextRun());
    if (phase != Phase::Anchor) {
      const double before = ProcessCpuMs();
      for (std::int64_t i = 0; i < peers; ++i) client.Send(Offer(kFirstPeer + i, AddressOf(i)));
      if (!client.WaitForChanges(peers)) state.SkipWithError("offers not all seen");
      const double offers = ProcessCpuMs() - before;
      if (phase == Phase::Offers) cpu_ms += offers;
      const double departures_before = ProcessCpuMs();
      for (std::int64_t i = 0; i < peers; ++i) client.Send(Gone(kFirstPeer + i));
      if (!client.WaitForChanges(2 * peers)) state.SkipWithError("departures not all seen");
      if (phase == Phase::Departures) cpu_ms += ProcessCpuMs() - departures_before;
    } else {
      const double before = ProcessCpuMs();
      for (std::int64_t i = 0; i < peers; ++i) client.Send(Gone(kFirstPeer + i));
      client.Send(Offer(kFirstPeer, AddressOf(0)));
      if (!client.WaitForChanges(1)) state.SkipWithError("marker not seen");
      cpu_ms += ProcessCpuMs() - before;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu_ms / runs;
  state.counters["per_peer_us"] = cpu_ms * 1000.0 / runs / static_cast<double>(peers);
}

void BM_Offers(benchmark::State& state) { Run(state, Phase::Offers); }
void BM_Departures(benchmark::State& state) { Run(state, Phase::Departures); }
void BM_Anchor_UnknownDepartures(benchmark::State& state) { Run(state, Phase::Anchor); }

BENCHMARK(BM_Offers)->Arg(2000)->Arg(8000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Departures)->Arg(2000)->Arg(8000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_UnknownDepartures)
    ->Arg(2000)
    ->Arg(8000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) { return morvane::bench::RunBenchmarksThenClose(argc, argv, morvane::CloseTheSetup); }
