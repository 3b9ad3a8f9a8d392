// The process-wide I/O context and its threads, and a way for ordinary code
// (tests, the command-line entry point) to run a coroutine to completion.
//
//   auto strand = ThreadPool::Instance().MakeStrand();
//   asio::co_spawn(strand, Loop(), asio::detached);
//   int answer = RunSync(ComputeAsync(), std::chrono::seconds(5));
//   co_await Delay(std::chrono::milliseconds(10), token);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/errors.h"
#include "runtime/cancellation.h"

namespace morvane::runtime {

// One asio::io_context served by one thread, and by a second one while the
// process is busy. Started on first use; at exit the context is stopped and
// the threads are joined.
//
// Why not two threads all the time: a packet passes from the socket to the
// connection, the session and the device as posted handlers, and with a
// second thread idle the scheduler wakes it for the reactor at every socket
// event and for many posts (a futex call on each side and a switch to another
// processor). On a quiet tunnel that is most of a ping's round trip; under
// load the second thread earns its keep, sealing on one thread while the
// other does socket work. So the data path says when it has a backlog (a
// batch that came full) and the second thread joins then; it leaves again
// once about 10 ms pass without another such note. Only work that can run
// beside a connection's asks: the tunnel's pumps between the device and the
// session. A connection's own loops share its strand, so one connection
// behind on its own gains nothing from a second thread but hand-offs: over
// loopback one connection carried more with one thread than with two, and
// switched threads a tenth as often.
class ThreadPool {
 public:
  using ExecutorType = asio::io_context::executor_type;
  using StrandType = asio::strand<ExecutorType>;

  static ThreadPool& Instance();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ExecutorType Executor() noexcept { return context_->get_executor(); }
  // A new strand on the pool: handlers posted through it never run concurrently.
  StrandType MakeStrand() { return asio::make_strand(context_->get_executor()); }
  // The most threads that run handlers at once.
  std::size_t ThreadCount() const noexcept { return threads_.size(); }
  // The threads serving the context now (1, or 2 while the second one has joined).
  std::size_t ActiveThreads() const noexcept;

  // True on the pool's own threads.
  static bool IsPoolThread() noexcept;

  // Work is queued behind what the caller is doing (it took a full batch):
  // the second thread joins if it is not serving already. Cheap enough to
  // call once a batch from any thread.
  void NoteBacklog() noexcept;

 private:
  struct Helper;

  ThreadPool();
  ~ThreadPool();

  // Never destroyed: work still queued at exit (timers, suspended coroutines)
  // stays valid until the process is gone, whatever the order in which other
  // static objects are destroyed.
  asio::io_context* context_;
  asio::executor_work_guard<ExecutorType> work_;
  // The second thread's state; never destroyed either, for a thread that
  // exit() called from a handler leaves running.
  Helper* helper_;
  std::vector<std::thread> threads_;
};

// For a loop on the pool that took a full batch and would go on without
// suspending: the work queued now and what the loop woke run first, then the
// loop goes on, on its own executor. Asks for no second thread (see the
// pool). Not a coroutine of its own: the yield's awaitable is the only
// frame, and its handler's memory comes from an arena, so a yield that
// resumes on the other pool thread leaves nothing in that thread's cache.
// `context`: the executor of the context the loop runs on (the pool's unless
// given).
asio::awaitable<void> YieldAfterBatchAsync(const ThreadPool::ExecutorType& context);
asio::awaitable<void> YieldAfterBatchAsync();

// Waits `duration` on the calling coroutine's executor. Ends early with
// OperationCanceledError when `token` fires (or the coroutine is cancelled
// through Asio).
asio::awaitable<void> Delay(std::chrono::nanoseconds duration, CancellationToken token = {});

// Passed as a time limit: wait as long as it takes.
inline constexpr std::chrono::nanoseconds kInfiniteTimeout = std::chrono::nanoseconds::max();

namespace detail {

template <typename T>
struct RunSyncState {
  // Returns false if the time limit passed first.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex);
    if (timeout >= std::chrono::hours(24 * 365)) {
      done_changed.wait(lock, [this] { return done; });
      return true;
    }
    return done_changed.wait_for(lock, timeout, [this] { return done; });
  }
  void Fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
  }
  void Finish(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (e) error = std::move(e);
    done = true;
    done_changed.notify_all();
  }
  // The error, leaving none behind in the state.
  std::exception_ptr TakeError() {
    std::lock_guard lock(mutex);
    return std::exchange(error, nullptr);
  }
  bool Done() {
    std::lock_guard lock(mutex);
    return done;
  }

  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  asio::cancellation_signal cancel;  // used on the strand only
};

// The error is caught here rather than left to co_spawn, whose completion
// handler and its copy of the error are released on a pool thread after the
// caller has woken: the last release of an exception object would then be on
// a pool thread while the caller may still be reading it, ordered only by the
// standard library's reference count, which ThreadSanitizer cannot see. Caught
// here, the pool thread lets go of the exception before the state is marked
// done, and the caller takes the one remaining reference out of the state.
template <typename T>
asio::awaitable<void> RunSyncBody(asio::awaitable<T> work, std::shared_ptr<RunSyncState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      state->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    state->Fail(std::current_exception());
  }
}

}  // namespace detail

// Runs `work` on a strand of the pool and blocks the calling thread until it
// ends; returns its result or rethrows its exception. When `timeout` passes
// first, the coroutine is cancelled through Asio's cancellation (which ends
// Delay, WithCancellation operations and the kit's waits), and once it has
// ended TimeoutError is thrown. A coroutine that ignores cancellation would
// outlive the caller's stack, so the process aborts if it has not ended a few
// seconds after being cancelled. Throws InvalidOperationError on a pool thread,
// where blocking could starve the pool.
template <typename T>
T RunSync(asio::awaitable<T> work, std::chrono::nanoseconds timeout = kInfiniteTimeout) {
  if (ThreadPool::IsPoolThread()) {
    throw InvalidOperationError("RunSync must not be called on a thread of the pool.");
  }
  auto state = std::make_shared<detail::RunSyncState<T>>();
  auto strand = ThreadPool::Instance().MakeStrand();
  asio::co_spawn(strand, detail::RunSyncBody<T>(std::move(work), state),
                 asio::bind_cancellation_slot(state->cancel.slot(),
                                              [state](std::exception_ptr e) { state->Finish(std::move(e)); }));
  if (!state->WaitFor(timeout)) {
    asio::post(strand, [state] {
      if (!state->Done()) state->cancel.emit(asio::cancellation_type::terminal);
    });
    if (!state->WaitFor(std::chrono::seconds(5))) {
      std::fputs("RunSync: the coroutine did not end after it was cancelled\n", stderr);
      std::abort();
    }
    throw TimeoutError();
  }
  if (std::exception_ptr error = state->TakeError()) std::rethrow_exception(std::move(error));
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace morvane::runtime
