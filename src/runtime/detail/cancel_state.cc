/*
 * Keeps callbacks in an intrusive list under one mutex and runs them with it released. Cancel sets
 * the flag once, then takes nodes off the front; a Register that comes after the flag runs its
 * callback directly. A delay reaches the same Cancel through OnTimer, which first checks that its
 * generation is still current.
 */
#include "runtime/detail/cancel_state.h"

#include <asio/steady_timer.hpp>

#include "runtime/thread_pool.h"

namespace morvane::runtime::detail {

struct CancelState::Timer {
  explicit Timer(ThreadPool::ExecutorType executor) : timer(executor) {}
  asio::steady_timer timer;
  // Raised by a new delay, a stop or a cancel, which makes the handlers of earlier waits stale.
  std::uint64_t generation = 0;
};

CancelState::CancelState() = default;
CancelState::~CancelState() = default;

bool CancelState::Register(CancelNode& node) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      node.prev_ = tail_;
      node.next_ = nullptr;
      if (tail_ != nullptr) {
        tail_->next_ = &node;
      } else {
        head_ = &node;
      }
      tail_ = &node;
      node.linked_ = true;
      return true;
    }
  }
  node.OnCancel();
  return false;
}

void CancelState::Unlink(CancelNode& node) noexcept {
  if (node.prev_ != nullptr) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_ != nullptr) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
  node.linked_ = false;
}

bool CancelState::Unregister(CancelNode& node) noexcept {
  std::unique_lock lock(mutex_);
  if (node.linked_) {
    Unlink(node);
    return true;
  }
  // Waiting on the callback's own thread would deadlock, since running_ is cleared only after
  // OnCancel returns.
  if (running_ == &node && running_thread_ != std::this_thread::get_id()) {
    ++unregister_waiters_;
    callback_done_.wait(lock, [&] { return running_ != &node; });
    --unregister_waiters_;
  }
  return false;
}

std::exception_ptr CancelState::Cancel() noexcept {
  std::exception_ptr first_error;
  std::unique_lock lock(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return nullptr;
  cancelled_.store(true, std::memory_order_release);
  if (timer_ != nullptr) {
    ++timer_->generation;
    timer_->timer.cancel();
  }
  running_thread_ = std::this_thread::get_id();
  // The head is read afresh each round because callbacks may unregister others while the lock is
  // free: with A, B and C listed, if A removes B, C runs next.
  while (head_ != nullptr) {
    CancelNode* node = head_;
    Unlink(*node);
    running_ = node;
    lock.unlock();
    try {
      node->OnCancel();
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
    lock.lock();
    running_ = nullptr;
    if (unregister_waiters_ > 0) callback_done_.notify_all();
  }
  return first_error;
}

std::exception_ptr CancelState::CancelAfter(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return Cancel();
  std::lock_guard lock(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return nullptr;
  if (timer_ == nullptr) timer_ = std::make_unique<Timer>(ThreadPool::Instance().Executor());
  // Cancelling a wait cannot recall a handler already queued with success. If a first call took
  // generation 1 and a second took 2, the late handler carries 1 and OnTimer drops it.
  const std::uint64_t generation = ++timer_->generation;
  timer_->timer.expires_after(delay);  // aborts the earlier wait, if any
  // The weak pointer keeps a pending wait from holding the state alive.
  timer_->timer.async_wait([weak = weak_from_this(), generation](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->OnTimer(generation);
  });
  return nullptr;
}

void CancelState::OnTimer(std::uint64_t generation) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr || timer_->generation != generation) return;
  }
  // Nobody is there to receive a callback's exception.
  (void)Cancel();
}

void CancelState::StopTimer() noexcept {
  std::lock_guard lock(mutex_);
  if (timer_ == nullptr) return;
  ++timer_->generation;
  timer_->timer.cancel();
}

}  // namespace morvane::runtime::detail
