// Memory for Asio's handler operations (the operation object of a socket
// wait, a handler posted through a strand, the strand's own scheduling),
// recycled instead of taken from the heap on every operation.
//
//   HandlerArena arena(4);
//   co_await socket.async_wait(wait_read, asio::bind_allocator(HandlerAllocator<void>(arena), token));
//
// Asio gives every handler without an allocator of its own a small cache of
// blocks per thread. An operation started on one pool thread and finished on
// another leaves its block in the second thread's cache, so a loop that hops
// threads keeps missing the first thread's cache and allocating. An arena
// belongs to its user instead: a fixed set of equal blocks, reserved once,
// that any thread may take and give back under a small lock. A request larger
// than a block, more strictly aligned, or made while every block is taken
// goes to the heap and back, so the arena only ever saves allocations and
// never refuses one.
//
// Threads: Allocate and Deallocate are safe from any thread. Lifetime: the
// arena must outlive every operation that allocated from it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace morvane::runtime {

class HandlerArena {
 public:
  // What one block holds; enough for Asio's socket, timer and strand
  // operations around a coroutine's completion handler.
  static constexpr std::size_t kBlockSize = 256;
  static constexpr std::size_t kBlockAlignment = alignof(std::max_align_t);

  explicit HandlerArena(std::size_t blocks);
  ~HandlerArena();
  HandlerArena(const HandlerArena&) = delete;
  HandlerArena& operator=(const HandlerArena&) = delete;

  // A free block when `size` and `alignment` fit one, else heap memory.
  void* Allocate(std::size_t size, std::size_t alignment);
  // Gives back what Allocate returned, with the same size and alignment.
  void Deallocate(void* pointer, std::size_t size, std::size_t alignment) noexcept;

  // True when `pointer` is one of the arena's blocks.
  bool Owns(const void* pointer) const noexcept;
  std::size_t Blocks() const noexcept { return blocks_; }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  const std::size_t blocks_;
  std::byte* const storage_;
  std::mutex mutex_;
  FreeBlock* free_ = nullptr;  // under mutex_
};

// A standard allocator over a HandlerArena, for asio::bind_allocator.
// Copies, and rebound copies, share the arena (not owned).
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerArena& arena) noexcept : arena_(&arena) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->Allocate(sizeof(T) * count, alignof(T))); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    arena_->Deallocate(pointer, sizeof(T) * count, alignof(T));
  }

  HandlerArena* arena() const noexcept { return arena_; }

  template <typename U>
  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  HandlerArena* arena_;
};

}  // namespace morvane::runtime
