// Cost per frame of the multipath session's send paths, with links that
// cost next to nothing themselves, so that what is measured is the session:
//   - an unreliable frame on the fast path (a direct datagram link that
//     queues at once), with 2 and 6 links attached;
//   - a reliable frame on a stream link whose far end acknowledges it at
//     once (the acknowledgement is processed by the session's receive
//     loop), with 2 and 6 links;
//   - the fast path from 8 threads at once to one peer (the peer's lock).
// Heap allocations are counted over the whole process while a batch runs and
// divided by its frames; the goal for the unreliable path is 0. The
// reference beside them is the frame encoding alone (one pooled buffer
// rented, written and returned), which every frame pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "p2p/links/ip2p_fast_send_link.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_decoded_frame.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/session/p2p_multipath_session.h"
#include "runtime/async_queue.h"
#include "runtime/thread_pool.h"

namespace morvane {
namespace {

using p2p::P2PDeliveryMode;
using p2p::P2PFrameCodec;
using p2p::P2PFrameType;
using p2p::P2PTrafficClass;
using p2p::P2PTransportKind;

constexpr int kBatch = 1024;
constexpr std::size_t kPayloadSize = 1200;

// A link that drops what it is given; a reliable data frame is answered at
// once with its acknowledgement, as if the peer had received it.
class SinkLink final : public p2p::IP2PLink, public p2p::IP2PFastSendLink {
 public:
  SinkLink(std::string id, P2PTransportKind kind, bool reliable, std::uint64_t session, std::uint64_t local,
           std::uint64_t remote)
      : id_(std::move(id)), kind_(kind), reliable_(reliable), session_(session), local_(local), remote_(remote) {}

  const std::string& Id() const noexcept override { return id_; }
  P2PTransportKind Kind() const noexcept override { return kind_; }
  std::optional<p2p::IpEndPoint> LocalEndPoint() const override { return std::nullopt; }
  std::optional<p2p::IpEndPoint> RemoteEndPoint() const override { return std::nullopt; }
  bool IsReliable() const noexcept override { return reliable_; }
  bool IsConnected() const noexcept override { return !disposed_.load(std::memory_order_relaxed); }
  std::int32_t MaximumPacketSize() const noexcept override { return 65536 + 56; }
  runtime::OneShot<void>& Closed() noexcept override { return closed_; }

  bool TrySend(ByteSpan frame, P2PTrafficClass) override {
    benchmark::DoNotOptimize(frame.data());
    return !reliable_;
  }
  asio::awaitable<void> SendAsync(ByteSpan frame, P2PTrafficClass, runtime::CancellationToken) override {
    p2p::P2PDecodedFrame decoded;
    if (P2PFrameCodec::TryDecode(frame, decoded) && decoded.Type == P2PFrameType::Data &&
        decoded.DeliveryMode == P2PDeliveryMode::Reliable) {
      p2p::P2POwnedBuffer ack =
          P2PFrameCodec::Encode(P2PFrameType::Ack, P2PDeliveryMode::Unreliable, P2PTrafficClass::Interactive, session_,
                                remote_, local_, 0, decoded.Sequence, {});
      const auto length = ack.Length();
      inbound_.TryWrite(p2p::P2PReceiveResult(std::move(ack), length, 0));
    }
    co_return;
  }
  asio::awaitable<p2p::P2PReceiveResult> ReceiveAsync(runtime::CancellationToken cancel) override {
    co_return co_await inbound_.ReadAsync(std::move(cancel));
  }
  asio::awaitable<void> DisposeAsync() override {
    disposed_ = true;
    inbound_.CompleteWriting();
    closed_.TrySetResult();
    co_return;
  }

 private:
  const std::string id_;
  const P2PTransportKind kind_;
  const bool reliable_;
  const std::uint64_t session_, local_, remote_;
  std::atomic<bool> disposed_{false};
  runtime::OneShot<void> closed_;
  runtime::AsyncQueue<p2p::P2PReceiveResult> inbound_;
};

struct Fixture {
  explicit Fixture(int links) {
    auto options = std::make_shared<p2p::P2PConnectionOptions>();
    options->SessionId = "bench";
    options->PeerId = "node-a";
    session = p2p::P2PMultipathSession::Create(options);
    remote = P2PFrameCodec::HashIdentifier("node-b");
    const P2PTransportKind kinds[] = {
        P2PTransportKind::Quic,      P2PTransportKind::QuicRelay, P2PTransportKind::QuicDatagramRelay,
        P2PTransportKind::TcpDirect, P2PTransportKind::Quic,      P2PTransportKind::QuicRelay};
    for (int i = 0; i < links; ++i) {
      // Link 0 is the direct datagram link, link 4 the direct stream link.
      const bool reliable = i != 0 && kinds[i] != P2PTransportKind::QuicDatagramRelay;
      session->AddLink(remote, std::make_shared<SinkLink>("link-" + std::to_string(i), kinds[i], reliable,
                                                          session->SessionHash(), session->LocalPeerId(), remote));
    }
  }
  ~Fixture() { runtime::RunSync(session->DisposeAsync()); }

  std::shared_ptr<p2p::P2PMultipathSession> session;
  std::uint64_t remote = 0;
};

// Sends a batch and returns the allocations it made.
asio::awaitable<std::uint64_t> SendBatch(p2p::P2PMultipathSession& session, std::uint64_t remote, P2PDeliveryMode mode,
                                         const Bytes& payload) {
  const std::uint64_t before = bench::Allocations();
  for (int i = 0; i < kBatch; ++i) {
    co_await session.SendAsync(remote, payload, mode, P2PTrafficClass::Normal);
  }
  co_return bench::Allocations() - before;
}

void RunSession(benchmark::State& state, P2PDeliveryMode mode) {
  Fixture fixture(static_cast<int>(state.range(0)));
  const Bytes payload(kPayloadSize, 0x42);
  // Warm the pools and the coroutine frame caches.
  runtime::RunSync(SendBatch(*fixture.session, fixture.remote, mode, payload));
  std::uint64_t allocations = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    allocations += runtime::RunSync(SendBatch(*fixture.session, fixture.remote, mode, payload));
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  state.counters["ns/frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReferenceEncodeOnly(benchmark::State& state) {
  const Bytes payload(kPayloadSize, 0x42);
  const std::uint64_t before = bench::Allocations();
  std::int64_t frames = 0;
  for (auto _ : state) {
    p2p::P2POwnedBuffer frame = P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Unreliable,
                                                      P2PTrafficClass::Normal, 1, 2, 3, 0, 0, payload);
    benchmark::DoNotOptimize(frame.Memory().data());
    ++frames;
  }
  state.SetItemsProcessed(frames);
  state.counters["allocs/frame"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(std::max<std::int64_t>(frames, 1));
  state.counters["ns/frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UnreliableFastPath(benchmark::State& state) { RunSession(state, P2PDeliveryMode::Unreliable); }
void BM_ReliablePath(benchmark::State& state) { RunSession(state, P2PDeliveryMode::Reliable); }

Fixture* g_shared = nullptr;

void BM_FastPathFromEightThreads(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = new Fixture(6);
  const Bytes payload(kPayloadSize, 0x42);
  std::int64_t frames = 0;
  for (auto _ : state) {
    runtime::RunSync(SendBatch(*g_shared->session, g_shared->remote, P2PDeliveryMode::Unreliable, payload));
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  if (state.thread_index() == 0) {
    delete g_shared;
    g_shared = nullptr;
  }
}

BENCHMARK(BM_ReferenceEncodeOnly);
BENCHMARK(BM_UnreliableFastPath)->Arg(2)->Arg(6)->UseRealTime();
BENCHMARK(BM_ReliablePath)->Arg(2)->Arg(6)->UseRealTime();
BENCHMARK(BM_FastPathFromEightThreads)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace morvane

BENCHMARK_MAIN();
