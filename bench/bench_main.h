// The main of a benchmark whose shared set-up (connections, endpoints,
// clients) must be closed after the runs, so that no loop still runs while
// the process exits.
#pragma once

#include <benchmark/benchmark.h>

namespace morvane::bench {

inline int RunBenchmarksThenClose(int argc, char** argv, void (*close)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close();
  return 0;
}

}  // namespace morvane::bench
