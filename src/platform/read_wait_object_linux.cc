/*
 * Waits through asio for readiness alone, without reading a byte. A time limit is a cancellation
 * source linked to the caller's token, so one wait covers both ways of ending early.
 */
#include "platform/read_wait_object.h"

#include "runtime/thread_pool.h"

namespace morvane::platform {

ReadWaitObject::ReadWaitObject(int descriptor)
    : ReadWaitObject(runtime::ThreadPool::Instance().Executor(), descriptor) {}

ReadWaitObject::ReadWaitObject(const asio::any_io_executor& executor, int descriptor)
    : descriptor_(executor, descriptor) {}

asio::awaitable<bool> ReadWaitObject::WaitAsync(std::optional<std::chrono::nanoseconds> timeout,
                                                runtime::CancellationToken token) {
  token.ThrowIfCancellationRequested();
  if (!timeout) {
    co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, runtime::WithCancellation(token));
    co_return true;
  }
  runtime::CancellationSource limit = runtime::CancellationSource::CreateLinked(token);
  limit.CancelAfter(*timeout);
  try {
    co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                    runtime::WithCancellation(limit.Token()));
  } catch (const OperationCanceledError&) {
    // Both causes arrive as the same exception. The caller's token is asked first, so a
    // cancellation wins over a time-out that fired with it.
    if (token.IsCancellationRequested()) throw;
    co_return false;
  }
  co_return true;
}

void ReadWaitObject::Release() noexcept {
  // An open asio descriptor closes its number when destroyed; releasing it first prevents that.
  if (descriptor_.is_open()) descriptor_.release();
}

}  // namespace morvane::platform
