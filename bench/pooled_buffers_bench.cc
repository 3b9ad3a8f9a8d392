// Rent and return through the shared array pool and the datagram holders,
// on 1 and 8 threads, beside plain new/delete of the same sizes in the
// same run.
//
//   build/release/morvane_bench_pooled_buffers
#include <benchmark/benchmark.h>

#include <memory>

#include "quic/memory/pooled_array.h"
#include "quic/memory/pooled_datagram.h"

namespace {

using morvane::quic::PooledArray;
using morvane::quic::PooledDatagram;

void BM_PooledArray(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    PooledArray a = PooledArray::Rent(size);
    benchmark::DoNotOptimize(a.data());
  }
}

void BM_PooledDatagram(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    PooledDatagram d = PooledDatagram::Rent(size);
    benchmark::DoNotOptimize(&d);
  }
}

void BM_NewDelete(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[size]);
    benchmark::DoNotOptimize(p.get());
  }
}

// Half the arrays are kept for a while, so rentals also go through the
// shared lists rather than only the thread's last array.
void BM_PooledArrayBurst(benchmark::State& state) {
  PooledArray held[64];
  for (auto _ : state) {
    for (auto& a : held) a = PooledArray::Rent(1400);
    for (auto& a : held) a.Return();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(BM_PooledArray)->Arg(64)->Arg(1400)->Arg(65536)->Threads(1)->Threads(8);
BENCHMARK(BM_PooledDatagram)->Arg(1400)->Threads(1)->Threads(8);
BENCHMARK(BM_NewDelete)->Arg(64)->Arg(1400)->Arg(65536)->Threads(1)->Threads(8);
BENCHMARK(BM_PooledArrayBurst)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
