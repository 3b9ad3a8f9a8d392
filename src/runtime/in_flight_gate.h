// Counts the operations that are using a resource, so that whoever releases
// the resource can first wait until none is.
//
//   InFlightGate::Pass pass = gate.TryEnter();
//   if (!pass) throw ObjectDisposedError("Device");
//   ... use the descriptor, the session, ...     // the pass leaves in its destructor
//
//   co_await gate.CloseAsync();   // no new entry; returns once the last pass left
//   ::close(fd);
//
// Thread-safe. CloseAsync may be called more than once; each call returns
// once the gate is closed and empty. The gate must outlive its passes, and
// may be destroyed as soon as a CloseAsync has returned provided no other
// CloseAsync is still waiting.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/one_shot.h"

namespace morvane::runtime {

class InFlightGate {
 public:
  // One operation in progress, or none (a refused entry). Move-only.
  class [[nodiscard]] Pass {
   public:
    Pass() noexcept = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        Leave();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() { Leave(); }

    explicit operator bool() const noexcept { return gate_ != nullptr; }

    void Leave() noexcept {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->Exit();
    }

   private:
    friend class InFlightGate;
    explicit Pass(InFlightGate* gate) noexcept : gate_(gate) {}
    InFlightGate* gate_ = nullptr;
  };

  InFlightGate() = default;
  InFlightGate(const InFlightGate&) = delete;
  InFlightGate& operator=(const InFlightGate&) = delete;

  // A pass while the gate is open; an empty one once it is closing.
  Pass TryEnter() noexcept;
  bool IsClosed() const noexcept;
  std::size_t InFlight() const noexcept;

  // Closes the gate at once and waits until every pass has left.
  asio::awaitable<void> CloseAsync();

 private:
  void Exit() noexcept;

  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  OneShot<void> drained_;
};

}  // namespace morvane::runtime
