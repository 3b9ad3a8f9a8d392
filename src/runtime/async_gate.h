// An asynchronous mutex for coroutines, strictly first come, first served:
// an unlock hands the gate to the longest waiter, never to a newcomer.
//
//   AsyncGate::Guard guard = co_await gate.LockAsync(token);
//   ... exclusive section, may co_await ...
//   // the guard unlocks when it goes out of scope
//
// Dispose fails every waiting and later LockAsync with ObjectDisposedError;
// the holder's guard may still be destroyed afterwards (it then does
// nothing). The gate must outlive its guards.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/detail/semaphore_core.h"

namespace morvane::runtime {

class AsyncGate {
 public:
  // Holds the gate until destroyed or Unlock. Move-only.
  class [[nodiscard]] Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Unlock();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }

    bool OwnsLock() const noexcept { return gate_ != nullptr; }
    void Unlock() noexcept {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->Unlock();
    }

   private:
    friend class AsyncGate;
    explicit Guard(AsyncGate* gate) noexcept : gate_(gate) {}
    AsyncGate* gate_ = nullptr;
  };

  AsyncGate() = default;
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Waits for the gate. OperationCanceledError when `token` fires first.
  asio::awaitable<Guard> LockAsync(CancellationToken token = {});
  void Dispose() noexcept { core_.Dispose(); }

 private:
  void Unlock() noexcept;

  detail::SemaphoreCore core_{1, 1, "AsyncGate"};
};

}  // namespace morvane::runtime
