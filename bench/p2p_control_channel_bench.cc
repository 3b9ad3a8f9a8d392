// Control messages per second through one P2PControlChannel with 1, 8 and
// 64 senders on the pool (gate contention), one receiver on the other end
// of an in-memory duplex pipe. The anchor in the same run writes the same
// framed bytes straight into the pipe from one writer and reads them back,
// so the difference is the channel's own cost (encode, gate, decode).
//
//   build/release/morvane_bench_p2p_control_channel
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/signaling/p2p_control_channel.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/memory_byte_stream.h"

namespace {

using namespace morvane;
using namespace morvane::p2p;
using morvane::p2p::testing::MemoryByteStream;

// Divides evenly by every registered sender count: 4096 each for 1 sender, 512 for 8, 64 for 64,
// so all three cases move the same total.
constexpr int kMessagesPerRound = 4096;

P2PControlMessage Relay(std::uint64_t source) {
  P2PControlMessage m;
  m.Type = P2PControlType::RelayReliable;
  m.SourcePeerId = source;
  m.TargetPeerId = 2;
  m.Payload.assign(120, 0x5A);  // a small data frame
  return m;
}

// The channel is taken by value, so the coroutine frame keeps it alive while it is suspended. The
// message is built once before the loop, which leaves only SendAsync to repeat.
asio::awaitable<void> Send(std::shared_ptr<P2PControlChannel> channel, int count, std::uint64_t id) {
  const P2PControlMessage message = Relay(id);
  for (int i = 0; i < count; ++i) co_await channel->SendAsync(message);
}

// Finishes only after count messages have arrived, so count must equal what the senders send
// together.
asio::awaitable<void> Receive(std::shared_ptr<P2PControlChannel> channel, int count) {
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(co_await channel->ReceiveAsync());
}

void BM_ControlChannelMessages(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  auto [client_stream, server_stream] = MemoryByteStream::CreatePair();
  auto client = P2PControlChannel::Create(client_stream);
  auto server = P2PControlChannel::Create(server_stream);
  for (auto _ : state) {
    runtime::TaskGroup group;
    for (int s = 0; s < senders; ++s) {
      // Each sender gets a strand of its own, so senders can run at the same time on different
      // pool threads and meet inside the channel.
      group.Spawn(runtime::ThreadPool::Instance().MakeStrand(),
                  Send(client, kMessagesPerRound / senders, static_cast<std::uint64_t>(s + 1)));
    }
    // Divides before multiplying to match what the senders really send: 3 senders would give 1365
    // * 3 = 4095, not 4096.
    runtime::RunSync(Receive(server, kMessagesPerRound / senders * senders));
    // Joins the senders before the iteration ends, so no send runs over into the next round or
    // into the disposal below.
    group.Wait();
  }
  state.SetItemsProcessed(state.iterations() * (kMessagesPerRound / senders * senders));
  runtime::RunSync(client->DisposeAsync());
  runtime::RunSync(server->DisposeAsync());
}
BENCHMARK(BM_ControlChannelMessages)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// framed is held by reference across suspensions, so the caller must keep it alive until the task
// has ended; group.Wait() in the benchmark sees to that.
asio::awaitable<void> WriteRaw(std::shared_ptr<MemoryByteStream> stream, const P2POwnedBuffer& framed, int count) {
  for (int i = 0; i < count; ++i) co_await stream->WriteAsync(framed.Memory());
}

asio::awaitable<void> ReadRaw(std::shared_ptr<MemoryByteStream> stream, std::size_t size, int count) {
  std::vector<std::uint8_t> buffer(size);
  for (int i = 0; i < count; ++i) co_await ReadUntilFullAsync(*stream, buffer);
}

void BM_Reference_RawPipeFramedBytes(benchmark::State& state) {
  auto [writer, reader] = MemoryByteStream::CreatePair();
  const P2POwnedBuffer message = P2PControlChannel::Encode(Relay(1));
  // The extra 4 bytes hold the big-endian length prefix: a message of L bytes makes a frame of L +
  // 4, with the message starting at offset 4. This is done once, outside the timed loop.
  P2POwnedBuffer framed = P2POwnedBuffer::Rent(message.Length() + 4);
  WriteU32BE(framed.Memory().data(), static_cast<std::uint32_t>(message.Length()));
  std::memcpy(framed.Memory().data() + 4, message.Memory().data(), message.Memory().size());
  for (auto _ : state) {
    runtime::TaskGroup group;
    group.Spawn(runtime::ThreadPool::Instance().MakeStrand(), WriteRaw(writer, framed, kMessagesPerRound));
    runtime::RunSync(ReadRaw(reader, framed.Memory().size(), kMessagesPerRound));
    group.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerRound);
}
BENCHMARK(BM_Reference_RawPipeFramedBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
