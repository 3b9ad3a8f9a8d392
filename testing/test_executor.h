// A single-threaded executor that the test thread runs itself, so a test of
// code built on coroutines decides when that code runs and can check its
// state between steps instead of polling for it.
//
//   ManualTimerSource timers;
//   TestExecutor executor;
//   auto session = P2PMultipathSession::Create(options, timers, executor.Executor());
//   session->AddLink(peer, link);
//   executor.RunUntilIdle();                        // every loop has gone as far as it can
//   EXPECT_EQ(link->ReceiveCalls(), 1u);
//   executor.Advance(timers, std::chrono::milliseconds(150));  // each deadline fires, then its code runs
//   executor.Run(session->DisposeAsync());          // to completion, on this thread
//
// Nothing runs on it except inside RunUntilIdle, Advance and Run, on the
// thread that calls them; work that threads of the pool or real timers hand
// to it waits there until then. Handlers may be posted from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "testing/manual_timer_source.h"

namespace morvane::test {

class TestExecutor {
 public:
  using ExecutorType = asio::io_context::executor_type;

  // A guard against a hang in Run, not a timing assumption.
  static constexpr std::chrono::seconds kRunLimit{30};

  // The state of a coroutine Start has begun; it moves only while the test
  // thread runs the executor.
  template <typename T>
  class Started {
   public:
    bool Done() const noexcept { return state_->done; }
    // Runs the executor until the coroutine has ended; its result, or its
    // exception rethrown.
    T Get(std::chrono::nanoseconds limit = kRunLimit) {
      executor_->RunUntil([state = state_.get()] { return state->done; }, limit, &state_->cancel);
      if (state_->error != nullptr) std::rethrow_exception(std::exchange(state_->error, nullptr));
      if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

   private:
    friend class TestExecutor;
    struct State {
      bool done = false;
      std::exception_ptr error;
      std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
      asio::cancellation_signal cancel;
    };
    Started(TestExecutor& executor, std::shared_ptr<State> state) : executor_(&executor), state_(std::move(state)) {}

    TestExecutor* executor_;
    std::shared_ptr<State> state_;
  };

  TestExecutor() = default;
  TestExecutor(const TestExecutor&) = delete;
  TestExecutor& operator=(const TestExecutor&) = delete;
  // Handlers still queued are destroyed unrun (the coroutines they would
  // resume with them). Declare it before the timers and objects whose work
  // runs on it, so that it goes last and what they leave queued is dropped
  // after they are gone rather than run against them.
  ~TestExecutor() = default;

  ExecutorType Executor() noexcept { return context_.get_executor(); }

  // Runs every handler that is ready, and every one that running them makes
  // ready, until none is. Returns how many ran. Does not wait for work that
  // other threads or real timers will hand over later.
  std::size_t RunUntilIdle();

  // Moves `timers`' clock forward by `step`, one deadline at a time: at each
  // deadline on the way it fires what is due and runs until idle, so code
  // woken by one deadline has acted (and set its next timers) before the
  // clock passes the next one, as it would in real time. Returns how many
  // handlers ran.
  std::size_t Advance(ManualTimerSource& timers, std::chrono::nanoseconds step);

  // Starts `work` on this executor; it runs while the test thread runs the
  // executor.
  template <typename T>
  Started<T> Start(asio::awaitable<T> work) {
    auto state = std::make_shared<typename Started<T>::State>();
    asio::co_spawn(context_, Body<T>(std::move(work), state),
                   asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                     if (e != nullptr) state->error = std::move(e);
                     state->done = true;
                   }));
    return Started<T>(*this, std::move(state));
  }

  // Runs `work` on this executor, on the calling thread, until it ends:
  // its result, or its exception rethrown. While it waits on other threads or
  // on real timers the thread blocks for them. When `limit` of real time
  // passes first the coroutine is cancelled and, once it has ended,
  // TimeoutError is thrown.
  template <typename T>
  T Run(asio::awaitable<T> work, std::chrono::nanoseconds limit = kRunLimit) {
    return Start(std::move(work)).Get(limit);
  }

 private:
  template <typename T>
  static asio::awaitable<void> Body(asio::awaitable<T> work, std::shared_ptr<typename Started<T>::State> state) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      state->value.emplace(co_await std::move(work));
    }
  }

  // Runs handlers, blocking for the next one when none is ready, until
  // `done` answers true. After `limit`, emits `cancel` and allows a few more
  // seconds for the coroutine to end before aborting the process: a
  // coroutine left running would outlive the test's stack.
  void RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit, asio::cancellation_signal* cancel);
  // False if `limit` passed first.
  bool RunFor(const std::function<bool()>& done, std::chrono::nanoseconds limit);

  asio::io_context context_;
};

}  // namespace morvane::test
