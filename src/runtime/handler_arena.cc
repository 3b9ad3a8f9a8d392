#include "runtime/handler_arena.h"

#include <functional>
#include <new>

namespace morvane::runtime {

HandlerArena::HandlerArena(std::size_t blocks)
    : blocks_(blocks),
      storage_(blocks == 0
                   ? nullptr
                   : static_cast<std::byte*>(::operator new(blocks* kBlockSize, std::align_val_t(kBlockAlignment)))) {
  // Threaded from the last block to the first, so that the first is taken first.
  for (std::size_t i = blocks_; i > 0; --i) {
    auto* block = ::new (storage_ + (i - 1) * kBlockSize) FreeBlock{free_};
    free_ = block;
  }
}

HandlerArena::~HandlerArena() {
  if (storage_ != nullptr) ::operator delete(storage_, std::align_val_t(kBlockAlignment));
}

bool HandlerArena::Owns(const void* pointer) const noexcept {
  // std::less gives a total order over unrelated pointers too.
  const auto* p = static_cast<const std::byte*>(pointer);
  return storage_ != nullptr && !std::less<const std::byte*>()(p, storage_) &&
         std::less<const std::byte*>()(p, storage_ + blocks_ * kBlockSize);
}

void* HandlerArena::Allocate(std::size_t size, std::size_t alignment) {
  if (size <= kBlockSize && alignment <= kBlockAlignment) {
    std::lock_guard lock(mutex_);
    if (FreeBlock* block = free_; block != nullptr) {
      free_ = block->next;
      return block;
    }
  }
  return ::operator new(size, std::align_val_t(alignment));
}

void HandlerArena::Deallocate(void* pointer, std::size_t size, std::size_t alignment) noexcept {
  if (pointer == nullptr) return;
  if (Owns(pointer)) {
    std::lock_guard lock(mutex_);
    free_ = ::new (pointer) FreeBlock{free_};
    return;
  }
  // The unsized form: the sized one is not declared where sized deallocation
  // is off (clang's default).
  (void)size;
  ::operator delete(pointer, std::align_val_t(alignment));
}

}  // namespace morvane::runtime
