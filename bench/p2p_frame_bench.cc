// The data-frame codec per packet at 64 and 1272 payload bytes: Encode into
// a pooled buffer, EncodeHeader into head room in front of a payload already
// in place, and TryDecode, each beside a memcpy of the whole frame in the
// same run, with heap allocations per packet counted at malloc level.
//
//   build/release/morvane_bench_p2p_frame
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/malloc_counter.h"
#include "p2p/protocol/p2p_frame_codec.h"

namespace {

using morvane::bench::g_allocations;
using namespace morvane::p2p;

constexpr std::uint64_t kSession = 0x1111, kSource = 0x2222, kTarget = 0x3333;

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_packet"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (state.range(0) + P2PFrameCodec::kHeaderSize));
}

void BM_FrameEncode(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Warm the pool's size class first, so the count is the steady state.
  P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal, kSession, kSource,
                        kTarget, 0, 0, payload)
      .Dispose();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    P2POwnedBuffer frame = P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Unreliable,
                                                 P2PTrafficClass::Normal, kSession, kSource, kTarget, 0, 0, payload);
    benchmark::DoNotOptimize(frame.Memory().data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_FrameEncode)->Arg(64)->Arg(1272);

void BM_FrameEncodeHeaderInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)) + P2PFrameCodec::kHeaderSize, 0x5A);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    P2PFrameCodec::EncodeHeader(frame, P2PFrameType::Data, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal,
                                kSession, kSource, kTarget, 0, 0);
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_FrameEncodeHeaderInPlace)->Arg(64)->Arg(1272);

void BM_FrameDecode(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  P2POwnedBuffer frame = P2PFrameCodec::Encode(P2PFrameType::Data, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal,
                                               kSession, kSource, kTarget, 1, 0, payload);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    P2PDecodedFrame decoded;
    benchmark::DoNotOptimize(P2PFrameCodec::TryDecode(frame.Memory(), decoded));
    benchmark::DoNotOptimize(decoded.Payload.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_FrameDecode)->Arg(64)->Arg(1272);

// The anchor: copying the whole frame once.
void BM_Reference_MemcpyFrame(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) + P2PFrameCodec::kHeaderSize;
  std::vector<std::uint8_t> source(size, 0x5A), destination(size);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_Reference_MemcpyFrame)->Arg(64)->Arg(1272);

}  // namespace

BENCHMARK_MAIN();
