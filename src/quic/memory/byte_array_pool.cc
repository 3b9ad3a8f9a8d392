/*
 * Rents and takes back byte arrays through three levels: the calling thread's cache, a
 * mutex-guarded list per size class, and the heap. Rent refills an empty cache from the shared
 * list, and Return spills half of a full one into it. The first use on a thread arms a flusher
 * that empties the cache when the thread ends; after that the thread works on the shared lists
 * directly. Pooled arrays stay poisoned under AddressSanitizer until they are rented or freed.
 */
#include "quic/memory/byte_array_pool.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>

#include "common/secret_bytes.h"
#include "quic/memory/byte_array_pool_observer.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_POOL_ASAN 1
#endif
#endif

#ifdef MORVANE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace morvane::quic {
namespace {

constexpr int kMaxLocalCapacity = 32;

constexpr std::size_t ClassSize(int size_class) noexcept { return ByteArrayPool::kMinimumArraySize << size_class; }

constexpr int ClassIndex(std::size_t size) noexcept {
  if (size <= ByteArrayPool::kMinimumArraySize) return 0;
  // For 100 bytes, bit_width(99) is 7, which gives class 3 of 128 bytes. Subtracting 1 first keeps
  // an exact power of two in its own class.
  return static_cast<int>(std::bit_width(size - 1)) - 4;
}
static_assert(ClassIndex(16) == 0 && ClassIndex(17) == 1 && ClassIndex(32) == 1 && ClassIndex(33) == 2);
static_assert(ClassSize(ByteArrayPool::kClassCount - 1) == ByteArrayPool::kMaximumPooledArraySize);
static_assert(ClassIndex(ByteArrayPool::kMaximumPooledArraySize) == ByteArrayPool::kClassCount - 1);

// Per-thread cache depth: 32 arrays for small classes, fewer for big ones
// (about 512 KiB per class and thread, at least 2).
constexpr int LocalCapacity(int size_class) noexcept {
  // The 32 KiB class gets 16 arrays. The 1 MiB class computes 0 and is raised to 2, so the half
  // batches of Refill and Spill still move one array.
  return static_cast<int>(
      std::clamp<std::size_t>((std::size_t{512} << 10) / ClassSize(size_class), 2, kMaxLocalCapacity));
}

// Shared free-list depth: about 16 MiB per class, 16 to 8192 arrays.
constexpr int GlobalCapacity(int size_class) noexcept {
  return static_cast<int>(std::clamp<std::size_t>((std::size_t{16} << 20) / ClassSize(size_class), 16, 8192));
}

// Arrays sitting in the pool are poisoned under AddressSanitizer, so a use
// after return is reported instead of silently corrupting another rental.
inline void Poison(std::uint8_t* p, std::size_t n) noexcept {
#ifdef MORVANE_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline void Unpoison(std::uint8_t* p, std::size_t n) noexcept {
#ifdef MORVANE_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Plain thread-local storage (no constructor, no guard) for the fast path.
struct ThreadCache {
  std::uint8_t* items[ByteArrayPool::kClassCount][kMaxLocalCapacity];
  int count[ByteArrayPool::kClassCount];
};

// kGone is final: the flusher has started, and the thread no longer uses its cache for rentals or
// returns.
enum class CacheState : int { kUnused = 0, kLive = 1, kGone = 2 };

thread_local ThreadCache tls_cache;
thread_local CacheState tls_state = CacheState::kUnused;

}  // namespace

// The alignment keeps one class's mutex and count off the 64-byte line of its neighbours.
struct alignas(64) ByteArrayPool::ClassList {
  std::mutex mutex;
  std::uint8_t** slots = nullptr;  // created on first use
  int count = 0;
};

namespace {

// Hands a finished thread's cached arrays to the shared lists.
struct ThreadCacheFlusher {
  ~ThreadCacheFlusher();
};

void ArmThreadCache() noexcept {
  // Passing this declaration registers the destructor for the thread's exit; without it the cached
  // arrays would be lost with the thread.
  static thread_local ThreadCacheFlusher flusher;
  (void)flusher;
  tls_state = CacheState::kLive;
}

}  // namespace

ByteArrayPool& ByteArrayPool::Shared() noexcept {
  // Never deleted, so the flusher of a thread that ends late still finds a live pool.
  static ByteArrayPool* const pool = new ByteArrayPool();
  return *pool;
}

ByteArrayPool::ByteArrayPool() : classes_(new ClassList[kClassCount]) {}

std::size_t ByteArrayPool::CapacityFor(std::size_t minimum_size) noexcept {
  if (minimum_size > kMaximumPooledArraySize) return minimum_size;
  return ClassSize(ClassIndex(minimum_size));
}

std::uint8_t* ByteArrayPool::Allocate(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(::operator new(size));
  allocated_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void ByteArrayPool::Free(std::uint8_t* array, std::size_t capacity) noexcept {
  // An array from the pool is still poisoned, and the heap must get it back accessible.
  Unpoison(array, capacity);
  ::operator delete(array);
  freed_.fetch_add(1, std::memory_order_relaxed);
}

// Rent calls this only when the local class is empty, so half its capacity fits and leaves room
// for returns.
void ByteArrayPool::Refill(int size_class) noexcept {
  ClassList& list = classes_[size_class];
  int want = LocalCapacity(size_class) / 2;
  std::lock_guard lock(list.mutex);
  // While slots is null the count is 0, so nothing is read from it.
  int take = std::min(want, list.count);
  for (int i = 0; i < take; ++i) {
    tls_cache.items[size_class][tls_cache.count[size_class]++] = list.slots[--list.count];
  }
}

// Runs on a full local class. Moving only half means that a thread which alternates between
// renting and returning at the limit does not lock each time.
void ByteArrayPool::Spill(int size_class) noexcept {
  ClassList& list = classes_[size_class];
  int batch = LocalCapacity(size_class) / 2;
  int moved = 0;
  {
    std::lock_guard lock(list.mutex);
    if (list.slots == nullptr) {
      // On failure slots stays null and the whole batch is freed below; an exception could not
      // leave this noexcept method.
      list.slots = new (std::nothrow) std::uint8_t*[static_cast<std::size_t>(GlobalCapacity(size_class))];
    }
    if (list.slots != nullptr) {
      // With 8190 of 8192 slots taken and a batch of 16, 2 arrays move and 14 are freed after the
      // lock is released.
      moved = std::min(batch, GlobalCapacity(size_class) - list.count);
      for (int i = 0; i < moved; ++i) {
        list.slots[list.count++] = tls_cache.items[size_class][--tls_cache.count[size_class]];
      }
    }
  }
  // What the shared list could not take goes back to the heap.
  for (int i = moved; i < batch; ++i) {
    Free(tls_cache.items[size_class][--tls_cache.count[size_class]], ClassSize(size_class));
  }
}

namespace {
std::atomic<ByteArrayPoolObserver*> g_observer{nullptr};
// Set while an exiting thread hands its cache back: those arrays were
// returned once already.
thread_local bool tls_flushing = false;
}  // namespace

ByteArrayPoolObserver* SetByteArrayPoolObserver(ByteArrayPoolObserver* observer) noexcept {
  // Hands back the previous observer so that the caller can restore it; null turns the
  // notifications off.
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

std::uint8_t* ByteArrayPool::Rent(std::size_t minimum_size, std::size_t& capacity) {
  std::uint8_t* array = [&]() -> std::uint8_t* {
    if (minimum_size > kMaximumPooledArraySize) {
      capacity = minimum_size;
      return Allocate(minimum_size);
    }
    const int size_class = ClassIndex(minimum_size);
    const std::size_t size = ClassSize(size_class);
    capacity = size;
    if (tls_state != CacheState::kGone) {
      if (tls_state == CacheState::kUnused) ArmThreadCache();
      // A reference, so the second test sees what Refill added.
      int& count = tls_cache.count[size_class];
      if (count == 0) Refill(size_class);
      if (count > 0) {
        std::uint8_t* p = tls_cache.items[size_class][--count];
        Unpoison(p, size);
        return p;
      }
    } else {
      // This thread's cache is already flushed, and an array put there now would have no flusher
      // to collect it.
      ClassList& list = classes_[size_class];
      std::unique_lock lock(list.mutex);
      if (list.count > 0) {
        std::uint8_t* p = list.slots[--list.count];
        lock.unlock();
        Unpoison(p, size);
        return p;
      }
    }
    return Allocate(size);
  }();
  // Comes after unpoisoning, so the observer gets an accessible array; oversized rentals are
  // reported too.
  if (ByteArrayPoolObserver* observer = g_observer.load(std::memory_order_acquire)) {
    observer->OnRent(array, capacity);
  }
  return array;
}

void ByteArrayPool::Return(std::uint8_t* array, std::size_t capacity, bool clear) noexcept {
  if (array == nullptr) return;
  if (ByteArrayPoolObserver* observer = g_observer.load(std::memory_order_acquire);
      observer != nullptr && !tls_flushing) {
    observer->OnReturn(array, capacity);
  }
  // Clearing and the observer call both touch or expose the array, so they precede Poison.
  if (clear) SecureZero(array, capacity);
  // Capacities that are no class size, such as 1 MiB + 1, bypass the pool.
  if (capacity > kMaximumPooledArraySize || capacity < kMinimumArraySize || (capacity & (capacity - 1)) != 0) {
    Free(array, capacity);
    return;
  }
  const int size_class = ClassIndex(capacity);
  Poison(array, capacity);
  if (tls_state != CacheState::kGone) {
    if (tls_state == CacheState::kUnused) ArmThreadCache();
    // Makes room before the store below, which would otherwise run past the class's limit.
    if (tls_cache.count[size_class] == LocalCapacity(size_class)) Spill(size_class);
    tls_cache.items[size_class][tls_cache.count[size_class]++] = array;
    return;
  }
  ClassList& list = classes_[size_class];
  {
    std::lock_guard lock(list.mutex);
    if (list.slots == nullptr) {
      list.slots = new (std::nothrow) std::uint8_t*[static_cast<std::size_t>(GlobalCapacity(size_class))];
    }
    if (list.slots != nullptr && list.count < GlobalCapacity(size_class)) {
      list.slots[list.count++] = array;
      return;
    }
  }
  // Reached when the shared list is full or its slots could not be allocated.
  Free(array, capacity);
}

ByteArrayPool::Statistics ByteArrayPool::GetStatistics() const noexcept {
  // Two separate relaxed loads: while other threads work, the pair need not describe one moment.
  return {allocated_.load(std::memory_order_relaxed), freed_.load(std::memory_order_relaxed)};
}

namespace {

ThreadCacheFlusher::~ThreadCacheFlusher() {
  // Must precede the loop: under kLive, Return would put each array back into the cache being
  // drained and the loop would not end.
  tls_state = CacheState::kGone;
  tls_flushing = true;
  ByteArrayPool& pool = ByteArrayPool::Shared();
  for (int c = 0; c < ByteArrayPool::kClassCount; ++c) {
    // Return() now takes the shared-list path.
    while (tls_cache.count[c] > 0) {
      std::uint8_t* p = tls_cache.items[c][--tls_cache.count[c]];
      pool.Return(p, ClassSize(c), false);
    }
  }
  tls_flushing = false;
}

}  // namespace

}  // namespace morvane::quic
