#include "runtime/async_gate.h"

#include "runtime/cleanup.h"

namespace morvane::runtime {

asio::awaitable<AsyncGate::Guard> AsyncGate::LockAsync(CancellationToken token) {
  co_await core_.WaitAsync(std::move(token));
  co_return Guard(this);
}

void AsyncGate::Unlock() noexcept {
  // Only the holder unlocks, so the count never passes one; after Dispose
  // the release is ignored.
  DisposeQuietly([this] { core_.Release(1); });
}

}  // namespace morvane::runtime
