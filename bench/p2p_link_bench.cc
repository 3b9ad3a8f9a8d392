// Frames per second and heap allocations per frame of each link kind on
// loopback, at 64, 1272 and 65536 bytes (datagram links only up to their
// limit), each beside a reference measured in the same run:
//   - TCP link (one gather write per frame) against the same framing sent
//     as two writes, the prefix and then the frame, on a plain socket; both
//     report TCP segments per frame (tcpi_segs_out of the sending socket);
//   - QUIC stream link against the bare stream carrying the same bytes;
//   - QUIC datagram link against the bare connection's datagrams;
//   - relay link (deliver, then receive: a copy into a pooled buffer and a
//     queue hand-over) against the bare copy into a pooled buffer.
// A batch is 256 frames sent by one task and received by another; the
// allocation count covers the whole process while the batch runs (both
// ends, every loop, the pool's threads) and is divided by its frames.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include <asio/write.hpp>

#include "bench/allocation_counter.h"
#include "bench/bench_main.h"
#include "common/bytes.h"
#include "p2p/links/p2p_relay_link.h"
#include "p2p/links/quic_datagram_p2p_link.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/loopback_paths.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using p2p::IP2PLink;
using p2p::P2PTrafficClass;
using runtime::RunSync;

constexpr int kBatch = 256;
constexpr std::int32_t kMaximum = 131072;

struct Paths {
  std::unique_ptr<p2p::testing::LoopbackQuicPath> quic;
  std::shared_ptr<p2p::QuicP2PLink> quic_sender, quic_receiver;
  std::shared_ptr<p2p::QuicDatagramP2PLink> datagram_sender, datagram_receiver;
  std::shared_ptr<p2p::TcpP2PLink> tcp_sender, tcp_receiver;
  int tcp_sender_fd = -1;
  // The two-writes reference: a plain socket feeding a TCP link.
  std::unique_ptr<tcp::socket> plain_sender;
  std::shared_ptr<p2p::TcpP2PLink> plain_receiver;
  std::shared_ptr<p2p::P2PRelayLink> relay;
};

Paths* g_paths = nullptr;

Paths& ThePaths() {
  static Paths* paths = [] {
    auto* p = new Paths;
    p->quic = p2p::testing::LoopbackQuicPath::Create();
    p->quic_sender = p2p::QuicP2PLink::Create(p->quic->Client, p->quic->ClientStream, kMaximum);
    p->quic_receiver = p2p::QuicP2PLink::Create(p->quic->Server, p->quic->ServerStream, kMaximum);
    p->datagram_sender = p2p::QuicDatagramP2PLink::Create(p->quic->Client, p2p::P2PTransportKind::Quic, false);
    p->datagram_receiver = p2p::QuicDatagramP2PLink::Create(p->quic->Server, p2p::P2PTransportKind::Quic, false);
    auto [a, b] = p2p::testing::MakeTcpSocketPair();
    p->tcp_sender_fd = a->native_handle();
    p->tcp_sender = p2p::TcpP2PLink::Create(std::move(a), kMaximum);
    p->tcp_receiver = p2p::TcpP2PLink::Create(std::move(b), kMaximum);
    auto [c, d] = p2p::testing::MakeTcpSocketPair();
    c->set_option(tcp::no_delay(true));
    p->plain_sender = std::move(c);
    p->plain_receiver = p2p::TcpP2PLink::Create(std::move(d), kMaximum);
    p->relay =
        p2p::P2PRelayLink::Create("relay-stream-bench", p2p::P2PTransportKind::QuicRelay, kMaximum, kBatch, nullptr);
    g_paths = p;
    return p;
  }();
  return *paths;
}

void CloseThePaths() {
  if (g_paths == nullptr) return;
  RunSync(
      [](Paths* p) -> asio::awaitable<void> {
        co_await p->tcp_sender->DisposeAsync();
        co_await p->tcp_receiver->DisposeAsync();
        co_await p->plain_receiver->DisposeAsync();
        co_await p->relay->DisposeAsync();
        co_await p->datagram_sender->DisposeAsync();
        co_await p->datagram_receiver->DisposeAsync();
      }(g_paths),
      60s);
  g_paths->plain_sender.reset();
  g_paths->quic.reset();
}

// Segments the socket has sent: tcpi_segs_out of the kernel's tcp_info,
// which the C library's shorter copy of the struct (the one Asio pulls in)
// does not show; it sits at byte 136 of the kernel's layout.
std::uint64_t SegmentsOut(int fd) {
  constexpr std::size_t kSegsOutOffset = 136;
  std::uint8_t info[256] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) != 0 || length < kSegsOutOffset + 4) return 0;
  std::uint32_t segments = 0;
  std::memcpy(&segments, info + kSegsOutOffset, sizeof segments);
  return segments;
}

struct Batch {
  std::uint64_t allocations = 0;
  std::uint64_t frames = 0;
};

void Report(benchmark::State& state, const Batch& total) {
  state.counters["allocs/frame"] =
      total.frames == 0 ? 0 : static_cast<double>(total.allocations) / static_cast<double>(total.frames);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(total.frames), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(total.frames));
}

// Sends `count` frames with `send` on its own task and receives them with
// `receive` on this one; counts allocations across both. A datagram lost
// on the way ends the batch after a quiet second (the frames counted are
// those received).
template <typename Send, typename Receive>
asio::awaitable<Batch> BatchAsync(int count, Send send, Receive receive) {
  Batch batch;
  const std::uint64_t before = bench::Allocations();
  runtime::TaskGroup sender;
  sender.Spawn(runtime::ThreadPool::Instance().MakeStrand(), [](Send send, int count) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) co_await send();
  }(send, count));
  runtime::CancellationSource quiet;
  for (int i = 0; i < count; ++i) {
    quiet.CancelAfter(1s);
    try {
      co_await receive(quiet.Token());
    } catch (const OperationCanceledError&) {
      break;
    }
    ++batch.frames;
  }
  co_await sender.WaitAsync();
  batch.allocations = bench::Allocations() - before;
  co_return batch;
}

// Every frame the run sent, the warm-up batch included (segments are
// counted from before it).
double Frames(const benchmark::State& state) {
  return static_cast<double>(kBatch) * static_cast<double>(state.iterations() + 1);
}

template <typename MakeBatch>
void Measure(benchmark::State& state, MakeBatch make_batch) {
  RunSync(make_batch(), 60s);  // warm up: the pools reach their size
  Batch total;
  for (auto _ : state) {
    Batch batch = RunSync(make_batch(), 60s);
    total.allocations += batch.allocations;
    total.frames += batch.frames;
  }
  Report(state, total);
}

asio::awaitable<void> ReceiveOneAsync(std::shared_ptr<IP2PLink> link, runtime::CancellationToken cancel) {
  p2p::P2PReceiveResult result = co_await link->ReceiveAsync(std::move(cancel));
  benchmark::DoNotOptimize(result.Length());
}

// --- TCP ---

void BM_TcpLink_GatherWrite(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::uint64_t segments_before = SegmentsOut(p.tcp_sender_fd);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.tcp_sender->SendAsync(frame, P2PTrafficClass::Bulk); },
        [&](runtime::CancellationToken c) { return ReceiveOneAsync(p.tcp_receiver, std::move(c)); });
  });
  state.counters["segments/frame"] =
      static_cast<double>(SegmentsOut(p.tcp_sender_fd) - segments_before) / Frames(state);
}
BENCHMARK(BM_TcpLink_GatherWrite)->Arg(64)->Arg(1272)->Arg(65536)->UseRealTime();

asio::awaitable<void> TwoWritesAsync(tcp::socket& socket, const Bytes& frame) {
  std::uint8_t prefix[4];
  WriteU32BE(prefix, static_cast<std::uint32_t>(frame.size()));
  co_await asio::async_write(socket, asio::buffer(prefix), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
}

void BM_Reference_TcpTwoWrites(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  const int fd = p.plain_sender->native_handle();
  const std::uint64_t segments_before = SegmentsOut(fd);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return TwoWritesAsync(*p.plain_sender, frame); },
        [&](runtime::CancellationToken c) { return ReceiveOneAsync(p.plain_receiver, std::move(c)); });
  });
  state.counters["segments/frame"] = static_cast<double>(SegmentsOut(fd) - segments_before) / Frames(state);
}
BENCHMARK(BM_Reference_TcpTwoWrites)->Arg(64)->Arg(1272)->Arg(65536)->UseRealTime();

// --- QUIC stream ---

void BM_QuicStreamLink(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.quic_sender->SendAsync(frame, P2PTrafficClass::Bulk); },
        [&](runtime::CancellationToken c) { return ReceiveOneAsync(p.quic_receiver, std::move(c)); });
  });
}
BENCHMARK(BM_QuicStreamLink)->Arg(64)->Arg(1272)->Arg(65536)->UseRealTime();

asio::awaitable<void> ReadRawAsync(quic::QuicStream& stream, std::size_t bytes, runtime::CancellationToken cancel) {
  static thread_local std::vector<std::uint8_t> sink(128 * 1024);
  for (std::size_t read = 0; read < bytes;) {
    read += co_await stream.ReadAsync(MutableByteSpan(sink).first(bytes - read), cancel);
  }
}

// The same bytes (prefix included) written and read on the bare stream.
void BM_Reference_QuicStream(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)) + 4, 0x5A);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.quic->ClientStream->WriteAsync(frame); },
        [&](runtime::CancellationToken c) { return ReadRawAsync(*p.quic->ServerStream, frame.size(), std::move(c)); });
  });
}
BENCHMARK(BM_Reference_QuicStream)->Arg(64)->Arg(1272)->Arg(65536)->UseRealTime();

// --- QUIC datagram ---

// In windows the queues can hold, so that nothing is dropped.
void BM_QuicDatagramLink(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.datagram_sender->SendAsync(frame, P2PTrafficClass::Normal); },
        [&](runtime::CancellationToken c) { return ReceiveOneAsync(p.datagram_receiver, std::move(c)); });
  });
}
BENCHMARK(BM_QuicDatagramLink)->Arg(64)->Arg(1272)->UseRealTime();

asio::awaitable<void> ReceiveRawDatagramAsync(quic::QuicConnection& connection, runtime::CancellationToken cancel) {
  quic::QuicDatagram datagram = co_await connection.ReceiveDatagramAsync(std::move(cancel));
  benchmark::DoNotOptimize(datagram.Memory().size());
}

void BM_Reference_QuicDatagram(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.quic->Client->SendDatagramAsync(frame); },
        [&](runtime::CancellationToken c) { return ReceiveRawDatagramAsync(*p.quic->Server, std::move(c)); });
  });
}
BENCHMARK(BM_Reference_QuicDatagram)->Arg(64)->Arg(1272)->UseRealTime();

// --- Relay ---

void BM_RelayLink(benchmark::State& state) {
  Paths& p = ThePaths();
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  Measure(state, [&] {
    return BatchAsync(
        kBatch, [&]() { return p.relay->DeliverAsync(frame); },
        [&](runtime::CancellationToken c) { return ReceiveOneAsync(p.relay, std::move(c)); });
  });
}
BENCHMARK(BM_RelayLink)->Arg(64)->Arg(1272)->Arg(65536)->UseRealTime();

void BM_Reference_PooledCopy(benchmark::State& state) {
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::uint64_t frames = 0;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    p2p::P2POwnedBuffer copy = p2p::P2POwnedBuffer::CopyFrom(frame);
    benchmark::DoNotOptimize(copy.Memory().data());
    ++frames;
  }
  Report(state, Batch{bench::Allocations() - before, frames});
}
BENCHMARK(BM_Reference_PooledCopy)->Arg(64)->Arg(1272)->Arg(65536);

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) { return morvane::bench::RunBenchmarksThenClose(argc, argv, morvane::CloseThePaths); }
