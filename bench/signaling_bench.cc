// The signalling client against the test coordinator on loopback.
//
// RequestDirect per call from 1, 2 and 8 threads, all on one client:
//   - Direct: the peer has a (TCP) direct link, so the call only marks
//     the traffic and finds the peer connected;
//   - RelayOnly: the peer is known and reached over its relays only, so
//     the call also asks the limiter (which holds nearly every call back);
//   - UnknownPeer: the peer-table lookup alone, the anchor.
//
// Frames per second of 1272 bytes from client A through the coordinator to
// client B, over the stream relay (RelayReliable on the control stream) and
// the datagram relay, with the one-way latency of each frame (p50, p99; the
// frame carries its send time). A batch is 256 frames sent by one task as
// fast as the link takes them and received by another, so the latency is
// that of a loaded relay. The anchor is the same batch over a bare loopback
// QUIC stream link (no coordinator), measured in the same run. A datagram
// lost on the way ends the batch after a quiet second; frames/s counts the
// frames received, lost counts the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "common/bytes.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/p2p/loopback_paths.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using p2p::IP2PLink;
using p2p::P2PSignalingClient;
using p2p::P2PTrafficClass;
using p2p::P2PTransportKind;
using runtime::RunSync;

constexpr char kSecret[] = "signalling bench secret";
constexpr char kGroup[] = "bench-group";
constexpr int kBatch = 256;
constexpr std::size_t kFrameSize = 1272;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A coordinator and three registered clients: A, B (A's relay-only peer)
// and C (A's peer with a direct link).
struct Setup {
  std::shared_ptr<test::TestCoordinator> coordinator;
  std::shared_ptr<P2PSignalingClient> a, b, c;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<IP2PLink>>> a_links, b_links;
  std::shared_ptr<p2p::TcpP2PLink> direct, direct_other_end;
  std::unique_ptr<p2p::testing::LoopbackQuicPath> quic;
  std::shared_ptr<p2p::QuicP2PLink> quic_sender, quic_receiver;

  std::shared_ptr<IP2PLink> Link(bool of_a, std::uint64_t peer, P2PTransportKind kind) {
    std::lock_guard lock(mutex);
    for (const auto& [id, link] : of_a ? a_links : b_links) {
      if (id == peer && link->Kind() == kind) return link;
    }
    return nullptr;
  }
};

Setup* g_setup = nullptr;

std::shared_ptr<P2PSignalingClient> MakeClient(const std::string& peer) {
  auto options = std::make_shared<p2p::P2PConnectionOptions>();
  options->SessionId = kGroup;
  options->PeerId = peer;
  options->ClientVersion = "1.0.0";
  options->ClientPlatform = "linux-x64";
  options->TcpHolePunchingEnabled = false;
  options->ShutdownTimeout = 2s;
  return P2PSignalingClient::Create(std::move(options), quic::PreSharedKeyProvider::FromSharedSecret(kSecret));
}

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    test::TestCoordinatorOptions options;
    options.Secret = kSecret;
    s->coordinator = test::TestCoordinator::Start(std::move(options));
    s->a = MakeClient("node-a");
    s->b = MakeClient("node-b");
    s->c = MakeClient("node-c");
    s->a->LinkEstablished.Subscribe([s](std::uint64_t peer, const std::shared_ptr<IP2PLink>& link) {
      std::lock_guard lock(s->mutex);
      s->a_links.emplace_back(peer, link);
    });
    s->b->LinkEstablished.Subscribe([s](std::uint64_t peer, const std::shared_ptr<IP2PLink>& link) {
      std::lock_guard lock(s->mutex);
      s->b_links.emplace_back(peer, link);
    });
    for (const auto& client : {s->a, s->b, s->c})
      RunSync(client->ConnectAsync(s->coordinator->EndPoint(), std::nullopt), 60s);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((s->a->FindPeer(s->b->OwnId()) == nullptr || s->a->FindPeer(s->c->OwnId()) == nullptr ||
            s->Link(false, s->a->OwnId(), P2PTransportKind::QuicDatagramRelay) == nullptr) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    auto [x, y] = p2p::testing::MakeTcpSocketPair();
    s->direct = p2p::TcpP2PLink::Create(std::move(x), 131072);
    s->direct_other_end = p2p::TcpP2PLink::Create(std::move(y), 131072);
    if (auto peer = s->a->FindPeer(s->c->OwnId())) peer->SetTcpDirect(s->direct);
    s->quic = p2p::testing::LoopbackQuicPath::Create();
    s->quic_sender = p2p::QuicP2PLink::Create(s->quic->Client, s->quic->ClientStream, 131072);
    s->quic_receiver = p2p::QuicP2PLink::Create(s->quic->Server, s->quic->ServerStream, 131072);
    g_setup = s;
    return s;
  }();
  return *setup;
}

void CloseTheSetup() {
  if (g_setup == nullptr) return;
  RunSync(
      [](Setup* s) -> asio::awaitable<void> {
        co_await s->direct->DisposeAsync();
        co_await s->direct_other_end->DisposeAsync();
        for (const auto& client : {s->a, s->b, s->c}) co_await client->DisposeAsync();
      }(g_setup),
      60s);
  g_setup->quic.reset();
  g_setup->coordinator->Dispose();
}

// --- RequestDirect ---

void RequestDirectLoop(benchmark::State& state, std::uint64_t peer) {
  P2PSignalingClient& client = *TheSetup().a;
  for (auto _ : state) client.RequestDirect(peer);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RequestDirect_Direct(benchmark::State& state) {
  Setup& s = TheSetup();
  auto peer = s.a->FindPeer(s.c->OwnId());
  if (peer == nullptr || !peer->HasDirect()) {
    state.SkipWithError("the peer has no direct link");
    return;
  }
  RequestDirectLoop(state, s.c->OwnId());
}
BENCHMARK(BM_RequestDirect_Direct)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RequestDirect_RelayOnly(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.a->FindPeer(s.b->OwnId()) == nullptr) {
    state.SkipWithError("the peer is not known");
    return;
  }
  RequestDirectLoop(state, s.b->OwnId());
}
BENCHMARK(BM_RequestDirect_RelayOnly)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RequestDirect_UnknownPeer(benchmark::State& state) {
  TheSetup();
  RequestDirectLoop(state, 0x5555);
}
BENCHMARK(BM_RequestDirect_UnknownPeer)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// --- Frames through the coordinator ---

struct Batch {
  std::uint64_t frames = 0;
  std::vector<std::int64_t> latencies_ns;
};

asio::awaitable<Batch> BatchAsync(std::shared_ptr<IP2PLink> from, std::shared_ptr<IP2PLink> to) {
  Batch batch;
  runtime::TaskGroup sender;
  sender.Spawn(runtime::ThreadPool::Instance().MakeStrand(),
               [](std::shared_ptr<IP2PLink> from) -> asio::awaitable<void> {
                 Bytes frame(kFrameSize, 0x5A);
                 for (int i = 0; i < kBatch; ++i) {
                   const std::int64_t now = NowNs();
                   std::memcpy(frame.data(), &now, sizeof now);
                   co_await from->SendAsync(frame, P2PTrafficClass::Bulk);
                 }
               }(from));
  runtime::CancellationSource quiet;
  for (int i = 0; i < kBatch; ++i) {
    quiet.CancelAfter(1s);
    std::int64_t sent = 0;
    try {
      p2p::P2PReceiveResult result = co_await to->ReceiveAsync(quiet.Token());
      const MutableByteSpan bytes = result.Memory();
      if (bytes.size() >= sizeof sent) std::memcpy(&sent, bytes.data(), sizeof sent);
      result.Dispose();
    } catch (const OperationCanceledError&) {
      break;
    }
    batch.latencies_ns.push_back(NowNs() - sent);
    ++batch.frames;
  }
  co_await sender.WaitAsync();
  co_return batch;
}

void MeasureFrames(benchmark::State& state, const std::shared_ptr<IP2PLink>& from,
                   const std::shared_ptr<IP2PLink>& to) {
  if (from == nullptr || to == nullptr) {
    state.SkipWithError("the links are missing");
    return;
  }
  RunSync(BatchAsync(from, to), 60s);  // warm up
  std::uint64_t frames = 0;
  std::uint64_t sent = 0;
  std::vector<std::int64_t> latencies;
  for (auto _ : state) {
    Batch batch = RunSync(BatchAsync(from, to), 60s);
    frames += batch.frames;
    sent += kBatch;
    latencies.insert(latencies.end(), batch.latencies_ns.begin(), batch.latencies_ns.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return static_cast<double>(latencies[index]) / 1000.0;
  };
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - frames);
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * kFrameSize));
}

void BM_Frames_StreamRelay(benchmark::State& state) {
  Setup& s = TheSetup();
  MeasureFrames(state, s.Link(true, s.b->OwnId(), P2PTransportKind::QuicRelay),
                s.Link(false, s.a->OwnId(), P2PTransportKind::QuicRelay));
}
BENCHMARK(BM_Frames_StreamRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Frames_DatagramRelay(benchmark::State& state) {
  Setup& s = TheSetup();
  MeasureFrames(state, s.Link(true, s.b->OwnId(), P2PTransportKind::QuicDatagramRelay),
                s.Link(false, s.a->OwnId(), P2PTransportKind::QuicDatagramRelay));
}
BENCHMARK(BM_Frames_DatagramRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Frames_Anchor_LoopbackQuicStream(benchmark::State& state) {
  Setup& s = TheSetup();
  MeasureFrames(state, s.quic_sender, s.quic_receiver);
}
BENCHMARK(BM_Frames_Anchor_LoopbackQuicStream)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) { return morvane::bench::RunBenchmarksThenClose(argc, argv, morvane::CloseTheSetup); }
