// Waits until a descriptor it does not own becomes readable: the read-wait
// object of a packet session (the TUN descriptor, or any pollable descriptor
// standing for a session's read event).
//
// Releasing the object (or destroying it) never closes the descriptor, which
// stays with whoever made it. One wait at a time; Release must not run while
// a wait is in progress.
#pragma once

#include <chrono>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/cancellation.h"

namespace morvane::platform {

class ReadWaitObject {
 public:
  // Watches `descriptor` on the process-wide pool.
  explicit ReadWaitObject(int descriptor);
  ReadWaitObject(const asio::any_io_executor& executor, int descriptor);
  ~ReadWaitObject() { Release(); }
  ReadWaitObject(const ReadWaitObject&) = delete;
  ReadWaitObject& operator=(const ReadWaitObject&) = delete;

  // True when the descriptor is readable, false when `timeout` passed first
  // (no limit when absent). OperationCanceledError when `token` fires.
  asio::awaitable<bool> WaitAsync(std::optional<std::chrono::nanoseconds> timeout, runtime::CancellationToken token);

  // Stops watching; the descriptor stays open. Idempotent.
  void Release() noexcept;

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace morvane::platform
