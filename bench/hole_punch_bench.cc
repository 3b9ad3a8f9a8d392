// The UDP hole puncher's cost and speed, each beside a reference measured in
// the same run:
//   - TenAttemptsAtFanout128: ten concurrent attempts of one puncher (fanout
//     128, so 257 probes a burst, the default 10 s time limit) towards
//     loopback addresses where nobody answers, against RawSendto, the same
//     number of 48-byte datagrams to the same destinations from a plain
//     socket in a tight loop. The time shown is the process's CPU time
//     (user + system, every thread) per iteration; cpu_us_per_datagram
//     divides it by the datagrams the endpoint reports sent.
//   - PunchThroughNatLab: from the start of two punchers in hosts behind the
//     NAT lab's port-preserving routers until both have found each other
//     (fresh ports every time, so no router remembers an earlier flow),
//     against EstablishedFlowRoundTrip, one 48-byte datagram there and back
//     over a flow the two routers already let through. The time shown is wall
//     time. Both need root; without it they are skipped with the reason.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "p2p/punching/p2p_punch_packet.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/nat_lab.h"
#include "testing/netns.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using p2p::P2PHolePuncher;
using p2p::P2PHolePunchOptions;
using p2p::P2PPunchCandidate;
using p2p::P2PPunchResult;
using p2p::P2PToken;
using test::NatLab;
using test::NatLabNode;

constexpr auto kWaitLimit = 120s;
constexpr int kAttempts = 10;
constexpr int kFanout = 128;
constexpr std::uint16_t kSilentBasePort = 20000;

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::shared_ptr<quic::PreSharedKeyProvider> RandomKeys() {
  Bytes secret(32);
  FillRandom(secret);
  return std::make_shared<quic::PreSharedKeyProvider>(secret);
}

P2PToken RandomToken() {
  Bytes token(32);
  FillRandom(token);
  return P2PToken(token);
}

// Peer i "listens" at 127.0.0.(10 + i): nothing there answers.
udp::endpoint SilentPeer(int i) {
  return {asio::ip::address_v4(0x7F00000A + static_cast<std::uint32_t>(i)), kSilentBasePort};
}

template <typename T>
T Await(test::StartedCoroutine<T>& future) {
  if (future.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("the punch did not end");
  return future.get();
}

// --- CPU of ten attempts, beside raw sendto ---

std::uint64_t g_datagrams_per_ten_attempts = 0;

void BM_TenAttemptsAtFanout128(benchmark::State& state) {
  auto endpoint = test::MakeLoopbackEndpoint(RandomKeys());
  P2PHolePunchOptions options;
  options.PublicPortFanout = kFanout;
  auto puncher = P2PHolePuncher::Create(endpoint, 1, options);
  std::uint64_t datagrams = 0;
  for (auto _ : state) {
    const std::uint64_t sent_before = endpoint->GetIoCounts().DatagramsSent;
    const double cpu_before = ProcessCpuSeconds();
    std::vector<test::StartedCoroutine<std::optional<P2PPunchResult>>> attempts;
    for (int i = 0; i < kAttempts; ++i) {
      attempts.push_back(test::StartWithFreshErrors(puncher->PunchAsync(
          P2PPunchCandidate{static_cast<std::uint64_t>(100 + i), SilentPeer(i), std::nullopt, RandomToken()})));
    }
    int found = 0;
    for (auto& attempt : attempts) found += Await(attempt).has_value() ? 1 : 0;
    state.SetIterationTime(ProcessCpuSeconds() - cpu_before);
    datagrams += endpoint->GetIoCounts().DatagramsSent - sent_before;
    if (found != 0) state.SkipWithError("a silent peer answered");
  }
  g_datagrams_per_ten_attempts = datagrams / state.iterations();
  state.counters["datagrams"] = static_cast<double>(g_datagrams_per_ten_attempts);
  state.counters["cpu_us_per_datagram"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  runtime::RunSync(puncher->DisposeAsync(), kWaitLimit);
  runtime::RunSync(endpoint->DisposeAsync(), kWaitLimit);
}
BENCHMARK(BM_TenAttemptsAtFanout128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RawSendto(benchmark::State& state) {
  // As many datagrams as the attempts sent (or what their schedule sends
  // when run alone: 25 bursts of 257).
  const std::uint64_t count =
      g_datagrams_per_ten_attempts != 0 ? g_datagrams_per_ten_attempts : std::uint64_t{kAttempts} * 25 * 257;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  udp::endpoint local(asio::ip::address_v4::loopback(), 0);
  ::bind(fd, local.data(), static_cast<socklen_t>(local.size()));
  const Bytes probe(p2p::P2PPunchPacket::kSize, 0x5A);
  std::vector<udp::endpoint> destinations;
  for (int i = 0; i < kAttempts; ++i) {
    for (int port : P2PHolePuncher::CandidatePorts(kSilentBasePort, kFanout)) {
      destinations.emplace_back(SilentPeer(i).address(), static_cast<std::uint16_t>(port));
    }
  }
  std::uint64_t failed = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds();
    for (std::uint64_t n = 0; n < count; ++n) {
      const udp::endpoint& to = destinations[n % destinations.size()];
      if (::sendto(fd, probe.data(), probe.size(), 0, to.data(), static_cast<socklen_t>(to.size())) < 0) ++failed;
    }
    state.SetIterationTime(ProcessCpuSeconds() - cpu_before);
  }
  ::close(fd);
  state.counters["datagrams"] = static_cast<double>(count);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpu_us_per_datagram"] = benchmark::Counter(static_cast<double>(count * state.iterations()),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RawSendto)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Time to punch through the NAT lab, beside an established round trip ---

NatLab* TheLab(benchmark::State& state) {
  if (const auto& reason = test::NatLabUnavailableReason()) {
    state.SkipWithError(reason->c_str());
    return nullptr;
  }
  // Built once, deleted again when the program ends.
  static std::optional<NatLab> lab;
  if (!lab) lab.emplace();
  return &*lab;
}

// Every punch uses ports no router has seen before.
std::uint16_t g_next_port = 41000;

void BM_PunchThroughNatLab(benchmark::State& state) {
  NatLab* lab = TheLab(state);
  if (lab == nullptr) return;
  auto keys = RandomKeys();
  double measured_rtt = 0;
  for (auto _ : state) {
    const udp::endpoint a_at(NatLab::kHostA, g_next_port++);
    const udp::endpoint b_at(NatLab::kHostB, g_next_port++);
    auto endpoint_a = test::MakeEndpointInNamespace(lab->NamespaceOf(NatLabNode::kHostA), a_at, keys);
    auto endpoint_b = test::MakeEndpointInNamespace(lab->NamespaceOf(NatLabNode::kHostB), b_at, keys);
    auto puncher_a = P2PHolePuncher::Create(endpoint_a, 0xA);
    auto puncher_b = P2PHolePuncher::Create(endpoint_b, 0xB);
    const P2PToken token = RandomToken();
    const P2PPunchCandidate towards_b{0xB, {NatLab::kRouterBPublic, b_at.port()}, b_at, token};
    const P2PPunchCandidate towards_a{0xA, {NatLab::kRouterAPublic, a_at.port()}, a_at, token};

    const auto start = std::chrono::steady_clock::now();
    auto a = test::StartWithFreshErrors(puncher_a->PunchAsync(towards_b));
    auto b = test::StartWithFreshErrors(puncher_b->PunchAsync(towards_a));
    const std::optional<P2PPunchResult> at_a = Await(a);
    const std::optional<P2PPunchResult> at_b = Await(b);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    if (!at_a || !at_b) {
      state.SkipWithError("the punch through port-preserving NATs failed");
    } else {
      measured_rtt += std::chrono::duration<double>(at_a->RoundTripTime + at_b->RoundTripTime).count() / 2;
    }
    runtime::RunSync(puncher_a->DisposeAsync(), kWaitLimit);
    runtime::RunSync(puncher_b->DisposeAsync(), kWaitLimit);
    runtime::RunSync(endpoint_a->DisposeAsync(), kWaitLimit);
    runtime::RunSync(endpoint_b->DisposeAsync(), kWaitLimit);
  }
  // What the punchers report: from the start of an attempt to the packet
  // that completed it.
  state.counters["reported_ms"] = 1000 * measured_rtt / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PunchThroughNatLab)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A plain UDP socket inside a lab host, bound to `at`.
int LabSocket(const NatLab& lab, NatLabNode node, const udp::endpoint& at) {
  const int fd = lab.Run(node, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void BM_EstablishedFlowRoundTrip(benchmark::State& state) {
  NatLab* lab = TheLab(state);
  if (lab == nullptr) return;
  const udp::endpoint a_at(NatLab::kHostA, 43000);
  const udp::endpoint b_at(NatLab::kHostB, 43001);
  const int a = LabSocket(*lab, NatLabNode::kHostA, a_at);
  const int b = LabSocket(*lab, NatLabNode::kHostB, b_at);
  const udp::endpoint b_public(NatLab::kRouterBPublic, b_at.port());
  const udp::endpoint a_public(NatLab::kRouterAPublic, a_at.port());
  Bytes buffer(p2p::P2PPunchPacket::kSize, 0x5A);
  auto send = [&](int fd, const udp::endpoint& to) {
    ::sendto(fd, buffer.data(), buffer.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  };
  // A's packet opens its router and is dropped at B's; B's then passes both.
  send(a, b_public);
  send(b, a_public);
  const bool established = ::recv(a, buffer.data(), buffer.size(), 0) > 0;

  std::atomic<bool> stop{false};
  std::thread echo([&] {
    Bytes in(p2p::P2PPunchPacket::kSize);
    sockaddr_storage from{};
    while (!stop.load()) {
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) ::sendto(b, in.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  if (!established) state.SkipWithError("the flow between the lab's hosts did not open");
  std::uint64_t lost = 0;
  for (auto _ : state) {
    if (!established) break;
    const auto start = std::chrono::steady_clock::now();
    send(a, b_public);
    if (::recv(a, buffer.data(), buffer.size(), 0) <= 0) ++lost;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  send(a, b_public);  // wakes the echo thread (or its 5 s receive limit does)
  echo.join();
  ::close(a);
  ::close(b);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_EstablishedFlowRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
