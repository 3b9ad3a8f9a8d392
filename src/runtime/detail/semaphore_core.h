// The counting, FIFO, disposable wait shared by AsyncSemaphore and AsyncGate.
// Internal to the runtime kit.
#pragma once

#include <mutex>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/detail/waiter.h"

namespace morvane::runtime::detail {

class SemaphoreCore final : private WaitOwner {
 public:
  // `object_name` names the owner in ObjectDisposedError; it must outlive the core.
  SemaphoreCore(int initial_count, int max_count, const char* object_name) noexcept
      : count_(initial_count), max_count_(max_count), object_name_(object_name) {}
  SemaphoreCore(const SemaphoreCore&) = delete;
  SemaphoreCore& operator=(const SemaphoreCore&) = delete;
  ~SemaphoreCore();

  asio::awaitable<void> WaitAsync(CancellationToken token);
  bool TryWait();
  // Returns the count before the release; `count` must be positive. Throws
  // InvalidOperationError when the count would pass the maximum. Ignored
  // after Dispose.
  int Release(int count);
  // The same, returning false (and releasing nothing) where Release would
  // throw because the count would pass the maximum.
  bool TryRelease(int count);
  int CurrentCount() const;
  void Dispose() noexcept;

 private:
  // Release without the throw: false when the count would pass the maximum.
  bool ReleaseCore(int count, int& previous);
  bool CancelWaiter(Waiter& waiter) noexcept override;
  void Enqueue(Waiter& waiter);
  std::exception_ptr DisposedError() const;

  mutable std::mutex mutex_;
  int count_;
  const int max_count_;
  const char* const object_name_;
  bool disposed_ = false;
  WaitList waiters_;  // non-empty only while count_ is zero
};

}  // namespace morvane::runtime::detail
