// The per-packet work on the tunnel's road: parse + classify + resolve,
// the MSS clamp, the subnet translation and the ingress guard. Each
// reports heap allocations per packet, which must be 0, and runs beside a
// plain copy of the same packet as a reference measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "client/devices/client_subnet_packet_translator.h"
#include "client/devices/vpn_ingress_guard.h"
#include "common/clock.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "p2p/tunneling/p2p_network_packet_parser.h"
#include "p2p/tunneling/p2p_tcp_mss.h"
#include "testing/packet_forge.h"

namespace morvane {
namespace {

using client::ClientSubnetPacketTranslator;
using client::ClientSubnetTranslationRule;
using client::VpnIngressGuard;
using p2p::P2PIpv4PacketRouter;
using p2p::P2PNetworkPacketInfo;
using p2p::P2PNetworkPacketParser;
using p2p::P2PTcpMss;
using test::PacketForge;

// Runs the loop, then reports allocations per iteration and fails the
// benchmark if there were any.
template <typename Body>
void Measure(benchmark::State& state, Body&& body) {
  body();  // warm up: reused buffers reach their size
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) body();
  const double per_packet =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
  state.counters["allocs/packet"] = per_packet;
  if (per_packet > 0) state.SkipWithError("heap allocation on the packet path");
}

void BM_Reference_CopyPacket(benchmark::State& state) {
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", "10.8.0.2").Udp(1, 2).PayloadSize(1200 - 28).Build();
  Bytes copy(packet.size());
  Measure(state, [&] {
    std::memcpy(copy.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Reference_CopyPacket);

// 256 host routes and N subnet routes; the packet misses every host route
// and matches only the shortest (last) subnet route, or nothing when N = 0.
void BM_ParseClassifyResolve(benchmark::State& state) {
  const int subnet_routes = static_cast<int>(state.range(0));
  P2PIpv4PacketRouter router;
  for (int i = 0; i < 256; ++i) {
    router.SetRoute(asio::ip::address_v4(0x0A080000u + static_cast<std::uint32_t>(i) + 1), 1000 + i);
  }
  for (int i = 0; i < subnet_routes; ++i) {
    // Prefixes from /24 down to /9, all disjoint from 172.16.0.0/12 but the last.
    const std::int32_t prefix = 24 - (i * 15) / (subnet_routes > 1 ? subnet_routes - 1 : 1);
    const std::uint32_t network =
        i == subnet_routes - 1 ? 0xAC100000u : 0xC0000000u + (static_cast<std::uint32_t>(i) << 24);
    router.SetSubnetRoute(asio::ip::address_v4(network), i == subnet_routes - 1 ? 12 : prefix, 1 + i);
  }
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", "172.16.5.6").Tcp(40000, 443).PayloadSize(1000).Build();
  std::uint64_t expected = subnet_routes == 0 ? 0 : static_cast<std::uint64_t>(subnet_routes);
  bool wrong = false;
  Measure(state, [&] {
    P2PNetworkPacketInfo info;
    const bool parsed = P2PNetworkPacketParser::TryParse(packet, info);
    const auto traffic_class = P2PNetworkPacketParser::Classify(info);
    std::uint64_t peer = 0;
    router.TryResolve(packet, peer);
    wrong |= !parsed || peer != expected;
    benchmark::DoNotOptimize(traffic_class);
    benchmark::DoNotOptimize(peer);
  });
  if (wrong) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_ParseClassifyResolve)->Arg(0)->Arg(8)->Arg(64);

void BM_ParseClassifyResolveHostRoute(benchmark::State& state) {
  P2PIpv4PacketRouter router;
  for (int i = 0; i < 256; ++i) {
    router.SetRoute(asio::ip::address_v4(0x0A080000u + static_cast<std::uint32_t>(i) + 1), 1000 + i);
  }
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", "10.8.0.77").Tcp(40000, 443).PayloadSize(1000).Build();
  Measure(state, [&] {
    P2PNetworkPacketInfo info;
    P2PNetworkPacketParser::TryParse(packet, info);
    const auto traffic_class = P2PNetworkPacketParser::Classify(info);
    std::uint64_t peer = 0;
    router.TryResolve(packet, peer);
    benchmark::DoNotOptimize(traffic_class);
    benchmark::DoNotOptimize(peer);
  });
}
BENCHMARK(BM_ParseClassifyResolveHostRoute);

void BM_ClampSynRewrite(benchmark::State& state) {
  const Bytes syn = PacketForge::Ipv4("10.8.0.1", "10.8.0.2")
                        .Tcp(40000, 80)
                        .TcpFlags(0x02)
                        .Mss(1460)
                        .TcpOption({1, 3, 3, 7, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0})
                        .Build();
  Bytes copy;
  Measure(state, [&] {
    const ByteSpan out = P2PTcpMss::Clamp(syn, 1200, copy);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_ClampSynRewrite);

void BM_ClampPassThrough(benchmark::State& state) {
  const Bytes data = PacketForge::Ipv4("10.8.0.1", "10.8.0.2").Tcp(40000, 80).PayloadSize(1160).Build();
  Bytes copy;
  Measure(state, [&] {
    const ByteSpan out = P2PTcpMss::Clamp(data, 1200, copy);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_ClampPassThrough);

// 64 rules; range(0) = 1: the 1200-byte packet matches the last rule and is
// rewritten; 0: it matches none.
void BM_TranslateOutbound64Rules(benchmark::State& state) {
  const bool matched = state.range(0) != 0;
  ClientSubnetPacketTranslator translator;
  std::vector<ClientSubnetTranslationRule> rules;
  for (std::uint32_t i = 0; i < 64; ++i) {
    rules.push_back(
        {asio::ip::address_v4(0x0A140000u + (i << 8)), asio::ip::address_v4(0xC0A80000u + (i << 8)), 24, 7});
  }
  translator.ReplaceRules(rules);
  const char* destination = matched ? "10.20.63.9" : "10.21.0.9";
  const Bytes packet = PacketForge::Ipv4("10.8.0.1", destination).Tcp(40000, 80).PayloadSize(1160).Build();
  Bytes copy;
  bool wrong = false;
  Measure(state, [&] {
    const ByteSpan out = translator.TranslateOutbound(packet, 7, copy);
    wrong |= (out.data() != packet.data()) != matched;
    benchmark::DoNotOptimize(out.data());
  });
  if (wrong) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_TranslateOutbound64Rules)->ArgName("rewrite")->Arg(0)->Arg(1);

// Replies from a host behind a gateway peer, the case that reaches the
// flow table: one for a recorded flow, one for a flow never seen.
void BM_AllowsReply(benchmark::State& state) {
  const bool known = state.range(0) != 0;
  ManualClock clock;
  auto translator = std::make_shared<ClientSubnetPacketTranslator>();
  const std::vector<ClientSubnetTranslationRule> rules = {
      {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, 7}};
  translator->ReplaceRules(rules);
  VpnIngressGuard guard(translator, clock);
  policy::NetworkPolicy policy;
  policy.GatewayMode = "nat";
  policy::GatewayNetwork lan;
  lan.Subnet = "192.168.50.0/24";
  policy.GatewayNetworks->push_back(lan);
  policy::RemoteRoute route;
  route.Subnet = "10.20.0.0/16";
  route.DestinationSubnet = "192.168.0.0/16";
  route.GatewayVirtualIp = "10.8.0.2";
  policy.RemoteSubnetRoutes->push_back(route);
  Bytes copy;
  // A busy table: a few thousand other flows.
  for (std::uint16_t port = 1; port <= 4000; ++port) {
    guard.TranslateOutbound(PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(port, 443).Build(), 7, copy);
  }
  const Bytes reply =
      PacketForge::Ipv4("192.168.3.4", "192.168.50.10").Tcp(443, known ? 100 : 50000).PayloadSize(1160).Build();
  const Ipv4Address peer(10, 8, 0, 2);
  const Ipv4Address local(10, 8, 0, 1);
  bool wrong = false;
  Measure(state, [&] {
    const bool allowed = guard.Allows(reply, 7, peer, local, policy);
    wrong |= allowed != known;
    benchmark::DoNotOptimize(allowed);
  });
  if (wrong) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_AllowsReply)->ArgName("known")->Arg(1)->Arg(0);

// An outbound packet through the guard: translation plus recording its flow.
void BM_GuardTranslateOutbound(benchmark::State& state) {
  ManualClock clock;
  auto translator = std::make_shared<ClientSubnetPacketTranslator>();
  const std::vector<ClientSubnetTranslationRule> rules = {
      {asio::ip::make_address("10.20.0.0"), asio::ip::make_address("192.168.0.0"), 16, 7}};
  translator->ReplaceRules(rules);
  VpnIngressGuard guard(translator, clock);
  const Bytes packet = PacketForge::Ipv4("192.168.50.10", "10.20.3.4").Tcp(40000, 443).PayloadSize(1160).Build();
  Bytes copy;
  Measure(state, [&] {
    const ByteSpan out = guard.TranslateOutbound(packet, 7, copy);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_GuardTranslateOutbound);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
