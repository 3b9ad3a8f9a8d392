// AckRangeSet.Add on the receive path: in order, with 1 % of the packet
// numbers lost, and on a full set of 256 ranges. std::set insertion of
// the same numbers is measured alongside as a reference.
#include <cstdint>
#include <set>

#include <benchmark/benchmark.h>

#include "quic/protocol/ack_range_set.h"

namespace {

using morvane::quic::AckRangeSet;

void BM_AckRangeSet_AddInOrder(benchmark::State& state) {
  AckRangeSet set;
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.Add(n++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckRangeSet_AddInOrder);

void BM_AckRangeSet_AddOnePercentGaps(benchmark::State& state) {
  AckRangeSet set;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n % 100 == 99) ++n;  // one packet in a hundred never arrives
    benchmark::DoNotOptimize(set.Add(n++));
  }
  state.counters["ranges"] = static_cast<double>(set.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckRangeSet_AddOnePercentGaps);

AckRangeSet FullSet(std::int64_t& next) {
  AckRangeSet set;
  next = 0;
  while (set.Count() < AckRangeSet::kMaxRanges) {
    set.Add(next);
    next += 2;
  }
  return set;
}

// Every packet opens a new top range: an insert and a trim per Add.
void BM_AckRangeSet_AddAt256Ranges_NewRange(benchmark::State& state) {
  std::int64_t n = 0;
  AckRangeSet set = FullSet(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.Add(n));
    n += 2;
  }
  state.counters["ranges"] = static_cast<double>(set.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckRangeSet_AddAt256Ranges_NewRange);

// In order at the top of a full set.
void BM_AckRangeSet_AddAt256Ranges_InOrder(benchmark::State& state) {
  std::int64_t n = 0;
  AckRangeSet set = FullSet(n);
  for (auto _ : state) benchmark::DoNotOptimize(set.Add(n++));
  state.counters["ranges"] = static_cast<double>(set.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckRangeSet_AddAt256Ranges_InOrder);

// The slowest lookup: a duplicate of the lowest range walks all 256.
void BM_AckRangeSet_AddAt256Ranges_OldDuplicate(benchmark::State& state) {
  std::int64_t n = 0;
  AckRangeSet set = FullSet(n);
  const std::int64_t lowest = set[set.Count() - 1].Start;
  for (auto _ : state) benchmark::DoNotOptimize(set.Add(lowest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckRangeSet_AddAt256Ranges_OldDuplicate);

void BM_Reference_StdSetInsertInOrder(benchmark::State& state) {
  std::set<std::int64_t> set;
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.insert(n++));
    if (set.size() > 4096) set.erase(set.begin());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_StdSetInsertInOrder);

}  // namespace

BENCHMARK_MAIN();
