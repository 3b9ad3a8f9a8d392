// A result set once and awaited by any number of coroutines.
//
//   OneShot<int> answer;
//   int value = co_await answer.WaitAsync(token);  // in any number of coroutines
//   answer.TrySetResult(42);                       // the first Try* wins
//
// Waiters resume on their own coroutine's executor, never inside the setter.
// Each waiter gets its own copy of the value (T must be copyable), so the
// OneShot may be destroyed as soon as the setter returns. Destroying it while
// it is unset fails its waiters with ObjectDisposedError.
#pragma once

#include <concepts>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/detail/waiter.h"

namespace morvane::runtime {

template <typename T>
class OneShot final : private detail::WaitOwner {
  static_assert(std::is_void_v<T> || std::copy_constructible<T>, "every waiter gets a copy of the result");
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot();

  // Each returns true if it set the result, false if one was set before.
  bool TrySetResult(Value value) requires(!std::is_void_v<T>) { return Set(std::move(value), nullptr, false); }
  bool TrySetResult() requires std::is_void_v<T> { return Set(Value{}, nullptr, false); }
  bool TrySetException(std::exception_ptr error) { return Set(std::nullopt, std::move(error), false); }
  // Sets OperationCanceledError, a fresh one for each waiter: one object
  // shared by waiters on several threads would be released behind a
  // reference count the race detector cannot see (detail::ResumeEachWith).
  bool TrySetCanceled() { return Set(std::nullopt, nullptr, true); }

  bool IsCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
  }

  // Waits for the result: returns the value or throws the exception it was
  // set with; OperationCanceledError when `token` fires first.
  asio::awaitable<T> WaitAsync(CancellationToken token = {});

 private:
  struct ResultWaiter : detail::Waiter {
    using Waiter::Waiter;
    std::optional<Value> value;
  };

  bool CancelWaiter(detail::Waiter& waiter) noexcept override {
    std::lock_guard lock(mutex_);
    return detail::WaitList::CancelLocked(waiter);
  }

  bool Set(std::optional<Value> value, std::exception_ptr error, bool canceled);
  void Enqueue(ResultWaiter& waiter);

  mutable std::mutex mutex_;
  bool completed_ = false;
  std::optional<Value> value_;  // immutable once completed_
  std::exception_ptr error_;
  bool canceled_ = false;
  detail::WaitList waiters_;
};

template <typename T>
OneShot<T>::~OneShot() {
  detail::Waiter* waiters;
  {
    std::lock_guard lock(mutex_);
    waiters = waiters_.TakeAll();
  }
  if (waiters != nullptr) detail::ResumeAll(waiters, std::make_exception_ptr(ObjectDisposedError("OneShot")));
}

template <typename T>
bool OneShot<T>::Set(std::optional<Value> value, std::exception_ptr error, bool canceled) {
  detail::Waiter* waiters;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    value_ = std::move(value);
    error_ = std::move(error);
    canceled_ = canceled;
    waiters = waiters_.TakeAll();
  }
  if (canceled_) {
    detail::ResumeEachWith(waiters, [] { return std::make_exception_ptr(OperationCanceledError()); });
    return true;
  }
  // The result no longer changes: copy it to each waiter without the lock.
  while (waiters != nullptr) {
    detail::Waiter* next = detail::WaitList::Next(*waiters);
    if (error_ == nullptr) static_cast<ResultWaiter*>(waiters)->value.emplace(*value_);
    waiters->Resume(error_);
    waiters = next;
  }
  return true;
}

template <typename T>
asio::awaitable<T> OneShot<T>::WaitAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  ResultWaiter waiter(*this);
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    if (completed_) {
      ready = true;
      waiter.MarkDone();
      if (canceled_) throw OperationCanceledError();
      if (error_ != nullptr) std::rethrow_exception(error_);
      waiter.value.emplace(*value_);
    }
  }
  if (!ready) {
    co_await detail::Suspend(waiter, token, [this](detail::Waiter& w) { Enqueue(static_cast<ResultWaiter&>(w)); });
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*waiter.value);
}

template <typename T>
void OneShot<T>::Enqueue(ResultWaiter& waiter) {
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
    if (canceled_) {
      waiter.ResumeCanceled();
      return;
    }
    if (error_ == nullptr) waiter.value.emplace(*value_);
    waiter.Resume(error_);
    return;
  }
  waiters_.PushBack(waiter);
}

}  // namespace morvane::runtime
