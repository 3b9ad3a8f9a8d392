// A multi-producer, multi-consumer FIFO queue for coroutines, bounded or
// unbounded, usable from any thread.
//
//   AsyncQueue<Packet> queue(256);
//   co_await queue.WriteAsync(std::move(packet), token);  // waits for room
//   Packet next = co_await queue.ReadAsync(token);         // waits for an item
//   queue.CompleteWriting();  // readers drain what is queued, then fail
//
// Once writing is completed, the items already queued stay readable; readers
// fail only when the queue is empty, with the error given to CompleteWriting
// or else ChannelClosedError. Writers then fail with ChannelClosedError,
// including writers that were waiting for room (their items are not added).
//
// A cancelled WriteAsync or ReadAsync (OperationCanceledError) leaves the
// queue as it was: the item is not added, or no item is taken. When a
// cancellation races with a hand-over, the hand-over wins and the operation
// succeeds, so an item is never lost. Waiting operations resume on their own
// coroutine's executor, never inside the call that woke them.
//
// Items live in a ring that grows to the largest count seen and is then
// reused; waiting operations are linked in place, so the steady state does
// not allocate. Destroying the queue fails pending operations with
// ObjectDisposedError.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/detail/ring_buffer.h"
#include "runtime/detail/spinning_mutex.h"
#include "runtime/detail/waiter.h"

namespace morvane::runtime {

template <typename T>
class AsyncQueue final : private detail::WaitOwner {
  static_assert(std::is_nothrow_move_constructible_v<T>, "queue items must be nothrow-movable");

 public:
  // Unbounded.
  AsyncQueue() = default;
  // Bounded: at most `capacity` items wait in the queue. Throws
  // ArgumentOutOfRangeError when `capacity` is zero.
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw ArgumentOutOfRangeError("The capacity must be at least 1.", "capacity");
  }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;
  ~AsyncQueue();

  // Adds `item` if there is room and writing is not completed; otherwise
  // returns false and leaves `item` untouched.
  bool TryWrite(T&& item) { return TryWriteNow(item); }
  bool TryWrite(const T& item) requires std::copy_constructible<T> {
    T copy(item);
    return TryWriteNow(copy);
  }
  // Adds `item`, waiting for room. Throws ChannelClosedError once writing is
  // completed, OperationCanceledError when cancelled.
  asio::awaitable<void> WriteAsync(T item, CancellationToken token = {});

  // Takes the first item, if any.
  std::optional<T> TryRead();
  // Takes up to `max` items in one go, oldest first, handing each to
  // `take(T&&)`; returns how many. `take` runs under the queue's lock, so it
  // must not call into the queue. One lock for a batch is what keeps a
  // reader from trading the lock with a busy writer item by item.
  template <typename Take>
  std::size_t TryReadMany(std::size_t max, Take take);
  // Takes the first item, waiting for one. Throws the completion error once
  // writing is completed and the queue is empty, OperationCanceledError when
  // cancelled.
  asio::awaitable<T> ReadAsync(CancellationToken token = {});
  // Waits until an item can be read (true) or writing is completed and the
  // queue is empty (false; the completion error is thrown if one was given).
  // Takes nothing: another reader may take the item first.
  asio::awaitable<bool> WaitToReadAsync(CancellationToken token = {});

  // Completes the writing side; `error`, if given, is what readers get once
  // the queue is empty. Returns false if writing was already completed.
  bool CompleteWriting(std::exception_ptr error = nullptr);

  // Items queued now (not counting writers waiting for room).
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.Size();
  }

 private:
  struct ReadWaiter : detail::Waiter {
    using Waiter::Waiter;
    std::optional<T> item;
  };
  struct WriteWaiter : detail::Waiter {
    WriteWaiter(WaitOwner& owner, T* to_write) noexcept : Waiter(owner), item(to_write) {}
    T* item;
  };
  struct ReadyWaiter : detail::Waiter {
    using Waiter::Waiter;
    bool ready = true;
  };

  bool CancelWaiter(detail::Waiter& waiter) noexcept override {
    std::lock_guard lock(mutex_);
    return detail::WaitList::CancelLocked(waiter);
  }

  bool TryWriteNow(T& item);
  // Under the lock: hands `item` to a waiting reader or queues it. Unlocks
  // and resumes the woken waiters when it succeeds; keeps the lock otherwise.
  bool TryWriteLocked(T& item, std::unique_lock<detail::SpinningMutex>& lock);
  // Under the lock, after an item left: moves the first waiting writer's item in.
  detail::Waiter* AdmitWriterLocked();
  std::exception_ptr ReadErrorLocked() const {
    return error_ != nullptr ? error_ : std::make_exception_ptr(ChannelClosedError());
  }
  void EnqueueReader(ReadWaiter& waiter);
  void EnqueueWriter(WriteWaiter& waiter);
  void EnqueueReady(ReadyWaiter& waiter);

  const std::size_t capacity_ = std::numeric_limits<std::size_t>::max();
  mutable detail::SpinningMutex mutex_;
  detail::RingBuffer<T> items_;
  detail::WaitList readers_;
  detail::WaitList writers_;  // non-empty only while the queue is full
  detail::WaitList ready_waiters_;
  bool completed_ = false;
  std::exception_ptr error_;
};

template <typename T>
AsyncQueue<T>::~AsyncQueue() {
  detail::Waiter* readers;
  detail::Waiter* writers;
  detail::Waiter* ready;
  {
    std::lock_guard lock(mutex_);
    readers = readers_.TakeAll();
    writers = writers_.TakeAll();
    ready = ready_waiters_.TakeAll();
  }
  if (readers == nullptr && writers == nullptr && ready == nullptr) return;
  const auto disposed = [] { return std::make_exception_ptr(ObjectDisposedError("AsyncQueue")); };
  detail::ResumeEachWith(readers, disposed);
  detail::ResumeEachWith(writers, disposed);
  detail::ResumeEachWith(ready, disposed);
}

template <typename T>
bool AsyncQueue<T>::TryWriteLocked(T& item, std::unique_lock<detail::SpinningMutex>& lock) {
  if (detail::Waiter* reader = readers_.PopFront()) {
    static_cast<ReadWaiter*>(reader)->item.emplace(std::move(item));
    lock.unlock();
    reader->Resume(nullptr);
    return true;
  }
  if (items_.Size() >= capacity_) return false;
  items_.PushBack(std::move(item));
  detail::Waiter* ready = ready_waiters_.TakeAll();
  lock.unlock();
  detail::ResumeAll(ready, nullptr);
  return true;
}

template <typename T>
detail::Waiter* AsyncQueue<T>::AdmitWriterLocked() {
  if (writers_.Empty() || items_.Size() >= capacity_) return nullptr;
  detail::Waiter* writer = writers_.PopFront();
  items_.PushBack(std::move(*static_cast<WriteWaiter*>(writer)->item));
  return writer;
}

template <typename T>
bool AsyncQueue<T>::TryWriteNow(T& item) {
  std::unique_lock lock(mutex_);
  if (completed_) return false;
  return TryWriteLocked(item, lock);
}

template <typename T>
asio::awaitable<void> AsyncQueue<T>::WriteAsync(T item, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  {
    std::unique_lock lock(mutex_);
    if (completed_) throw ChannelClosedError();
    if (TryWriteLocked(item, lock)) co_return;
  }
  WriteWaiter waiter(*this, &item);
  co_await detail::Suspend(waiter, token, [this](detail::Waiter& w) { EnqueueWriter(static_cast<WriteWaiter&>(w)); });
}

template <typename T>
void AsyncQueue<T>::EnqueueWriter(WriteWaiter& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter.cancel_requested()) {
    waiter.MarkDone();
    lock.unlock();
    waiter.ResumeCanceled();
    return;
  }
  if (completed_) {
    waiter.MarkDone();
    lock.unlock();
    waiter.Resume(std::make_exception_ptr(ChannelClosedError()));
    return;
  }
  // Marked done while the lock is still held: TryWriteLocked unlocks on
  // success, and a cancellation arriving after that must find the waiter done.
  waiter.MarkDone();
  if (TryWriteLocked(*waiter.item, lock)) {
    waiter.Resume(nullptr);
    return;
  }
  writers_.PushBack(waiter);
}

template <typename T>
std::optional<T> AsyncQueue<T>::TryRead() {
  std::unique_lock lock(mutex_);
  if (items_.Empty()) return std::nullopt;
  std::optional<T> item(items_.PopFront());
  detail::Waiter* writer = AdmitWriterLocked();
  lock.unlock();
  if (writer != nullptr) writer->Resume(nullptr);
  return item;
}

template <typename T>
template <typename Take>
std::size_t AsyncQueue<T>::TryReadMany(std::size_t max, Take take) {
  std::unique_lock lock(mutex_);
  std::size_t taken = 0;
  for (; taken < max && !items_.Empty(); ++taken) take(items_.PopFront());
  if (taken == 0) return 0;
  // Each item that left makes room for one waiting writer.
  std::size_t admitted = 0;
  detail::Waiter* writers = writers_.TakeFirst(std::min(taken, capacity_ - items_.Size()), admitted);
  for (detail::Waiter* w = writers; w != nullptr; w = detail::WaitList::Next(*w)) {
    items_.PushBack(std::move(*static_cast<WriteWaiter*>(w)->item));
  }
  lock.unlock();
  detail::ResumeAll(writers, nullptr);
  return taken;
}

template <typename T>
asio::awaitable<T> AsyncQueue<T>::ReadAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  {
    std::unique_lock lock(mutex_);
    if (!items_.Empty()) {
      T item = items_.PopFront();
      detail::Waiter* writer = AdmitWriterLocked();
      lock.unlock();
      if (writer != nullptr) writer->Resume(nullptr);
      co_return item;
    }
    if (completed_) std::rethrow_exception(ReadErrorLocked());
  }
  ReadWaiter waiter(*this);
  co_await detail::Suspend(waiter, token, [this](detail::Waiter& w) { EnqueueReader(static_cast<ReadWaiter&>(w)); });
  co_return std::move(*waiter.item);
}

template <typename T>
void AsyncQueue<T>::EnqueueReader(ReadWaiter& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter.cancel_requested()) {
    waiter.MarkDone();
    lock.unlock();
    waiter.ResumeCanceled();
    return;
  }
  if (!items_.Empty()) {
    waiter.item.emplace(items_.PopFront());
    waiter.MarkDone();
    detail::Waiter* writer = AdmitWriterLocked();
    lock.unlock();
    if (writer != nullptr) writer->Resume(nullptr);
    waiter.Resume(nullptr);
    return;
  }
  if (completed_) {
    waiter.MarkDone();
    auto error = ReadErrorLocked();
    lock.unlock();
    waiter.Resume(std::move(error));
    return;
  }
  readers_.PushBack(waiter);
}

template <typename T>
asio::awaitable<bool> AsyncQueue<T>::WaitToReadAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  {
    std::lock_guard lock(mutex_);
    if (!items_.Empty()) co_return true;
    if (completed_) {
      if (error_ != nullptr) std::rethrow_exception(error_);
      co_return false;
    }
  }
  ReadyWaiter waiter(*this);
  co_await detail::Suspend(waiter, token, [this](detail::Waiter& w) { EnqueueReady(static_cast<ReadyWaiter&>(w)); });
  co_return waiter.ready;
}

template <typename T>
void AsyncQueue<T>::EnqueueReady(ReadyWaiter& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter.cancel_requested()) {
    waiter.MarkDone();
    lock.unlock();
    waiter.ResumeCanceled();
    return;
  }
  if (!items_.Empty() || completed_) {
    waiter.MarkDone();
    waiter.ready = !items_.Empty();
    auto error = waiter.ready ? nullptr : error_;
    lock.unlock();
    waiter.Resume(std::move(error));
    return;
  }
  ready_waiters_.PushBack(waiter);
}

template <typename T>
bool AsyncQueue<T>::CompleteWriting(std::exception_ptr error) {
  detail::Waiter* writers;
  detail::Waiter* readers = nullptr;
  detail::Waiter* ready = nullptr;
  std::exception_ptr given_error;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    error_ = std::move(error);
    writers = writers_.TakeAll();
    if (items_.Empty()) {
      // Waiting readers imply an empty queue; with items left they stay
      // readable and the last reader to find it empty gets the error.
      readers = readers_.TakeAll();
      ready = ready_waiters_.TakeAll();
      given_error = error_;
    }
  }
  detail::ResumeEachWith(writers, [] { return std::make_exception_ptr(ChannelClosedError()); });
  if (given_error != nullptr) {
    detail::ResumeAll(readers, given_error);
  } else {
    detail::ResumeEachWith(readers, [] { return std::make_exception_ptr(ChannelClosedError()); });
  }
  for (detail::Waiter* w = ready; w != nullptr; w = detail::WaitList::Next(*w)) {
    static_cast<ReadyWaiter*>(w)->ready = false;
  }
  // A ready waiter completes without an error when the queue simply closed.
  detail::ResumeAll(ready, given_error);
  return true;
}

}  // namespace morvane::runtime
