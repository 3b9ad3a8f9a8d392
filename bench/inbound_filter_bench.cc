// The tunnel's per-packet inbound filter (VpnInboundFilter::
// IsInboundPacketAllowed: the peer's address by id from the published
// snapshot, then the ingress guard) at 1, 16 and 256 published peers, beside
// two anchors in the same run: the guard's Allows alone with the peer's
// address given, and a memcpy of the packet. Each iteration takes the next
// peer's packet (1200-byte UDP datagrams to this client's address), so the
// lookup visits the whole table. Heap allocations per packet are counted at
// malloc level.
//
//   build/release/morvane_bench_inbound_filter
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bench/allocation_counter.h"
#include "client/devices/client_subnet_packet_translator.h"
#include "client/service/vpn_inbound_filter.h"
#include "testing/packet_forge.h"

namespace {

using namespace morvane;
using namespace morvane::client;

constexpr std::size_t kPacketSize = 1200;
const Ipv4Address kLocal(10, 8, 0, 1);

struct PeerPacket {
  std::uint64_t Id;
  Ipv4Address Address;
  Bytes Packet;
};

// `count` peers with scattered ids and addresses 10.8.x.y from 10.8.0.2 on.
std::vector<PeerPacket> MakePeers(std::size_t count) {
  std::vector<PeerPacket> peers;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t address = kLocal.Value() + 1 + static_cast<std::uint32_t>(i);
    const std::uint64_t id = 0x9E3779B97F4A7C15ull * (i + 1);
    Bytes packet =
        test::PacketForge::Ipv4(address, kLocal.Value()).Udp(40000, 5000).PayloadSize(kPacketSize - 28).Build();
    peers.push_back({id, Ipv4Address(address), std::move(packet)});
  }
  return peers;
}

std::shared_ptr<VpnIngressGuard> MakeGuard() {
  auto guard = std::make_shared<VpnIngressGuard>(std::make_shared<ClientSubnetPacketTranslator>());
  guard->SetRoutes(policy::NetworkPolicy{});
  return guard;
}

double AllocationsPerPacket(const benchmark::State& state, std::uint64_t before) {
  return static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
}

// Calls `allows(packet)` once per iteration, on each peer's packet in turn;
// every packet must be admitted.
template <typename Allows>
void RunOverPeers(benchmark::State& state, const std::vector<PeerPacket>& peers, Allows allows) {
  std::size_t next = 0;
  std::uint64_t allowed = 0;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    const auto& peer = peers[next];
    next = next + 1 == peers.size() ? 0 : next + 1;
    allowed += allows(peer) ? 1 : 0;
  }
  state.counters["allocs_per_packet"] = AllocationsPerPacket(state, before);
  state.SetItemsProcessed(state.iterations());
  if (allowed != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a packet was refused");
}

void BM_IsInboundPacketAllowed(benchmark::State& state) {
  const auto peers = MakePeers(static_cast<std::size_t>(state.range(0)));
  std::vector<p2p::DiscoveredPeer> list;
  for (const auto& peer : peers) {
    p2p::DiscoveredPeer discovered;
    discovered.NumericPeerId = peer.Id;
    discovered.VirtualAddress = peer.Address;
    list.push_back(std::move(discovered));
  }
  VpnInboundFilter filter(policy::NetworkPolicy{});
  filter.SetGuard(MakeGuard());
  filter.SetLocalAddress(kLocal, 16);
  filter.PublishPeers(list);

  RunOverPeers(state, peers,
               [&](const PeerPacket& peer) { return filter.IsInboundPacketAllowed(peer.Packet, peer.Id); });
}
BENCHMARK(BM_IsInboundPacketAllowed)->Arg(1)->Arg(16)->Arg(256);

// Anchor: the guard alone, the peer's address given (no lookup, no snapshot).
void BM_Reference_GuardAllows(benchmark::State& state) {
  const auto peers = MakePeers(static_cast<std::size_t>(state.range(0)));
  const auto guard = MakeGuard();
  const policy::NetworkPolicy policy;
  RunOverPeers(state, peers, [&](const PeerPacket& peer) {
    return guard->Allows(peer.Packet, peer.Id, peer.Address, kLocal, policy);
  });
}
BENCHMARK(BM_Reference_GuardAllows)->Arg(1)->Arg(16)->Arg(256);

// Anchor: copying the packet once.
void BM_Reference_MemcpyPacket(benchmark::State& state) {
  const auto peers = MakePeers(1);
  Bytes destination(peers[0].Packet.size());
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    std::memcpy(destination.data(), peers[0].Packet.data(), destination.size());
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_packet"] = AllocationsPerPacket(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_MemcpyPacket);

}  // namespace

BENCHMARK_MAIN();
