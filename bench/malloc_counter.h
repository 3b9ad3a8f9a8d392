// Counts heap allocations at malloc level in a benchmark binary: malloc,
// calloc, realloc, posix_memalign and aligned_alloc are replaced (Asio
// allocates coroutine frames and handlers with aligned_alloc, which a count
// of operator new alone would miss). Include in exactly one translation
// unit per binary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
}  // namespace morvane::bench

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  morvane::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  morvane::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  morvane::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  morvane::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  morvane::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}
