#include "runtime/in_flight_gate.h"

namespace morvane::runtime {

InFlightGate::Pass InFlightGate::TryEnter() noexcept {
  std::lock_guard lock(mutex_);
  if (closed_) return Pass();
  ++in_flight_;
  return Pass(this);
}

bool InFlightGate::IsClosed() const noexcept {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t InFlightGate::InFlight() const noexcept {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// The result is set under the lock: once it is set a closer may destroy the
// gate, so nothing here may touch the gate afterwards. Waiters resume posted,
// never inside TrySetResult.
void InFlightGate::Exit() noexcept {
  std::lock_guard lock(mutex_);
  --in_flight_;
  if (closed_ && in_flight_ == 0) drained_.TrySetResult();
}

asio::awaitable<void> InFlightGate::CloseAsync() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (in_flight_ == 0) drained_.TrySetResult();
  }
  co_await drained_.WaitAsync();
  // The last Exit may still be unlocking: wait for that before the caller
  // may destroy the gate.
  std::lock_guard lock(mutex_);
}

}  // namespace morvane::runtime
