// Heap allocations per packet of the transport in the steady state: one
// connection between two shared endpoints on loopback sockets, with the
// coordinator connection's options, carrying datagrams or stream data. The
// count covers the whole process (both ends, every loop and the pool's
// threads) while a batch is in flight, divided by the packets of the batch;
// the goal is 0. A batch's first stretch (the first window of datagrams, the
// first MiB of stream data) is counted apart, as allocations per batch start:
// the batch enters the pool from the benchmark's own thread and the loops wake
// from idle there, which is a burst's cost, not a packet's. Allocations are
// counted at malloc level (see bench/allocation_counter.h). A plain UDP send
// and receive of the same size runs beside it as the reference.
//
// Where the allocations come from: with MORVANE_BENCH_ALLOCATION_SITES=PREFIX
// in the environment, the call stacks of the allocations counted in the
// measured batches go to PREFIX-datagram.txt and PREFIX-stream.txt (see
// bench/allocation_sites.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "bench/allocation_counter.h"
#include "bench/allocation_sites.h"
#include "bench/bench_main.h"
#include "common/secret_bytes.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/quic_stream.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using bench::AllocationSites;
using quic::QuicConnection;
using quic::QuicSharedUdpEndpoint;
using runtime::RunSync;

constexpr int kMaxUdpPayload = 1400;
// What one STREAM packet carries at most.
constexpr std::size_t kStreamPacketPayload = kMaxUdpPayload - 128;
constexpr std::size_t kDatagramSize = 1200;
// The coordinator link's socket buffers and server limits.
const test::LoopbackEndpointSettings kEndpointSettings{8 * 1024 * 1024, 256, 6144, std::chrono::seconds(8)};

// One connection, made once for the whole binary.
struct Link {
  std::shared_ptr<quic::PreSharedKeyProvider> keys;
  std::shared_ptr<QuicSharedUdpEndpoint> server_endpoint, client_endpoint;
  std::shared_ptr<QuicConnection> client, server;
  std::shared_ptr<quic::QuicStream> client_stream, server_stream;
  // The stream writer's strand, made once: making one allocates.
  runtime::ThreadPool::StrandType writer_strand = runtime::ThreadPool::Instance().MakeStrand();
};

Link* g_link = nullptr;

Link& TheLink() {
  static Link* link = [] {
    auto* l = new Link;
    Bytes secret(32);
    FillRandom(secret);
    l->keys = std::make_shared<quic::PreSharedKeyProvider>(secret);
    l->server_endpoint = test::MakeLoopbackEndpoint(l->keys, kEndpointSettings);
    l->client_endpoint = test::MakeLoopbackEndpoint(l->keys, kEndpointSettings);
    auto options = std::make_shared<quic::QuicClientOptions>();
    test::ApplyLinkOptions(*options, l->keys, kEndpointSettings.ShutdownTimeout);
    options->RemoteEndPoint = l->server_endpoint->LocalEndPoint();
    options->ServerName = "p2p-coordinator";
    RunSync(
        [](Link* l, std::shared_ptr<quic::QuicClientOptions> options) -> asio::awaitable<void> {
          l->client = co_await l->client_endpoint->ConnectAsync(options);
          l->server = co_await l->server_endpoint->AcceptAsync();
          l->client_stream = l->client->OpenBidirectionalStream();
          // A stream reaches the peer with its first bytes.
          std::uint8_t hello = 1;
          co_await l->client_stream->WriteAsync(ByteSpan(&hello, 1));
          l->server_stream = co_await l->server->AcceptStreamAsync();
          std::uint8_t got = 0;
          co_await l->server_stream->ReadAsync(MutableByteSpan(&got, 1));
        }(l, options),
        30s);
    g_link = l;
    return l;
  }();
  return *link;
}

// Closes the connection and both endpoints, so that no loop is still running
// while the process exits.
void CloseTheLink() {
  if (g_link == nullptr) return;
  RunSync(
      [](Link* l) -> asio::awaitable<void> {
        co_await l->client->DisposeAsync();
        co_await l->server->DisposeAsync();
        co_await l->client_endpoint->DisposeAsync();
        co_await l->server_endpoint->DisposeAsync();
      }(g_link),
      60s);
  g_link->keys->Dispose();
}

struct Batch {
  std::uint64_t start_allocations = 0;  // in the batch's first stretch
  std::uint64_t allocations = 0;        // after it
  std::uint64_t packets = 0;            // after it
};

// `count` datagrams from the client, each received by the server, in
// windows small enough that no queue overflows.
asio::awaitable<Batch> DatagramBatchAsync(Link& link, int count) {
  std::vector<std::uint8_t> payload(kDatagramSize, 0x5A);
  constexpr int kWindow = 256;
  Batch batch;
  runtime::CancellationSource limit;
  limit.CancelAfter(30s);
  const std::uint64_t start = bench::Allocations();
  std::uint64_t before = start;
  for (int sent = 0; sent < count; sent += kWindow) {
    if (sent == kWindow) {
      before = bench::Allocations();
      batch.start_allocations = before - start;
      AllocationSites::Resume();
    }
    for (int i = 0; i < kWindow; ++i) co_await link.client->SendDatagramAsync(payload, limit.Token());
    for (int i = 0; i < kWindow; ++i) {
      quic::QuicDatagram datagram = co_await link.server->ReceiveDatagramAsync(limit.Token());
      datagram.Dispose();
      if (sent >= kWindow) ++batch.packets;
    }
  }
  batch.allocations = bench::Allocations() - before;
  AllocationSites::Pause();
  co_return batch;
}

asio::awaitable<void> WriteStreamAsync(Link& link, std::size_t bytes) {
  static std::vector<std::uint8_t> chunk(64 * 1024, 0xA5);
  for (std::size_t written = 0; written < bytes; written += chunk.size()) {
    co_await link.client_stream->WriteAsync(chunk);
  }
}

constexpr std::size_t kStreamStart = 1024 * 1024;

// `bytes` (a multiple of 64 KiB, more than kStreamStart) of stream data from
// the client, all read by the server.
asio::awaitable<Batch> StreamBatchAsync(Link& link, std::size_t bytes) {
  static std::vector<std::uint8_t> sink(64 * 1024);
  Batch batch;
  // The harness's own group is made before the count starts; the writer's
  // spawn is counted with the start (its frame and start).
  runtime::TaskGroup writer;
  const std::uint64_t start = bench::Allocations();
  std::uint64_t before = start;
  writer.Spawn(link.writer_strand, WriteStreamAsync(link, bytes));
  std::size_t read = 0;
  std::size_t counted_from = 0;
  while (read < bytes) {
    read += co_await link.server_stream->ReadAsync(sink);
    if (counted_from == 0 && read >= kStreamStart) {
      before = bench::Allocations();
      batch.start_allocations = before - start;
      counted_from = read;
      AllocationSites::Resume();
    }
  }
  co_await writer.WaitAsync();
  batch.allocations = bench::Allocations() - before;
  AllocationSites::Pause();
  batch.packets = (bytes - counted_from + kStreamPacketPayload - 1) / kStreamPacketPayload;
  co_return batch;
}

void Report(benchmark::State& state, std::uint64_t allocations, std::uint64_t packets) {
  state.counters["allocs/packet"] = packets == 0 ? 0 : static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["packets"] = static_cast<double>(packets);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

// The batches' steady parts per packet, and their first stretches per batch.
void ReportBatches(benchmark::State& state, const Batch& total, std::uint64_t batches) {
  Report(state, total.allocations, total.packets);
  state.counters["allocs/start"] =
      batches == 0 ? 0 : static_cast<double>(total.start_allocations) / static_cast<double>(batches);
}

Batch& operator+=(Batch& total, const Batch& batch) {
  total.start_allocations += batch.start_allocations;
  total.allocations += batch.allocations;
  total.packets += batch.packets;
  return total;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_Reference_UdpSendReceive(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket b(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<std::uint8_t> payload(kDatagramSize), in(2048);
  const auto to = b.local_endpoint();
  a.send_to(asio::buffer(payload), to);
  b.receive(asio::buffer(in));
  std::uint64_t packets = 0;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    a.send_to(asio::buffer(payload), to);
    b.receive(asio::buffer(in));
    ++packets;
  }
  Report(state, bench::Allocations() - before, packets);
}
BENCHMARK(BM_Reference_UdpSendReceive)->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);

void BM_DatagramAllocations(benchmark::State& state) {
  Link& link = TheLink();
  RunSync(DatagramBatchAsync(link, 4096), 60s);  // warm up: pools reach their size
  const char* sites = AllocationSites::Prefix();
  if (sites != nullptr) AllocationSites::Start();
  Batch total;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    total += RunSync(DatagramBatchAsync(link, 4096), 60s);
    ++batches;
  }
  if (sites != nullptr) {
    AllocationSites::Stop();
    AllocationSites::Write(std::string(sites) + "-datagram.txt");
  }
  ReportBatches(state, total, batches);
}
BENCHMARK(BM_DatagramAllocations)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

void BM_StreamAllocations(benchmark::State& state) {
  Link& link = TheLink();
  RunSync(StreamBatchAsync(link, 8 * 1024 * 1024), 60s);  // warm up
  const char* sites = AllocationSites::Prefix();
  if (sites != nullptr) AllocationSites::Start();
  Batch total;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    total += RunSync(StreamBatchAsync(link, 8 * 1024 * 1024), 60s);
    ++batches;
  }
  if (sites != nullptr) {
    AllocationSites::Stop();
    AllocationSites::Write(std::string(sites) + "-stream.txt");
  }
  ReportBatches(state, total, batches);
}
BENCHMARK(BM_StreamAllocations)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) { return morvane::bench::RunBenchmarksThenClose(argc, argv, morvane::CloseTheLink); }
