// Where a benchmark's counted allocations come from: the call stack of each
// allocation between Start and Stop, recorded into storage reserved
// beforehand (so recording allocates nothing itself), written out as one
// line per allocation of return addresses inside the executable, as hex
// offsets for `addr2line -f -C -i -e BINARY` ("-" for an address elsewhere).
// Counted by bench/allocation_counter.h, which must be included first.
// Benchmarks turn it on with MORVANE_BENCH_ALLOCATION_SITES=PREFIX.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <execinfo.h>

namespace morvane::bench {

extern "C" char __executable_start;
extern "C" char _etext;

class AllocationSites {
 public:
  static constexpr int kDepth = 16;
  static constexpr std::size_t kCapacity = 1 << 16;

  // The output prefix from the environment, or none.
  static const char* Prefix() noexcept { return std::getenv("MORVANE_BENCH_ALLOCATION_SITES"); }

  static void Start() {
    stacks_.assign(kCapacity * kDepth, nullptr);
    depths_.assign(kCapacity, 0);
    count_.store(0);
    void* warm[kDepth];
    backtrace(warm, kDepth);  // loads the unwinder, which allocates once
    recording_ = true;
  }
  static void Stop() { recording_ = false; }
  // Brackets the stretch that is counted, so the stacks are those of the
  // allocations the figure counts (not the harness's between batches).
  static void Resume() {
    if (recording_) g_allocation_hook.store(&Record);
  }
  static void Pause() { g_allocation_hook.store(nullptr); }

  static void Write(const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return;
    const auto low = reinterpret_cast<std::uintptr_t>(&__executable_start);
    const auto high = reinterpret_cast<std::uintptr_t>(&_etext);
    const std::size_t count = std::min(count_.load(), kCapacity);
    for (std::size_t i = 0; i < count; ++i) {
      for (int d = 0; d < depths_[i]; ++d) {
        const auto address = reinterpret_cast<std::uintptr_t>(stacks_[i * kDepth + static_cast<std::size_t>(d)]);
        if (address >= low && address < high) {
          std::fprintf(out, "%lx ", static_cast<unsigned long>(address - low));
        } else {
          std::fputs("- ", out);
        }
      }
      std::fputc('\n', out);
    }
    std::fclose(out);
  }

 private:
  static void Record() {
    thread_local bool inside = false;
    if (inside) return;
    inside = true;
    const std::size_t index = count_.fetch_add(1, std::memory_order_relaxed);
    if (index < kCapacity) depths_[index] = backtrace(&stacks_[index * kDepth], kDepth);
    inside = false;
  }

  static inline std::vector<void*> stacks_;
  static inline std::vector<int> depths_;
  static inline std::atomic<std::size_t> count_{0};
  static inline bool recording_ = false;
};

}  // namespace morvane::bench
