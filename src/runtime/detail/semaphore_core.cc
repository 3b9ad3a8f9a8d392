/*
 * Counts permits under one mutex and parks coroutines that find none in a FIFO list. WaitAsync
 * takes a permit or suspends through Enqueue; ReleaseCore adds permits and spends them on queued
 * waiters before unlocking, so the count stays zero while anyone waits. Waiters are taken out and
 * marked done under the lock, then resumed after it is dropped.
 */
#include "runtime/detail/semaphore_core.h"

#include "common/errors.h"

namespace morvane::runtime::detail {

SemaphoreCore::~SemaphoreCore() { Dispose(); }

std::exception_ptr SemaphoreCore::DisposedError() const {
  return std::make_exception_ptr(ObjectDisposedError(object_name_));
}

bool SemaphoreCore::CancelWaiter(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  return WaitList::CancelLocked(waiter);
}

asio::awaitable<void> SemaphoreCore::WaitAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  {
    std::lock_guard lock(mutex_);
    if (disposed_) throw ObjectDisposedError(object_name_);
    if (count_ > 0) {
      --count_;
      co_return;
    }
  }
  Waiter waiter(*this);
  co_await Suspend(waiter, token, [this](Waiter& w) { Enqueue(w); });
}

// Checks everything again, because a release, a disposal or a cancellation may have come between
// WaitAsync's unlock and this call.
void SemaphoreCore::Enqueue(Waiter& waiter) {
  std::unique_lock lock(mutex_);
  std::exception_ptr error;
  if (waiter.cancel_requested()) {
    error = std::make_exception_ptr(OperationCanceledError());
  } else if (disposed_) {
    error = DisposedError();
  } else if (count_ == 0) {
    waiters_.PushBack(waiter);
    return;
  } else {
    --count_;
  }
  // Marked done while still locked, so a later CancelWaiter returns false and cannot resume the
  // waiter a second time.
  waiter.MarkDone();
  lock.unlock();
  waiter.Resume(std::move(error));
}

bool SemaphoreCore::TryWait() {
  std::lock_guard lock(mutex_);
  if (disposed_) throw ObjectDisposedError(object_name_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

int SemaphoreCore::Release(int count) {
  int previous = 0;
  if (!ReleaseCore(count, previous)) {
    throw InvalidOperationError(
        "Adding the specified count to the semaphore would cause it to exceed its maximum count.");
  }
  return previous;
}

bool SemaphoreCore::TryRelease(int count) {
  int previous = 0;
  return ReleaseCore(count, previous);
}

bool SemaphoreCore::ReleaseCore(int count, int& previous) {
  if (count < 1) throw ArgumentOutOfRangeError("The release count must be at least 1.", "count");
  Waiter* woken;
  {
    std::lock_guard lock(mutex_);
    previous = count_;
    if (disposed_) return true;
    // Subtracting avoids the overflow that count_ + count could hit: with a maximum of 5 and
    // count_ at 3, releasing 3 fails because 3 > 2.
    if (count > max_count_ - count_) return false;
    count_ += count;
    // Hand permits straight to the waiters, first come first served.
    std::size_t taken;
    // Releasing 3 from zero with two waiters queued gives taken = 2 and leaves count_ at 1.
    woken = waiters_.TakeFirst(static_cast<std::size_t>(count_), taken);
    count_ -= static_cast<int>(taken);
  }
  ResumeAll(woken, nullptr);
  return true;
}

int SemaphoreCore::CurrentCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void SemaphoreCore::Dispose() noexcept {
  Waiter* waiters;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
    waiters = waiters_.TakeAll();
  }
  // Each waiter gets an error of its own, created here and released on the
  // waiter's thread: one shared exception object would be released by
  // whichever thread let go of it last.
  while (waiters != nullptr) {
    Waiter* next = WaitList::Next(*waiters);  // read before the waiter may vanish
    waiters->Resume(DisposedError());
    waiters = next;
  }
}

}  // namespace morvane::runtime::detail
