// A counting semaphore for coroutines. Waiters are served first come, first
// served, and resume on their own coroutine's executor.
//
//   AsyncSemaphore in_flight(8, 8);
//   co_await in_flight.WaitAsync(token);
//   ... send ...
//   in_flight.Release();
//
// Dispose fails every waiting and later WaitAsync (and TryWait) with
// ObjectDisposedError; Release after Dispose is ignored, so a holder that
// finishes after the disposal does not fail. A permit handed to a waiter is
// never lost to a cancellation that comes too late: the wait then succeeds.
#pragma once

#include <limits>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/detail/semaphore_core.h"

namespace morvane::runtime {

class AsyncSemaphore {
 public:
  // Throws ArgumentOutOfRangeError unless 0 <= initial_count <= max_count and
  // max_count >= 1.
  explicit AsyncSemaphore(int initial_count, int max_count = std::numeric_limits<int>::max());

  // Takes a permit, waiting for one. OperationCanceledError when `token`
  // fires first.
  asio::awaitable<void> WaitAsync(CancellationToken token = {}) { return core_.WaitAsync(std::move(token)); }
  bool TryWait() { return core_.TryWait(); }
  // Returns `count` permits and returns the count before. Throws
  // ArgumentOutOfRangeError when count < 1, InvalidOperationError when the
  // count would pass the maximum.
  int Release(int count = 1) { return core_.Release(count); }
  // The same, but false (nothing released) where Release would throw
  // InvalidOperationError: for a signal that may already be set.
  bool TryRelease(int count = 1) { return core_.TryRelease(count); }
  int CurrentCount() const { return core_.CurrentCount(); }
  void Dispose() noexcept { core_.Dispose(); }

 private:
  detail::SemaphoreCore core_;
};

}  // namespace morvane::runtime
