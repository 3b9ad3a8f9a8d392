// A growable FIFO ring: unlike std::deque it stops allocating once it has
// grown to the queue's working size. Used by the runtime kit's queues and by
// receive queues that sit on a per-packet path.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace morvane::runtime::detail {

template <typename T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    while (size_ > 0) (void)PopFront();
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
  }

  bool Empty() const noexcept { return size_ == 0; }
  std::size_t Size() const noexcept { return size_; }
  // Items it holds before it grows again.
  std::size_t Capacity() const noexcept { return capacity_; }

  // The oldest and the newest item; the ring must not be empty.
  T& Front() noexcept { return data_[head_]; }
  T& Back() noexcept { return data_[(head_ + size_ - 1) & (capacity_ - 1)]; }

  // Exchanges contents and storage with `other`.
  void Swap(RingBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  template <typename U>
  void PushBack(U&& item) {
    if (size_ == capacity_) Grow();
    std::construct_at(data_ + ((head_ + size_) & (capacity_ - 1)), std::forward<U>(item));
    ++size_;
  }

  T PopFront() {
    T* slot = data_ + head_;
    T item = std::move(*slot);
    std::destroy_at(slot);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return item;
  }

 private:
  void Grow() {
    const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    T* data = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = data_ + ((head_ + i) & (capacity_ - 1));
      std::construct_at(data + i, std::move(*from));
      std::destroy_at(from);
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace morvane::runtime::detail
