/*
 * Counts running coroutines under a mutex and wakes two kinds of waiters when the count falls to
 * zero: threads blocked on a condition variable and coroutines queued in a wait list. Spawn counts
 * a member before starting it, and the completion handler counts it out through its own reference
 * to the shared state. The asynchronous waits turn a cancelled wait into a false result, then look
 * at the count once more.
 */
#include "runtime/task_group.h"

#include <condition_variable>
#include <mutex>

#include <asio/co_spawn.hpp>

#include "common/error_is.h"
#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/change_notifier.h"
#include "runtime/detail/waiter.h"

namespace morvane::runtime {

class TaskGroup::State final : private detail::WaitOwner {
 public:
  void Started() {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    changed_.Notify();
  }

  void Ended(std::exception_ptr error) {
    if (ErrorIs<OperationCanceledError>(error)) error = nullptr;
    detail::Waiter* waiters = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Stored in the same locked step as the decrement, so whoever sees the count reach zero can
      // already read the error.
      if (error != nullptr && first_error_ == nullptr) first_error_ = error;
      if (--running_ == 0) {
        waiters = waiters_.TakeAll();
        idle_.notify_all();
      }
    }
    detail::ResumeAll(waiters, nullptr);
    // The count is updated and mutex_ released by now, so a `ready` that calls Count() sees the
    // new value.
    changed_.Notify();
  }

  bool WaitForChange(const std::function<bool()>& ready, std::chrono::nanoseconds timeout) {
    return changed_.WaitFor(ready, timeout);
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  std::exception_ptr FirstException() const {
    std::lock_guard lock(mutex_);
    return first_error_;
  }

  bool Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // wait_for adds the timeout to the current time, which would overflow for kInfiniteTimeout;
    // from 365 days up there is no deadline.
    if (timeout >= std::chrono::hours(24 * 365)) {
      idle_.wait(lock, [this] { return running_ == 0; });
      return true;
    }
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }

  asio::awaitable<void> WaitIdle(CancellationToken token) {
    detail::Waiter waiter(*this);
    co_await detail::Suspend(waiter, token, [this](detail::Waiter& w) { Enqueue(w); });
  }

 private:
  bool CancelWaiter(detail::Waiter& waiter) noexcept override {
    std::lock_guard lock(mutex_);
    return detail::WaitList::CancelLocked(waiter);
  }

  // The count is checked and the waiter queued under one lock, so the last member cannot end in
  // between and leave the waiter asleep.
  void Enqueue(detail::Waiter& waiter) {
    std::unique_lock lock(mutex_);
    std::exception_ptr error;
    if (waiter.cancel_requested()) {
      error = std::make_exception_ptr(OperationCanceledError());
    } else if (running_ != 0) {
      waiters_.PushBack(waiter);
      return;
    }
    waiter.MarkDone();
    lock.unlock();
    waiter.Resume(std::move(error));
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::exception_ptr first_error_;
  detail::WaitList waiters_;
  ChangeNotifier changed_;  // told after every start and end, outside mutex_
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(asio::awaitable<void> task) { Spawn(executor_, std::move(task)); }

void TaskGroup::Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  state_->Started();
  try {
    asio::co_spawn(executor, std::move(task),
                   [state = state_](std::exception_ptr error) { state->Ended(std::move(error)); });
  } catch (...) {
    // Gives back the count taken by Started; otherwise it would never return to zero. The caller
    // gets the exception, and FirstException stays unchanged.
    state_->Ended(nullptr);
    throw;
  }
}

std::size_t TaskGroup::Count() const { return state_->Count(); }

std::exception_ptr TaskGroup::FirstException() const { return state_->FirstException(); }

bool TaskGroup::Wait(std::chrono::nanoseconds timeout) {
  if (ThreadPool::IsPoolThread()) {
    throw InvalidOperationError("TaskGroup::Wait must not be called on a thread of the pool.");
  }
  return state_->Wait(timeout);
}

bool TaskGroup::WaitForChange(const std::function<bool()>& ready, std::chrono::nanoseconds timeout) {
  if (ThreadPool::IsPoolThread()) {
    throw InvalidOperationError("TaskGroup::WaitForChange must not be called on a thread of the pool.");
  }
  return state_->WaitForChange(ready, timeout);
}

asio::awaitable<bool> TaskGroup::WaitAsync(std::chrono::nanoseconds timeout) {
  // Keeps the state alive in this coroutine's frame if the group is destroyed during the wait.
  std::shared_ptr<State> state = state_;
  if (state->Count() == 0) co_return true;
  CancellationSource limit;
  if (timeout < std::chrono::hours(24 * 365)) limit.CancelAfter(timeout);
  bool idle = true;
  try {
    co_await state->WaitIdle(limit.Token());
  } catch (const OperationCanceledError&) {
    if (!limit.IsCancellationRequested()) throw;  // the caller's own cancellation
    idle = false;
  }
  // The limit may fire just as the last member ends: idle is then false, but a count of 0 still
  // gives true.
  co_return idle || state->Count() == 0;
}

asio::awaitable<bool> TaskGroup::WaitAsync(CancellationToken limit) {
  std::shared_ptr<State> state = state_;
  // Looked at before the token, so an empty group gives true even if `limit` has already fired.
  if (state->Count() == 0) co_return true;
  bool idle = true;
  try {
    co_await state->WaitIdle(std::move(limit));
  } catch (const OperationCanceledError&) {
    idle = false;
  }
  co_return idle || state->Count() == 0;
}

}  // namespace morvane::runtime
