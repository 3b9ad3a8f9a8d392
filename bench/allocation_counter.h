// Counts heap allocations in a benchmark binary at the level of the C
// allocator: malloc, calloc, realloc, aligned_alloc, posix_memalign,
// memalign, valloc and pvalloc are replaced by counting wrappers around
// glibc's own entry points. operator new reaches malloc or aligned_alloc, so
// it is counted too, and so is what Asio allocates directly (coroutine frames
// and handlers go through aligned_alloc, which a counter of operator new
// alone misses). Include in exactly one translation unit per binary; the
// benchmarks are never built with a sanitizer, which would replace the same
// functions.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>

namespace morvane::bench {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t Allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

// When set, called on every counted allocation, on the allocating thread (a
// benchmark's tracer of where allocations come from). It must not allocate.
inline std::atomic<void (*)()> g_allocation_hook{nullptr};

inline void CountAllocation() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = g_allocation_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace morvane::bench

extern "C" {

// glibc's allocator under its internal names; the public names below wrap them.
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
void __libc_free(void* pointer) noexcept;

void* malloc(std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_calloc(count, size);
}

// A realloc that only shrinks or frees is still one call into the allocator;
// every call is counted.
void* realloc(void* pointer, std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  // The alignment must be a power of two and a multiple of sizeof(void*).
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  morvane::bench::CountAllocation();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr && size != 0) return ENOMEM;
  *result = pointer;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
  morvane::bench::CountAllocation();
  return __libc_pvalloc(size);
}

void free(void* pointer) noexcept { __libc_free(pointer); }

}  // extern "C"
