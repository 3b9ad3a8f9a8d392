// Starts coroutines and keeps track of them, so that an owner can wait, for a
// limited time, until all of them have ended.
//
//   TaskGroup loops;
//   loops.Spawn(strand, ReceiveLoop(self, token));
//   loops.Spawn(strand, SendLoop(self, token));
//   ...
//   source.Cancel();
//   bool all_ended = co_await loops.WaitAsync(std::chrono::seconds(2));
//
// A member's exception is caught and kept (FirstException), never let out to
// the thread pool. A member that ends with OperationCanceledError counts as
// ending normally. The group's state is shared with its members, so the
// group may be destroyed while they still run; they are not stopped by it.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"

namespace morvane::runtime {

class TaskGroup {
 public:
  // Members start on `executor` unless Spawn names another.
  explicit TaskGroup(asio::any_io_executor executor = ThreadPool::Instance().Executor());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Spawn(asio::awaitable<void> task);
  void Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

  // Members still running.
  std::size_t Count() const;

  // True once every member has ended, false if `timeout` passed first.
  // Members spawned while it waits are waited for as well.
  asio::awaitable<bool> WaitAsync(std::chrono::nanoseconds timeout = kInfiniteTimeout);
  // The same with the time limit as a token (from a TimerSource's
  // CreateTimeout): false once `limit` has fired.
  asio::awaitable<bool> WaitAsync(CancellationToken limit);
  // The same, blocking the calling thread. Throws InvalidOperationError on a
  // thread of the pool.
  bool Wait(std::chrono::nanoseconds timeout = kInfiniteTimeout);
  // Blocks until `ready()` holds, checking it now and each time a member
  // starts or ends; false if `timeout` passed first. For state that changes
  // just before a member starts or ends (a test's view of background work).
  // Throws InvalidOperationError on a thread of the pool.
  bool WaitForChange(const std::function<bool()>& ready, std::chrono::nanoseconds timeout);

  // The first exception a member ended with (cancellation aside), or null.
  std::exception_ptr FirstException() const;

 private:
  class State;

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace morvane::runtime
