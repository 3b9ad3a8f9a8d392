// The whole packet road in one process: device -> tunnel -> session -> an
// in-memory datagram link pair (fast path) -> session -> tunnel -> device,
// at 64, 1200, 1201, 9000 and 65535 bytes. Reports packets per second and
// heap allocations per packet (counted at malloc level over the whole
// process while a batch crosses; the devices allocate nothing themselves).
// The reference in the same run is the session alone carrying 1200-byte
// unreliable frames over the same link pair.
//
// Where the allocations come from: with MORVANE_BENCH_ALLOCATION_SITES=PREFIX
// in the environment, BM_Pipeline writes the call stack of every allocation
// counted while its measured batches cross to PREFIX-<length>.txt (the
// reference to PREFIX-session.txt), one line per
// allocation: the return addresses inside this executable as hex offsets
// (for `addr2line -f -C -i -e morvane_bench_tunnel`), "-" for one elsewhere.
//
// Head of line: one read pump serves every peer, and a packet for a peer
// whose only link has stalled waits in that peer's own send queue, so it
// must not hold up the packets behind it for other peers. BM_HeadOfLine
// measures how long a packet to a healthy peer waits behind one packet to a
// stalled peer (goal: well under 1 ms; with one sequential send it was the
// 3 s send time-out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/allocation_sites.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/session/p2p_multipath_session.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"
#include "runtime/async_queue.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/scripted_p2p_link.h"
#include "testing/packet_forge.h"

namespace morvane {
namespace {

using bench::AllocationSites;
using p2p::P2PDeliveryMode;
using p2p::P2PTrafficClass;
using p2p::testing::LinkSendAction;
using p2p::testing::ScriptedP2PLink;

// Reads hand out one fixed packet per token queued (without waiting while
// tokens are queued, as the TUN device reads); writes count down what
// the benchmark expects and wake it when the last has arrived: the benchmark
// thread waits for a batch on a condition variable, so its own waiting
// allocates nothing and takes no pool thread.
// Nothing allocates once the queues' rings have grown.
class BenchDevice final : public p2p::IP2PTunDevice {
 public:
  void SetPacket(Bytes packet) { packet_ = std::move(packet); }
  void Feed(int count) {
    for (int i = 0; i < count; ++i) reads_.TryWrite(1);
  }
  // The next `count` writes complete one batch.
  void Expect(int count) {
    {
      std::lock_guard lock(mutex_);
      written_ = false;
    }
    expected_.store(count, std::memory_order_release);
  }
  // Blocks the calling (benchmark) thread until the expected writes have arrived.
  void WaitWritten() {
    std::unique_lock lock(mutex_);
    batch_written_.wait(lock, [this] { return written_; });
  }

  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    co_await reads_.ReadAsync(token);
    co_return Read(buffer);
  }
  // A packet already queued is read without waiting, as from the TUN device.
  int TryRead(MutableByteSpan buffer) override { return reads_.TryRead() ? Read(buffer) : 0; }
  // Takes every packet without waiting, as the TUN device does while its
  // batch has room.
  bool TryWriteLater(ByteSpan packet) override {
    Written(packet);
    return true;
  }
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken) override {
    Written(packet);
    co_return;
  }
  asio::awaitable<void> DisposeAsync() override {
    reads_.CompleteWriting();
    co_return;
  }

 private:
  int Read(MutableByteSpan buffer) const {
    std::memcpy(buffer.data(), packet_.data(), packet_.size());
    return static_cast<int>(packet_.size());
  }
  void Written(ByteSpan packet) {
    benchmark::DoNotOptimize(packet.data());
    if (expected_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mutex_);
    written_ = true;
    batch_written_.notify_one();
  }

  Bytes packet_;
  runtime::AsyncQueue<int> reads_;
  std::atomic<int> expected_{0};
  std::mutex mutex_;
  std::condition_variable batch_written_;
  bool written_ = false;  // under mutex_
};

struct Node {
  explicit Node(const char* peer) {
    auto options = std::make_shared<p2p::P2PConnectionOptions>();
    options->SessionId = "bench";
    options->PeerId = peer;
    session = p2p::P2PMultipathSession::Create(options);
  }
  void StartTunnel() {
    tunnel = p2p::P2PTunMultipathTunnel::Create(device, session, router);
    tunnel->Start();
  }
  ~Node() {
    if (tunnel) runtime::RunSync(tunnel->DisposeAsync());
    runtime::RunSync(session->DisposeAsync());
  }
  std::shared_ptr<p2p::P2PMultipathSession> session;
  std::shared_ptr<BenchDevice> device = std::make_shared<BenchDevice>();
  std::shared_ptr<p2p::P2PIpv4PacketRouter> router = std::make_shared<p2p::P2PIpv4PacketRouter>();
  std::shared_ptr<p2p::P2PTunMultipathTunnel> tunnel;
};

ScriptedP2PLink::Options DatagramLink() {
  ScriptedP2PLink::Options options;
  options.Link.Id = "datagram";
  options.Link.Kind = p2p::P2PTransportKind::Quic;
  options.Link.IsReliable = false;
  options.Link.MaximumPacketSize = 1400;
  options.Link.QueueCapacity = 8192;
  options.FastSend = true;
  options.RecordFrames = false;
  return options;
}

std::shared_ptr<ScriptedP2PLink> Join(Node& a, Node& b) {
  auto [a_end, b_end] = ScriptedP2PLink::CreatePair(DatagramLink());
  a.session->AddLink(b.session->LocalPeerId(), a_end);
  b.session->AddLink(a.session->LocalPeerId(), b_end);
  return a_end;
}

// Runs `batch` until the pools, rings and frame caches have grown and the
// sessions' upkeep has made its first rounds: their snapshot lists take their
// memory once, in the first round, which is not what a packet costs.
template <typename Batch>
void WarmUp(Batch batch) {
  const auto until = std::chrono::steady_clock::now() +
                     2 * p2p::P2PMultipathSession::MaintenancePeriod(p2p::P2PConnectionOptions{}.RetransmitTimeout);
  do {
    batch();
  } while (std::chrono::steady_clock::now() < until);
}

std::uint64_t CrossBatch(Node& from, Node& to, int count) {
  AllocationSites::Resume();
  const std::uint64_t before = bench::Allocations();
  to.device->Expect(count);
  from.device->Feed(count);
  to.device->WaitWritten();
  const std::uint64_t after = bench::Allocations();
  AllocationSites::Pause();
  return after - before;
}

void BM_Pipeline(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const int batch = length > 9000 ? 16 : 256;
  Node a("node-a");
  Node b("node-b");
  Join(a, b);
  a.router->SetRoute(asio::ip::make_address("10.77.0.2"), b.session->LocalPeerId());
  a.device->SetPacket(
      test::PacketForge::Ipv4("10.77.0.1", "10.77.0.2").Udp(4000, 5000).PayloadSize(length - 28).Build());
  a.StartTunnel();
  b.StartTunnel();
  WarmUp([&] { CrossBatch(a, b, batch); });
  const char* sites = AllocationSites::Prefix();
  if (sites != nullptr) AllocationSites::Start();
  std::uint64_t allocations = 0;
  std::int64_t packets = 0;
  for (auto _ : state) {
    allocations += CrossBatch(a, b, batch);
    packets += batch;
  }
  if (sites != nullptr) {
    AllocationSites::Stop();
    AllocationSites::Write(std::string(sites) + "-" + std::to_string(length) + ".txt");
  }
  state.SetItemsProcessed(packets);
  state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["drops"] = static_cast<double>(a.tunnel->DroppedPackets() + b.tunnel->DroppedPackets());
}

asio::awaitable<std::uint64_t> SessionBatch(Node& from, Node& to, const Bytes& payload, int count) {
  AllocationSites::Resume();
  const std::uint64_t before = bench::Allocations();
  const std::uint64_t peer = to.session->LocalPeerId();
  for (int i = 0; i < count; ++i) {
    co_await from.session->SendAsync(peer, payload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal);
    p2p::P2PMessage message = co_await to.session->InboundMessages().ReadAsync();
    benchmark::DoNotOptimize(message.Length());
  }
  const std::uint64_t after = bench::Allocations();
  AllocationSites::Pause();
  co_return after - before;
}

void BM_ReferenceSessionOnly(benchmark::State& state) {
  Node a("node-a");
  Node b("node-b");
  Join(a, b);
  const Bytes payload(1200, 0x42);
  WarmUp([&] { runtime::RunSync(SessionBatch(a, b, payload, 256)); });
  const char* sites = AllocationSites::Prefix();
  if (sites != nullptr) AllocationSites::Start();
  std::uint64_t allocations = 0;
  std::int64_t packets = 0;
  for (auto _ : state) {
    allocations += runtime::RunSync(SessionBatch(a, b, payload, 256));
    packets += 256;
  }
  if (sites != nullptr) {
    AllocationSites::Stop();
    AllocationSites::Write(std::string(sites) + "-session.txt");
  }
  state.SetItemsProcessed(packets);
  state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
}

void BM_HeadOfLine(benchmark::State& state) {
  Node a("node-a");
  Node b("node-b");
  Node c("node-c");
  Join(a, b);
  std::shared_ptr<ScriptedP2PLink> to_c = Join(a, c);
  to_c->SetAction(LinkSendAction::Block);
  to_c->SetFastSendAccepts(false);
  // Both peers' packets come from one device: alternate destinations.
  a.router->SetRoute(asio::ip::make_address("10.77.0.2"), b.session->LocalPeerId());
  a.router->SetRoute(asio::ip::make_address("10.77.0.3"), c.session->LocalPeerId());
  class TwoPackets final : public p2p::IP2PTunDevice {
   public:
    std::atomic<int> next{0};
    runtime::AsyncQueue<int> reads;
    Bytes to_c = test::PacketForge::Ipv4("10.77.0.1", "10.77.0.3").Udp(1, 2).PayloadSize(100).Build();
    Bytes to_b = test::PacketForge::Ipv4("10.77.0.1", "10.77.0.2").Udp(1, 2).PayloadSize(100).Build();
    asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
      co_await reads.ReadAsync(token);
      const Bytes& packet = next.fetch_add(1) % 2 == 0 ? to_c : to_b;
      std::memcpy(buffer.data(), packet.data(), packet.size());
      co_return static_cast<int>(packet.size());
    }
    asio::awaitable<void> WriteAsync(ByteSpan, runtime::CancellationToken) override { co_return; }
    asio::awaitable<void> DisposeAsync() override {
      reads.CompleteWriting();
      co_return;
    }
  };
  auto device = std::make_shared<TwoPackets>();
  auto tunnel = p2p::P2PTunMultipathTunnel::Create(device, a.session, a.router);
  tunnel->Start();
  double total_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    device->reads.TryWrite(1);  // the packet to the stalled peer
    device->reads.TryWrite(1);  // the packet to the healthy one, behind it
    p2p::P2PMessage message = runtime::RunSync(b.session->InboundMessages().ReadAsync(), std::chrono::seconds(30));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["delay_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["drops"] = static_cast<double>(tunnel->DroppedPackets());
  runtime::RunSync(tunnel->DisposeAsync());
}

BENCHMARK(BM_ReferenceSessionOnly)->UseRealTime();
BENCHMARK(BM_Pipeline)->Arg(64)->Arg(1200)->Arg(1201)->Arg(9000)->Arg(65535)->UseRealTime();
BENCHMARK(BM_HeadOfLine)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
