// The shared state behind a CancellationSource and its tokens. Internal to
// the runtime kit; use CancellationSource and CancellationToken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace morvane::runtime::detail {

class CancelState;

// A callback slot kept in a CancelState's list. Its owner gives it a stable
// address from Register until Unregister returns.
class CancelNode {
 public:
  CancelNode() = default;
  CancelNode(const CancelNode&) = delete;
  CancelNode& operator=(const CancelNode&) = delete;
  virtual ~CancelNode() = default;

 private:
  friend class CancelState;
  // Runs at most once, on the thread that cancels, with no lock held.
  virtual void OnCancel() = 0;

  CancelNode* prev_ = nullptr;
  CancelNode* next_ = nullptr;
  bool linked_ = false;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState();
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Adds `node`. When cancellation was already requested, runs its callback
  // at once on this thread instead (an exception from it propagates) and
  // returns false.
  bool Register(CancelNode& node);

  // Removes `node`; returns true if its callback had not started. If the
  // callback is running on another thread, waits until it has returned, so
  // the node may be destroyed afterwards. Called from inside its own callback
  // it returns at once.
  bool Unregister(CancelNode& node) noexcept;

  // Requests cancellation and runs every callback in registration order, each
  // without the lock held. Returns the first exception a callback threw (the
  // others still ran). Does nothing when already requested.
  std::exception_ptr Cancel() noexcept;

  // Requests cancellation after `delay` on the thread pool; a later call
  // replaces the earlier time. Non-positive delays cancel now.
  std::exception_ptr CancelAfter(std::chrono::nanoseconds delay);
  // Forgets a pending CancelAfter.
  void StopTimer() noexcept;

 private:
  struct Timer;
  void OnTimer(std::uint64_t generation) noexcept;
  void Unlink(CancelNode& node) noexcept;

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable callback_done_;
  CancelNode* head_ = nullptr;
  CancelNode* tail_ = nullptr;
  CancelNode* running_ = nullptr;   // the callback being run by Cancel, if any
  std::thread::id running_thread_;  // the thread running it
  int unregister_waiters_ = 0;
  std::unique_ptr<Timer> timer_;
};

}  // namespace morvane::runtime::detail
